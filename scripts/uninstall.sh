#!/usr/bin/env bash
# Removes what scripts/setup.sh installed: the VST3 bundle from ~/.vst3 and the LV2 bundle
# from ~/.lv2 of the user who runs this, and the two tools from <prefix>/bin (VELMARINE_PREFIX
# as at set-up, default /usr/local). The Debian packages, the JUCE cache and the build folder stay.
set -euo pipefail

prefix=${VELMARINE_PREFIX:-/usr/local}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# A VST3 bundle that an earlier set-up installed with sudo is root's.
for bundle in "$HOME/.vst3/Velmarine Connect.vst3" "$HOME/.lv2/Velmarine Connect.lv2"; do
    folder=$(dirname "$bundle")
    if [ -e "$bundle" ]; then
        rm -rf "$bundle" 2>/dev/null || as_root rm -rf "$bundle"
        echo "-- Removed: $bundle"
    fi
    # The folder goes too when nothing else is left in it.
    if [ -d "$folder" ] && [ -z "$(ls -A "$folder")" ]; then
        rmdir "$folder" 2>/dev/null || as_root rmdir "$folder"
    fi
done

for tool in velmarine_logic_sync velmarine_au_parameters; do
    path=$prefix/bin/$tool
    if [ -e "$path" ]; then
        if [ -w "$prefix/bin" ]; then rm -f "$path"; else as_root rm -f "$path"; fi
        echo "-- Removed: $path"
    fi
done
