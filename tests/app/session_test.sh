#!/bin/sh
# One whole window session on a thousand runs (a thousand names of one simulated run): it must end cleanly, with
# every file it saved in place.
set -eu
cli=$1
probe=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$cli" simulate --seed 7 --counts 20000000 -o "$dir/run.big"
set --
i=0
while [ $i -lt 1000 ]; do
    i=$((i + 1))
    ln -s run.big "$dir/run $i.big"
    set -- "$@" "$dir/run $i.big"
done
mkdir "$dir/out"
"$probe" -o "$dir/out" "$@"
for f in session.big session.spc session.dat; do
    test -s "$dir/out/$f" || { echo "$f was not saved" >&2; exit 1; }
done
