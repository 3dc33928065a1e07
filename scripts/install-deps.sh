#!/usr/bin/env bash
# Installs the Debian packages that the build of the plug-in and the tools needs; with
# --with-tests, also those of the tests and benchmarks (scripts/test.sh, CI).
# The plug-in needs the WebKitGTK, GTK and libsoup -dev packages at run time as well:
# JUCE loads them by their unversioned names, which only the -dev packages provide.
set -euo pipefail

packages=(
    # toolchain; patch applies our fixes to JUCE
    build-essential cmake pkg-config git ca-certificates xz-utils patch
    # the tools
    nlohmann-json3-dev libssl-dev
    # JUCE on Linux (system zlib/libpng/libjpeg replace JUCE's bundled copies)
    libasound2-dev libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
    libgl-dev zlib1g-dev libpng-dev libjpeg-dev libglib2.0-dev
    libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev
)

test_packages=(
    # test frameworks and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # virtual display, window manager, a user's mouse and keys, TLS test certificates,
    # WAV reader, HTTP test server
    xvfb xauth openbox x11-utils libxtst-dev xdotool openssl libsndfile1-dev libcpp-httplib-dev
    # a real DAW
    ardour
    # LV2: the validator (lv2_validate, sord_validate), lilv's tools and library for a host of
    # our own, Debian's LV2 reference host and the JACK server that it runs on
    lv2-dev sordi lilv-utils liblilv-dev jalv jackd2
)

if [ "${1:-}" = --with-tests ]; then
    packages+=("${test_packages[@]}")
fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
