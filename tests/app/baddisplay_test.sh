#!/bin/sh
# velofold with DISPLAY naming an X server that does not exist: one line on standard error, exit code 1.
program=$1
out=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4321 "$program" 2>&1)
code=$?
lines=$(printf '%s\n' "$out" | wc -l)
case "$out" in
velofold:\ no\ display*DISPLAY=:4321*) ;;
*) echo "unexpected output: $out"; exit 1 ;;
esac
[ "$code" -eq 1 ] || { echo "exit code $code, not 1 (134 is an abort): $out"; exit 1; }
[ "$lines" -eq 1 ] || { echo "$lines lines, not one: $out"; exit 1; }
echo "ok: $out"
