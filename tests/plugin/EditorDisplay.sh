#!/usr/bin/env bash
# Runs a plug-in GUI test program on an X display: the caller's when there is one, else a
# private Xvfb (1440x900) with openbox, so that windows are placed and framed as on a desktop.
set -u

if [ -n "${DISPLAY:-}" ]; then
    exec "$@"
fi

xvfb_pid=""
wm_pid=""
cleanup() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

# Xvfb writes the display number it chose to the descriptor given with -displayfd.
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$fifo_dir/display" >/dev/null 2>&1 &
xvfb_pid=$!
display_number=""
read -r -t 20 display_number <"$fifo_dir/display"
rm -rf "$fifo_dir"
if [ -z "$display_number" ]; then
    echo "EditorDisplay.sh: Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$display_number"

if command -v openbox >/dev/null 2>&1; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm_pid=$!
    # Give the window manager a moment to take the screen.
    for _ in $(seq 1 50); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break
        sleep 0.05
    done
fi

"$@"
status=$?
exit $status
