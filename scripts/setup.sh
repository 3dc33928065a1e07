#!/usr/bin/env bash
# Fresh machine to installed system: packages, JUCE, build, install.
# The VST3 bundle goes to ~/.vst3, the two tools to <prefix>/bin (default /usr/local/bin).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARINE_BUILD_DIR:-build}
prefix=${VELMARINE_PREFIX:-/usr/local}
jobs=${VELMARINE_JOBS:-$(nproc)}

if [ "$(id -u)" -eq 0 ]; then
    bash scripts/install-deps.sh
else
    sudo bash scripts/install-deps.sh
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$build" -j "$jobs"
if [ -w "$prefix" ] || [ "$(id -u)" -eq 0 ]; then
    cmake --install "$build"
else
    sudo -E cmake --install "$build"
fi
