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

. "$(dirname "${BASH_SOURCE[0]}")/../../support/private-display.sh"
group=""

cleanup() {
    if [ -n "$group" ]; then kill -TERM -- "-$group" 2>/dev/null; fi
    stop_private_display
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_private_display 1280x1024x24 "${VELMARINE_E2E_WINDOW_MANAGER:-openbox}" || exit 1

setsid "$@" &
group=$!
wait "$group"
status=$?
exit $status
