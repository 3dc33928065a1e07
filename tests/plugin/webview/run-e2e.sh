#!/usr/bin/env bash
# Runs the web view's end-to-end test: a private Xvfb display with a window manager, and a
# throw-away certificate authority in the system trust store (WebKit ignores SSL_CERT_FILE),
# whose server certificate the test's HTTPS server on 127.0.0.1 uses. Everything is removed
# again, whatever the outcome. The test runs in a process group of its own, so that WebKit
# helper processes it leaves behind go with it.
#
# usage: run-e2e.sh <test binary> [arguments...]
set -u

if [ "$(id -u)" != 0 ]; then
    echo "run-e2e.sh: adding a certificate authority to the system trust store needs root; skipped"
    exit 77
fi
for tool in Xvfb openbox openssl update-ca-certificates setsid; do
    command -v "$tool" >/dev/null || { echo "run-e2e.sh: $tool is missing"; exit 1; }
done

work=$(mktemp -d /tmp/velmarine-webview-e2e.XXXXXX)
anchor="/usr/local/share/ca-certificates/velmarine-webview-e2e-$$.crt"
xvfb=""
wm=""
group=""

cleanup() {
    if [ -n "$group" ]; then kill -TERM -- "-$group" 2>/dev/null; fi
    if [ -n "$wm" ]; then kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null; fi
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; fi
    if [ -e "$anchor" ]; then
        rm -f "$anchor"
        # update-ca-certificates rebuilds the bundle without the CA but leaves its links
        # behind when nothing else changed.
        find /etc/ssl/certs -maxdepth 1 -type l -lname "*velmarine-webview-e2e-$$*" -delete
        update-ca-certificates >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A run that was killed outright leaves its CA behind: take out those of runs that are gone.
stale=0
for old in /usr/local/share/ca-certificates/velmarine-webview-e2e-*.crt; do
    [ -e "$old" ] || continue
    pid=${old##*-}
    pid=${pid%.crt}
    kill -0 "$pid" 2>/dev/null && continue
    rm -f "$old"
    find /etc/ssl/certs -maxdepth 1 -type l -lname "*velmarine-webview-e2e-$pid*" -delete
    stale=1
done
[ "$stale" = 1 ] && update-ca-certificates >/dev/null 2>&1

# Certificate authority and the server's certificate for 127.0.0.1 and localhost (the second
# name serves foreign pages from the same server).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmarine web view test CA $$" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$work/ca.key" -out "$work/ca.crt" >/dev/null 2>&1 || { echo "run-e2e.sh: CA failed"; exit 1; }
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" >/dev/null 2>&1 || { echo "run-e2e.sh: key failed"; exit 1; }
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/server.ext" -out "$work/server.crt" >/dev/null 2>&1 || { echo "run-e2e.sh: certificate failed"; exit 1; }
# Nothing is signed with the CA after this: its key goes at once, so that even a CA left behind
# by a killed run can vouch for nothing else.
rm -f "$work/ca.key"
cp "$work/ca.crt" "$anchor"
update-ca-certificates >/dev/null 2>&1 || { echo "run-e2e.sh: update-ca-certificates failed"; exit 1; }

# Display: the first free number from 90 on, with openbox unless VELMARINE_E2E_WINDOW_MANAGER
# is "none" (a host may run where no window manager has ever been).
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
export VELMARINE_TEST_CERT="$work/server.crt"
export VELMARINE_TEST_KEY="$work/server.key"

setsid "$@" &
group=$!
wait "$group"
status=$?
exit $status
