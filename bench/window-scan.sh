#!/usr/bin/env bash
# A whole Force delete through the real window, as a person runs it: the program on a virtual
# display, "Force delete" chosen and Start clicked, timed from the click to the closing message.
# Against jdupes -r over the same files in the same run. Every run works on a fresh copy of a
# generated Maildir (bench/maildir-generate.py, 10 % copies), with a warm cache.
#
# Usage: bench/window-scan.sh [program (build/default/app/pairsweep)] [messages (20000)]
# ROUNDS=N sets the rounds (default 3; the medians are given). BEFORE=<another build's pairsweep>
# times the code before a change in the same rounds. Needs Xvfb and xdotool (scripts/packages/
# test.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/default/app/pairsweep}")
messages=${2:-20000}
rounds=${ROUNDS:-3}
before=${BEFORE:+$(realpath "$BEFORE")}
for tool in Xvfb xdotool jdupes; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
store="$root/build/default/bench-data/maildir-$messages"
if [ ! -d "$store" ]; then
  python3 "$root/bench/maildir-generate.py" "$store.partial" --messages "$messages" >&2
  mv "$store.partial" "$store"
fi
work=$(mktemp -d)
display=:$((70 + RANDOM % 20))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
export DISPLAY=$display
sleep 1

windows() { xdotool search --onlyvisible --name '^Pairsweep$' 2>/dev/null | wc -l; }
milliseconds() { echo $(($(date +%s%N) / 1000000)); }

# One Force delete by `$1` on a fresh copy: prints the seconds from the click to the closing box.
run() {
  rm -rf "$work/copy"
  cp -a "$store" "$work/copy"
  find "$work/copy" -type f -exec cat {} + >/dev/null
  MAILDIR="$work/copy" QT_QPA_PLATFORM=xcb "$1" >/dev/null 2>&1 &
  local pid=$! window
  window=$(xdotool search --sync --onlyvisible --name '^Pairsweep$' | head -1)
  sleep 0.5
  xdotool mousemove --window "$window" 26 65 click 1   # "Force delete"
  sleep 0.2
  local start end
  start=$(milliseconds)
  xdotool mousemove --window "$window" 310 127 click 1  # Start
  until [ "$(windows)" -ge 2 ]; do sleep 0.005; done
  end=$(milliseconds)
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  awk -v ms=$((end - start)) 'BEGIN { printf "%.3f\n", ms / 1000 }'
}
jdupes_run() {
  local start end
  start=$(date +%s%N)
  jdupes -r -q "$store" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

find "$store" -type f -exec cat {} + >/dev/null
for ((i = 1; i <= rounds; ++i)); do
  run "$program" >>"$work/p"
  [ -n "$before" ] && run "$before" >>"$work/b"
  jdupes_run >>"$work/j"
done
p=$(median <"$work/p")
j=$(median <"$work/j")
echo "Force delete through the window, $messages messages, warm cache, median of $rounds:"
echo "  Pairsweep: $p s   jdupes -r: $j s   ratio $(awk -v a="$p" -v b="$j" 'BEGIN { printf "%.2f", a / b }')"
if [ -n "$before" ]; then
  b=$(median <"$work/b")
  echo "  before:    $b s                    ratio $(awk -v a="$b" -v b="$j" 'BEGIN { printf "%.2f", a / b }')"
fi
