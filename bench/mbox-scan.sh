#!/usr/bin/env bash
# A full scan of one generated 1 GiB mbox folder with a warm cache, against sha1sum over the same
# file in the same run. The scan runs with an action that touches nothing.
#
# Usage: bench/mbox-scan.sh [build directory (default build/default)] [megabytes (1024)]
# BEFORE=<binary> adds another build of pairsweep_bench_maildir_scan (the code before a change),
# run in the same rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
megabytes=${2:-1024}
rounds=${ROUNDS:-5}
scan="$build/bench/pairsweep_bench_maildir_scan"
[ -x "$scan" ] || { echo "missing $scan: build the bench targets first" >&2; exit 1; }

store="$build/bench-data/mbox-$megabytes"
if [ ! -f "$store/Inbox" ]; then
  echo "Generating $megabytes MiB in $store/Inbox"
  mkdir -p "$store"
  python3 "$root/bench/mbox-generate.py" "$store/Inbox.partial" --megabytes "$megabytes"
  mv "$store/Inbox.partial" "$store/Inbox"
fi
echo "Store: $(grep -c '^From - ' "$store/Inbox") messages, $(($(stat -c %s "$store/Inbox") / 1048576)) MiB, $(nproc) cores"

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cat "$store/Inbox" >/dev/null  # warm the cache
before=${BEFORE:-}
sha1=() ; full=() ; old=()
for ((i = 1; i <= rounds; ++i)); do
  sha1+=("$(seconds sha1sum "$store/Inbox")")
  full+=("$(seconds "$scan" "$store" --mbox --runs 1)")
  [ -n "$before" ] && old+=("$(seconds "$before" "$store" --mbox --runs 1)")
done
s=$(printf '%s\n' "${sha1[@]}" | median)
f=$(printf '%s\n' "${full[@]}" | median)
echo "Median of $rounds rounds, warm cache:"
echo "  sha1sum over the file:   $s s   (runs: ${sha1[*]})"
echo "  Pairsweep full scan:     $f s   (runs: ${full[*]})"
awk -v a="$f" -v b="$s" 'BEGIN { printf "  ratio scan / sha1sum:    %.2f (goal: at most 1.2)\n", a / b }'
if [ -n "$before" ]; then
  o=$(printf '%s\n' "${old[@]}" | median)
  echo "  before, full scan:       $o s   (runs: ${old[*]})"
  awk -v a="$o" -v b="$s" 'BEGIN { printf "  before / sha1sum:        %.2f\n", a / b }'
fi
