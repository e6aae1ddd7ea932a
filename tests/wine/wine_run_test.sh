#!/usr/bin/env bash
# scripts/wine-run, which every test of the Windows build runs through, checked with a probe
# program in a build folder of its own (WORK, with a Wine prefix of its own):
#  - a prefix left half-made is made anew, by one of two programs started at once, and both run;
#  - arguments (spaces, non-ASCII), a variable, standard input and output, and the exit status
#    pass through;
#  - --shutdown ends a program still running and leaves no Wine server of that prefix.
#   wine_run_test.sh SOURCE_DIR PROBE.exe WORK
set -euo pipefail
source_dir=$(realpath "$1")
probe=$(realpath "$2")
work=$(realpath -m "$3")
wine_run=$source_dir/scripts/wine-run
prefix=$work/wine-prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Wine servers whose environment names this prefix.
servers() {
  local pid
  for pid in $(pgrep -x wineserver64 2>/dev/null; pgrep -x wineserver 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix"; then
      echo "$pid"
    fi
  done
}
cleanup() {
  "$wine_run" --shutdown "$work" || true
  rm -rf "$prefix"
}
trap cleanup EXIT

rm -rf "$work" && mkdir -p "$work"
touch "$work/CMakeCache.txt"
cp "$probe" "$work/probe.exe"
unset LINKWELL_WINEPREFIX

# Half-made: the folder is there, the stamp is not.
mkdir -p "$prefix/drive_c" && touch "$prefix/half-made"
"$wine_run" "$work/probe.exe" 0 first </dev/null >"$work/first.out" 2>&1 &
first=$!
"$wine_run" "$work/probe.exe" 0 second </dev/null >"$work/second.out" 2>&1 &
second=$!
wait "$first" || fail "the first of two concurrent starts failed: $(cat "$work/first.out")"
wait "$second" || fail "the second of two concurrent starts failed: $(cat "$work/second.out")"
grep -q '^arg first' "$work/first.out" || fail "first start: $(cat "$work/first.out")"
grep -q '^arg second' "$work/second.out" || fail "second start: $(cat "$work/second.out")"
[ -f "$prefix/.linkwell-ready" ] || fail "no finished prefix in $prefix"
[ ! -e "$prefix/half-made" ] || fail "the half-made prefix was used as it was"

# Everything passes through; the C run-time's text mode ends lines with CR LF.
name=$(printf 'caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC')
set +e
output=$(printf 'twelve bytes' | LINKWELL_PROBE="v a l" "$wine_run" "$work/probe.exe" 37 "two words" "$name" "")
status=$?
set -e
[ "$status" = 37 ] || fail "exit status 37 came back as $status"
expected=$(printf 'arg 37\narg two words\narg %s\narg \nenv v a l\nstdin 12' "$name")
[ "$(tr -d '\r' <<<"$output")" = "$expected" ] || fail "the probe saw: $output"

# A program still running (it waits for input that never comes) when the prefix is shut down:
# the shutdown ends it and its Wine server.
mkfifo "$work/input"
"$wine_run" "$work/probe.exe" 0 waiting <"$work/input" >"$work/waiting.out" 2>&1 &
waiting=$!
exec 8>"$work/input" # held open, so the program's input never ends
for _ in $(seq 600); do
  [ -n "$(servers)" ] && break
  sleep 0.1
done
[ -n "$(servers)" ] || fail "no Wine server of $prefix runs while a program of it runs"
"$wine_run" --shutdown "$work"
left=$(servers)
[ -z "$left" ] || fail "Wine servers of $prefix still run after --shutdown: $left"
for _ in $(seq 600); do
  kill -0 "$waiting" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$waiting" 2>/dev/null; then
  kill "$waiting"
  fail "a program of $prefix still runs after --shutdown"
fi
exec 8>&-
echo "wine-run: ok"
