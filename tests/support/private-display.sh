# Sourced by the scripts that run tests on a private X display: starts Xvfb, and a window
# manager on it unless asked for none, and ends both again.
#
# Xvfb picks a free display number itself and writes it to the descriptor given with
# -displayfd. Tests run in parallel: two scripts that each scanned /tmp/.X11-unix for a free
# number could both take the same one, and one would lose its display when the other ended.
#
#   start_private_display <screen, e.g. 1440x900x24> <openbox | none>
#       exports DISPLAY; fails when Xvfb did not start
#   stop_private_display

private_display_xvfb=""
private_display_wm=""

start_private_display() {
    local screen=$1 window_manager=$2 fifo_dir number=""
    fifo_dir=$(mktemp -d) || return 1
    mkfifo "$fifo_dir/display" || { rm -rf "$fifo_dir"; return 1; }
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$fifo_dir/display" >/dev/null 2>&1 &
    private_display_xvfb=$!
    read -r -t 20 number <"$fifo_dir/display"
    rm -rf "$fifo_dir"
    if [ -z "$number" ]; then
        echo "private-display.sh: Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=":$number"

    if [ "$window_manager" != none ]; then
        openbox --sm-disable >/dev/null 2>&1 &
        private_display_wm=$!
        # Until openbox has taken the screen: it announces itself on the root window.
        for _ in $(seq 1 100); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
            sleep 0.05
        done
    fi
}

stop_private_display() {
    if [ -n "$private_display_wm" ]; then
        kill "$private_display_wm" 2>/dev/null
        wait "$private_display_wm" 2>/dev/null
        private_display_wm=""
    fi
    if [ -n "$private_display_xvfb" ]; then
        kill "$private_display_xvfb" 2>/dev/null
        wait "$private_display_xvfb" 2>/dev/null
        private_display_xvfb=""
    fi
}
