#!/usr/bin/env bash
# Fetches JUCE 8.0.6 from Debian's source package (trixie), verifies the upstream
# tarball and unpacks it into a cache outside the checkout. Prints the JUCE path.
set -euo pipefail

JUCE_VERSION=8.0.6+ds-2
ORIG=juce_8.0.6+ds.orig.tar.xz
ORIG_SHA256=4126ec8066866a1ccbc9cdd2beac712fd51e55ac7f24d8fdc45077b187a358ef

# Fixes of our own to JUCE, applied after the checksum test (see each patch).
here=$(cd "$(dirname "$0")" && pwd)
patches=("$here/patches/juce-xembed-async.patch"
         "$here/patches/juce-x11-wm-atoms.patch"
         "$here/patches/juce-xembed-client-destroyed.patch"
         "$here/patches/juce-curl-poll.patch"
         "$here/patches/juce-webview-reader-eof.patch"
         "$here/patches/juce-webview-sigpipe.patch"
         "$here/patches/juce-webview-pipe-leak.patch"
         "$here/patches/juce-webview-cloexec.patch"
         "$here/patches/juce-json-nesting-limit.patch"
         "$here/patches/juce-json-integer-overflow.patch"
         "$here/patches/juce-double-exponent-overflow.patch"
         "$here/patches/juce-webview-native-call-params.patch"
         "$here/patches/juce-webview-reap-helper.patch"
         "$here/patches/juce-webview-utf8.patch"
         "$here/patches/juce-heapblock-realloc-zero.patch"
         "$here/patches/juce-webview-data-folder.patch"
         "$here/patches/juce-x11-plugin-error-handler.patch"
         "$here/patches/juce-xembed-zero-size.patch"
         "$here/patches/juce-xembed-client-vanishes.patch"
         "$here/patches/juce-x11-host-destroys-window.patch"
         "$here/patches/juce-webview-close-promptly.patch"
         "$here/patches/juce-curl-connection-cache.patch"
         "$here/patches/juce-curl-rewind-body.patch"
         "$here/patches/juce-webview-click-focus.patch"
         "$here/patches/juce-lv2-plugin-doap-project.patch"
         "$here/patches/juce-lv2-program-property.patch"
         "$here/patches/juce-lv2-ui-extension-data.patch"
         "$here/patches/juce-lv2-ui-optional-feature.patch"
         "$here/patches/juce-lv2-empty-mbox.patch"
         "$here/patches/juce-lv2-playhead-between-positions.patch"
         "$here/patches/juce-x11-embedded-window-hidden.patch"
         "$here/patches/juce-webview-hidden-page.patch")
stamp=$(cat "${patches[@]}" | sha256sum | cut -d' ' -f1)

cache=${VELMARINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmarine}
dest=$cache/juce-8.0.6
if [ -f "$dest/CMakeLists.txt" ] && [ "$(cat "$dest/.velmarine-verified" 2>/dev/null)" = "$stamp" ]; then
    echo "$dest"
    exit 0
fi

# The mirror is whatever this machine's own apt configuration names.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
    [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "fetch-juce: no Debian mirror found in the apt configuration" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/download"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/sources.list"
opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o Dir::Etc::sourceparts=/dev/null
      -o "Dir::State::Lists=$work/lists" -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
apt-get "${opts[@]}" update -qq >&2
(cd "$work/download" && apt-get "${opts[@]}" source --download-only -qq "juce=$JUCE_VERSION" >&2)

echo "$ORIG_SHA256  $work/download/$ORIG" | sha256sum -c --quiet - >&2

mkdir -p "$cache"
rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
tar -xJf "$work/download/$ORIG" -C "$dest.tmp" --strip-components=1
for p in "${patches[@]}"; do
    patch -d "$dest.tmp" -p1 --binary --forward --silent < "$p" >&2
done
echo "$stamp" > "$dest.tmp/.velmarine-verified"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "$dest"
