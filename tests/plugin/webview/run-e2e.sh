#!/usr/bin/env bash
# Runs a test that shows the plug-in's web view on a page served over HTTPS on 127.0.0.1: with
# a throw-away certificate authority in the system trust store (WebKit ignores SSL_CERT_FILE;
# tests/support/with-test-ca.sh), on a private Xvfb display with a window manager, unless
# VELMARINE_E2E_WINDOW_MANAGER is "none" (a host may run where no window manager has ever
# been). Everything is removed again, whatever the outcome. The test runs in a process group of
# its own, so that WebKit helper processes it leaves behind go with it.
#
# usage: run-e2e.sh <test binary> [arguments...]
set -u

# First the certificate authority, which runs this script again inside it.
if [ -z "${VELMARINE_TEST_CERT:-}" ]; then
    exec bash "$(dirname "$0")/../../support/with-test-ca.sh" bash "$0" "$@"
fi

for tool in Xvfb openbox xprop setsid; do
    command -v "$tool" >/dev/null || { echo "run-e2e.sh: $tool is missing"; exit 1; }
done

xvfb=""
wm=""
group=""

cleanup() {
    if [ -n "$group" ]; then kill -TERM -- "-$group" 2>/dev/null; fi
    if [ -n "$wm" ]; then kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null; fi
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Display: the first free number from 90 on.
for n in $(seq 90 190); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done
if [ "${VELMARINE_E2E_WINDOW_MANAGER:-openbox}" != none ]; then
    DISPLAY=$display openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    # Until openbox has taken the screen: it announces itself on the root window.
    for _ in $(seq 1 100); do
        DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
        sleep 0.1
    done
fi

export DISPLAY=$display

setsid "$@" &
group=$!
wait "$group"
status=$?
exit $status
