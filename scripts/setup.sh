#!/usr/bin/env bash
# Fresh machine to installed system: packages, JUCE, a build of what is installed, install.
# Run it as the user who will use the plug-in: the VST3 bundle goes to that user's ~/.vst3 and
# the LV2 bundle to ~/.lv2, owned by that user; the two tools go to <prefix>/bin (default /usr/local/bin). Only the
# packages and the tools' install use sudo (the latter when the prefix is not writable).
# Running it again updates all of them in place; scripts/uninstall.sh removes them.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARINE_BUILD_DIR:-build}
prefix=${VELMARINE_PREFIX:-/usr/local}
jobs=${VELMARINE_JOBS:-$(nproc)}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

as_root bash scripts/install-deps.sh

# Tests and benchmarks are left to scripts/test.sh, which turns them back on in the same
# build folder.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DVELMARINE_BUILD_TESTS=OFF -DVELMARINE_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"

if [ -w "$prefix" ]; then
    cmake --install "$build" --component tools
else
    as_root cmake --install "$build" --component tools
fi

# Earlier set-ups installed the bundle with sudo, owned by root: give ~/.vst3 and the bundle
# back to the user, so that the install below can replace the bundle.
vst3=$HOME/.vst3
bundle="$vst3/Velmarine Connect.vst3"
if [ "$(id -u)" -ne 0 ]; then
    if [ -d "$vst3" ] && [ ! -O "$vst3" ]; then
        sudo chown "$(id -u):$(id -g)" "$vst3"
    fi
    if [ -e "$bundle" ] && [ -n "$(find "$bundle" ! -user "$(id -u)" -print -quit)" ]; then
        sudo chown -R "$(id -u):$(id -g)" "$bundle"
    fi
fi
cmake --install "$build" --component plugin
