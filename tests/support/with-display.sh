#!/usr/bin/env bash
# Runs a command on a private Xvfb display with a window manager, then tears both down.
# Windows behave as on a desktop (placed, framed, focused) only under a window manager.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/private-display.sh"
trap stop_private_display EXIT

start_private_display 1440x900x24 openbox || exit 1
"$@"
