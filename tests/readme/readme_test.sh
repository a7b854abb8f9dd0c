#!/usr/bin/env bash
# Runs the README's runnable examples as a reader would after scripts/run: the ```sh blocks that follow the line
# "<!-- runs -->", in order, in one fresh folder where build/ is the build, each block under bash -euo pipefail.
# Fails when a block fails or when no block is marked. Then the ```sh blocks after "<!-- sample -->", in order, with
# velofold-cli on the path: each must print what the plain ``` block right after it shows, where a line "..." stands
# for any lines and the sample's lines after it are the output's last.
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

# A sample: its command block, then the output block that must follow it with only blank lines between.
awk -v out="$work/sample" '
    state == "command" && /^```/ { state = "after"; close(file); next }
    state == "shown" && /^```/ { state = ""; close(file); next }
    state == "command" || state == "shown" { print > file; next }
    state == "after" && /^```[ \t]*$/ { state = "shown"; file = sprintf("%s-%02d.shown", out, n); printf "" > file; next }
    state == "after" && !/^[ \t]*$/ { print "sample " n " has no output block" > "/dev/stderr"; exit 1 }
    /^<!-- sample -->[ \t]*$/ { marked = 1; next }
    marked && /^```sh[ \t]*$/ { state = "command"; marked = 0; file = sprintf("%s-%02d.sh", out, ++n); printf "" > file; next }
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

# Whether the output holds the sample: the lines before "..." are its first, those after it its last.
holds_sample() {
    local shown=$1 printed=$2 cut
    cut=$(grep -n -x -m1 -F '...' "$shown" | cut -d: -f1)
    if [ -z "$cut" ]; then
        cmp -s "$shown" "$printed"
        return
    fi
    local before=$((cut - 1)) after
    after=$(($(wc -l <"$shown") - cut))
    [ "$(wc -l <"$printed")" -ge $((before + after)) ] \
        && cmp -s <(head -n "$before" "$shown") <(head -n "$before" "$printed") \
        && cmp -s <(tail -n "$after" "$shown") <(tail -n "$after" "$printed")
}

# The samples show a calibration made at this date.
export SOURCE_DATE_EPOCH=1797389736 # 2026-12-16T02:55:36Z
export PATH="$build/cli:$PATH"
for sample in "$work"/sample-*.sh; do
    [ -e "$sample" ] || continue
    name=$(basename "$sample" .sh)
    shown="$work/$name.shown"
    if ! bash -euo pipefail "$sample" >"$work/$name.out" 2>"$work/$name.err"; then
        echo "README sample $name failed:" >&2
        sed 's/^/    /' "$sample" "$work/$name.err" >&2
        exit 1
    fi
    if ! holds_sample "$shown" "$work/$name.out"; then
        echo "README sample $name prints other than it shows:" >&2
        sed 's/^/    /' "$sample" >&2
        diff "$shown" "$work/$name.out" | head -40 | sed 's/^/    /' >&2
        exit 1
    fi
    echo "README sample $name holds: $(head -1 "$sample")"
done
