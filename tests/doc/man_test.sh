#!/usr/bin/env bash
# The manual pages as built: groff finds nothing to warn about; velofold-cli(1) carries the tool's version, every
# subcommand its --help lists and each of their options, and the exit codes; its examples run as printed.
# Usage: man_test.sh MAN_DIR VELOFOLD_CLI
set -euo pipefail
man_dir=$(realpath "$1")
cli=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

for page in "$man_dir"/*.1; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns on $(basename "$page"): $warnings"
done

# Plain text, one line per paragraph, so a check never meets a broken line.
text=$(groff -man -Tutf8 -P-cbou -rLL=1000n "$man_dir/velofold-cli.1")
version=$("$cli" --version)
grep -q "^velofold-cli $version " <<<"$text" || fail "the page's footer does not name version $version"

# A subcommand's part runs from its heading ("   fold:") to the next heading or section.
part() { awk -v head="   $1:" '$0 == head { on = 1; next } on && (/^[A-Z]/ || /^   [a-z][a-z-]*:$/) { exit } on' <<<"$text"; }
options() { "$cli" "$@" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' | sed 's/^ *//'; }

subcommands=$("$cli" --help | awk '/^Subcommands:$/ { on = 1; next } on && /^$/ { exit } on { print $1 }')
[ -n "$subcommands" ] || fail "no subcommand found in velofold-cli --help"
for sub in $subcommands; do
    section=$(part "$sub")
    [ -n "$section" ] || { fail "velofold-cli(1) has no part for the subcommand $sub"; continue; }
    grep -q "^ *velofold-cli $sub " <<<"$text" || fail "the synopsis lacks velofold-cli $sub"
    for option in $(options "$sub"); do
        grep -qF -- "$option" <<<"$section" || fail "velofold-cli(1), $sub: no $option"
    done
done
for option in $(options); do
    sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text" | grep -qF -- "$option" || fail "velofold-cli(1): no $option"
done
exits=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$text")
for code in 0 1 2; do
    grep -qE "^ +$code +[a-z]" <<<"$exits" || fail "velofold-cli(1): exit status $code not described"
done

# The examples, each command in turn, in an empty folder with the tool on the PATH.
sed -n '/^EXAMPLES$/,/^[A-Z]/p' <<<"$text" | sed -n 's/^ *\(velofold-cli .*\)/\1/p' >"$work/examples.sh"
[ -s "$work/examples.sh" ] || fail "velofold-cli(1) shows no example"
mkdir "$work/run"
ln -s "$cli" "$work/velofold-cli"
if ! (cd "$work/run" && PATH="$work:$PATH" bash -euo pipefail "$work/examples.sh" >"$work/examples.log" 2>&1); then
    fail "an example of velofold-cli(1) failed:"
    cat "$work/examples.sh" "$work/examples.log" >&2
fi

# velofold(1) is there when the window is built.
if [ -e "$man_dir/velofold.1" ]; then
    groff -man -Tutf8 -P-cbou -rLL=1000n "$man_dir/velofold.1" | grep -q "^velofold $version " \
        || fail "velofold(1) does not name version $version"
fi
exit $failed
