#!/usr/bin/env bash
# Fresh machine to a full test run: packages, JUCE, build of everything, every test.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARINE_BUILD_DIR:-build}
jobs=${VELMARINE_JOBS:-$(nproc)}

if [ "$(id -u)" -eq 0 ]; then
    bash scripts/install-deps.sh --with-tests
else
    sudo bash scripts/install-deps.sh --with-tests
fi

# Tests and benchmarks on explicitly: scripts/setup.sh turns them off in the same build folder.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMARINE_BUILD_TESTS=ON -DVELMARINE_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
