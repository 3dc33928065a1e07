#!/usr/bin/env bash
# Runs a command with a throw-away certificate authority in the system trust store and a
# server certificate for 127.0.0.1 signed by it (VELMARINE_TEST_CERT, VELMARINE_TEST_KEY), so
# that an HTTPS server on loopback is trusted the way a real one is: through the system's
# trust store, which libcurl loads in full. Everything is removed again, whatever the outcome.
#
# usage: with-test-ca.sh <command> [arguments...]
set -u

if [ "$(id -u)" != 0 ]; then
    echo "with-test-ca.sh: adding a certificate authority to the system trust store needs root; skipped"
    exit 77
fi
for tool in openssl update-ca-certificates; do
    command -v "$tool" >/dev/null || { echo "with-test-ca.sh: $tool is missing"; exit 1; }
done

name=velmarine-test-ca
work=$(mktemp -d "/tmp/$name.XXXXXX")
anchor="/usr/local/share/ca-certificates/$name-$$.crt"

cleanup() {
    if [ -e "$anchor" ]; then
        rm -f "$anchor"
        # update-ca-certificates rebuilds the bundle without the CA but leaves its link behind
        # when nothing else changed.
        find /etc/ssl/certs -maxdepth 1 -type l -lname "*$name-$$*" -delete
        update-ca-certificates >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A run that was killed outright leaves its CA behind: take out those of runs that are gone.
stale=0
for old in /usr/local/share/ca-certificates/$name-*.crt; do
    [ -e "$old" ] || continue
    pid=${old##*-}
    pid=${pid%.crt}
    kill -0 "$pid" 2>/dev/null && continue
    rm -f "$old"
    find /etc/ssl/certs -maxdepth 1 -type l -lname "*$name-$pid*" -delete
    stale=1
done
[ "$stale" = 1 ] && update-ca-certificates >/dev/null 2>&1

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmarine test CA $$" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$work/ca.key" -out "$work/ca.crt" >/dev/null 2>&1 || { echo "with-test-ca.sh: CA failed"; exit 1; }
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" >/dev/null 2>&1 || { echo "with-test-ca.sh: key failed"; exit 1; }
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/server.ext" -out "$work/server.crt" >/dev/null 2>&1 || { echo "with-test-ca.sh: certificate failed"; exit 1; }
# Nothing is signed with the CA after this: its key goes at once, so that even a CA left behind
# by a killed run can vouch for nothing else.
rm -f "$work/ca.key"
cp "$work/ca.crt" "$anchor"
update-ca-certificates >/dev/null 2>&1 || { echo "with-test-ca.sh: update-ca-certificates failed"; exit 1; }

export VELMARINE_TEST_CERT="$work/server.crt"
export VELMARINE_TEST_KEY="$work/server.key"

# In the background, so that a signal to this script is handled at once: the command is ended
# too, and the CA removed.
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; exit 130' INT TERM
wait "$child"
