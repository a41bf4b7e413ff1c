#!/usr/bin/env bash
# scripts/run as on a first run: no $MAILDIR, no ~/Maildir, a virtual display. It must write the
# sample store, open the window on it (titled exactly "Pairsweep", carrying the program's icon),
# and a scan there must find the sample's 9 duplicates. Leaves no process and no file behind.
# Usage: run_check.sh <source dir> <preset>
set -euo pipefail
root=$1
preset=$2

if [ "${3:-}" != --inside ]; then
  for tool in xvfb-run xauth xdotool xprop; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/install-deps test installs it)"
      exit 77
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/pairsweep-run-check.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -m 700 "$work/home" "$work/tmp" "$work/runtime"
  # A user with nothing: the home, the temporary folder and the runtime folder are fresh.
  env -u MAILDIR -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_STATE_HOME \
    -u XDG_CONFIG_HOME HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime" \
    WORK="$work" xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$root" "$preset" --inside
  exit
fi

: "${WORK:?the outer run sets it}"
program=$root/build/$preset/app/pairsweep
beside=$(dirname "$program")/bugreport.txt
had_report=no
[ -e "$beside" ] && had_report=yes

"$root/scripts/run" "$preset" >"$WORK/run.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
fail() {
  echo "FAIL: $*"
  echo "--- scripts/run said:"
  cat "$WORK/run.log"
  exit 1
}

# The first visible window whose title matches $1, waiting while the program runs.
wait_for_window() {
  local found
  for _ in $(seq 1200); do
    found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    [ -n "$found" ] && { echo "$found"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}

window=$(wait_for_window '^Pairsweep$') || fail "no window titled \"Pairsweep\" appeared"
echo "window $window: \"$(xdotool getwindowname "$window")\""

store=$(sed -n 's/^Wrote a sample Maildir with duplicates to: //p' "$WORK/run.log")
[ -n "$store" ] || fail "scripts/run did not say that it wrote a sample store"
case $store in "$TMPDIR"/*) ;; *) fail "the sample store $store is not in the temporary folder" ;; esac
for folder in cur new tmp .Archive/cur .Trash/cur; do
  [ -d "$store/$folder" ] || fail "the sample store has no $folder"
done
environment=$(tr '\0' '\n' <"/proc/$pid/environ")
grep -qx "MAILDIR=$store" <<<"$environment" || fail "the program does not run on the sample store"

icons=$(xprop -id "$window" _NET_WM_ICON)
grep -q 'Icon (16 x 16)' <<<"$icons" || fail "the window carries no 16 px icon"

# Start with "Move to Deleted Items": the sample's 9 duplicates go to its Trash, which held one.
xdotool mousemove --window "$window" 310 127 click 1
for _ in $(seq 100); do
  [ "$(xdotool search --onlyvisible --name '^Pairsweep$' | wc -l)" -ge 2 ] && break
  sleep 0.1
done
trash=$(find "$store/.Trash/cur" "$store/.Trash/new" -type f | wc -l)
[ "$trash" -eq 10 ] || fail "the Trash holds $trash messages after the scan, not 10"
echo "the scan moved the sample's 9 duplicates to the Trash"

kill "$pid"
wait "$pid" 2>/dev/null || true
if [ "$had_report" = no ] && [ -e "$beside" ]; then
  rm -f "$beside"
  fail "the run wrote a bug report"
fi
[ ! -e "$HOME/.local/state/pairsweep" ] || fail "the run wrote a bug report to the state folder"
echo "PASS: scripts/run wrote the sample store and opened Pairsweep on it"
