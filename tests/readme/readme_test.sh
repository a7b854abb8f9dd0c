#!/usr/bin/env bash
# Runs the README's runnable examples as a reader would after scripts/run: the ```sh blocks that follow the line
# "<!-- runs -->", in order, in one fresh folder where build/ is the build, each block under bash -euo pipefail.
# Fails when a block fails or when no block is marked.
# Usage: readme_test.sh README.md BUILD_DIR
set -euo pipefail
readme=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A marker applies to the next fence when only blank lines lie between them.
awk -v out="$work/block" '
    in_block && /^```/ { in_block = 0; close(file); next }
    in_block { print > file; next }
    /^<!-- runs -->[ \t]*$/ { marked = 1; next }
    marked && /^```sh[ \t]*$/ { in_block = 1; marked = 0; file = sprintf("%s-%02d.sh", out, ++n); printf "" > file; next }
    marked && !/^[ \t]*$/ { marked = 0 }
' "$readme"

blocks=("$work"/block-*.sh)
[ -e "${blocks[0]}" ] || { echo "no block in $readme follows <!-- runs -->" >&2; exit 1; }

mkdir "$work/repo"
ln -s "$build" "$work/repo/build"
cd "$work/repo"
for block in "${blocks[@]}"; do
    name=$(basename "$block" .sh)
    if ! bash -euo pipefail "$block" >"$work/$name.log" 2>&1; then
        echo "README block $name failed:" >&2
        sed 's/^/    /' "$block" >&2
        echo "its output:" >&2
        sed 's/^/    /' "$work/$name.log" >&2
        exit 1
    fi
    echo "README block $name ran: $(head -1 "$block")"
done
