#!/usr/bin/env bash
# The built LV2 bundle as LV2's own tools see it: lv2_validate (sord_validate against the
# installed LV2 specification) reports neither an error nor a warning for its Turtle, and
# lilv's lv2info finds the plug-in by its URI, with its X11 UI. lv2_validate splits its
# arguments at spaces, so it checks a copy of the bundle in a folder whose path has none.
#
# usage: validate-bundle.sh <bundle folder> <plug-in URI>
set -u
bundle=$1
uri=$2

for tool in lv2_validate sord_validate lv2info; do
    command -v "$tool" >/dev/null || { echo "validate-bundle.sh: $tool is missing"; exit 1; }
done

work=$(mktemp -d /tmp/velmarine-lv2-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -R "$bundle" "$work/velmarine-connect.lv2"
copy=$work/velmarine-connect.lv2
failed=0

# Every Turtle file of the bundle, with the specification that it uses.
output=$(lv2_validate "$copy"/*.ttl 2>&1)
status=$?
echo "$output"
if [ $status -ne 0 ] || grep -Eqi "^(error|warning):" <<< "$output" || ! grep -q "^Found 0 errors" <<< "$output"; then
    echo "FAILED: lv2_validate reports faults in the bundle's Turtle"
    failed=1
fi

# lilv reads the bundle the way every lilv-based host does (jalv, Qtractor, Ardour, Carla).
info=$(LV2_PATH=$work lv2info "$uri" 2>&1)
status=$?
echo "$info"
if [ $status -ne 0 ]; then
    echo "FAILED: lv2info does not find $uri"
    failed=1
fi
for expected in "Name:              Velmarine Connect" \
                "Class:             Plugin" \
                "$uri:UI" \
                "Class:  http://lv2plug.in/ns/extensions/ui#X11UI"; do
    if ! grep -qF -- "$expected" <<< "$info"; then
        echo "FAILED: lv2info does not show \"$expected\""
        failed=1
    fi
done
# The author's e-mail, when it is shown, is an address and not a file of the bundle.
if grep -q "Author Email: *file:" <<< "$info"; then
    echo "FAILED: lv2info shows a file as the author's e-mail"
    failed=1
fi
if grep -Eqi "error:|warning:" <<< "$info"; then
    echo "FAILED: lilv reports faults while reading the bundle"
    failed=1
fi

exit $failed
