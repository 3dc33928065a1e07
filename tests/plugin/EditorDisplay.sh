#!/usr/bin/env bash
# Runs a plug-in GUI test program on an X display: the caller's when there is one, else a
# private Xvfb (1440x900) with openbox, so that windows are placed and framed as on a desktop.
set -u

if [ -n "${DISPLAY:-}" ]; then
    exec "$@"
fi

. "$(dirname "${BASH_SOURCE[0]}")/../support/private-display.sh"
trap stop_private_display EXIT

window_manager=none
command -v openbox >/dev/null 2>&1 && window_manager=openbox
start_private_display 1440x900x24 "$window_manager" || exit 1

"$@"
