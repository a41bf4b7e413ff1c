#!/usr/bin/env bash
# A whole scan of a generated Maildir against jdupes -r and sha1sum over the same files, all in
# the same run: with a warm page cache and with a cold one (the store's pages evicted with
# posix_fadvise before every run), for 20 000 and 200 000 messages. Also Pairsweep's peak memory,
# and the time from a stop request, as the Cancel button makes it, to the scan's return.
#
# Usage: bench/scan-speed.sh [build directory (default build/default)] [sizes ("20000 200000")]
# ROUNDS=N sets the rounds per figure (default 3); each figure is their median. BEFORE=<binary>
# adds a column for another build of pairsweep_bench_maildir_scan (the code before a change), run
# in the same rounds against the same files. The stores are
# generated once under <build>/bench-data and left as they are: the scan runs with an action that
# counts duplicates without touching them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
sizes=${2:-20000 200000}
rounds=${ROUNDS:-3}
scan="$build/bench/pairsweep_bench_maildir_scan"
[ -x "$scan" ] || { echo "missing $scan: build the bench targets first" >&2; exit 1; }
command -v jdupes >/dev/null || { echo "jdupes is not installed (apt-get install jdupes)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

evict() {  # drops the page cache's copies of every file of the list
  sync
  python3 - "$1" <<'PY'
import os, sys
for path in open(sys.argv[1], "rb").read().split(b"\0"):
    if path:
        fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
}
timed() {  # runs the command; prints wall seconds and peak resident kilobytes
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "$(nproc) cores; $rounds rounds per figure, median"
echo
before=${BEFORE:-}
if [ -n "$before" ]; then
  echo "| messages | MB | cache | before | Pairsweep | jdupes -r | sha1sum | before / jdupes | Pairsweep / jdupes | peak memory before | peak memory |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
else
  echo "| messages | MB | cache | Pairsweep | jdupes -r | sha1sum | Pairsweep / jdupes | peak memory |"
  echo "|---|---|---|---|---|---|---|---|"
fi
for messages in $sizes; do
  store="$build/bench-data/maildir-$messages"
  if [ ! -d "$store" ]; then
    python3 "$root/bench/maildir-generate.py" "$store.partial" --messages "$messages" >&2
    mv "$store.partial" "$store"
  fi
  list="$work/list-$messages"
  find "$store" -type f \( -path '*/cur/*' -o -path '*/new/*' \) -print0 >"$list"
  megabytes=$(find "$store" -type f \( -path '*/cur/*' -o -path '*/new/*' \) -printf '%s\n' |
              awk '{ s += $1 } END { printf "%.0f", s / 1e6 }')
  for cache in warm cold; do
    rm -f "$work"/{p,j,s,m,b,bm}
    [ $cache = warm ] && xargs -0 cat <"$list" >/dev/null
    for ((i = 1; i <= rounds; ++i)); do
      [ $cache = cold ] && evict "$list"
      timed "$scan" "$store" --runs 1 >"$work/one"
      awk '{ print $1 }' "$work/one" >>"$work/p"
      awk '{ printf "%.1f\n", $2 / 1024 }' "$work/one" >>"$work/m"
      if [ -n "$before" ]; then
        [ $cache = cold ] && evict "$list"
        timed "$before" "$store" --runs 1 >"$work/one"
        awk '{ print $1 }' "$work/one" >>"$work/b"
        awk '{ printf "%.1f\n", $2 / 1024 }' "$work/one" >>"$work/bm"
      fi
      [ $cache = cold ] && evict "$list"
      timed jdupes -r -q "$store" | awk '{ print $1 }' >>"$work/j"
      [ $cache = cold ] && evict "$list"
      timed xargs -0 sha1sum -- <"$list" | awk '{ print $1 }' >>"$work/s"
    done
    p=$(median <"$work/p")
    j=$(median <"$work/j")
    s=$(median <"$work/s")
    if [ -n "$before" ]; then
      b=$(median <"$work/b")
      echo "| $messages | $megabytes | $cache | $b s | $p s | $j s | $s s | $(ratio "$b" "$j") | $(ratio "$p" "$j") | $(sort -n "$work/bm" | tail -1) MB | $(sort -n "$work/m" | tail -1) MB |"
    else
      echo "| $messages | $megabytes | $cache | $p s | $j s | $s s | $(ratio "$p" "$j") | $(sort -n "$work/m" | tail -1) MB |"
    fi
  done
done

echo
echo "From a stop request to the scan's return (warm cache; stops at several moments of the scan):"
for messages in $sizes; do
  store="$build/bench-data/maildir-$messages"
  worst=0
  for at in 0.01 0.05 0.2 0.5 1 2; do
    line=$("$scan" "$store" --runs 1 --cancel-after "$at" | head -1)
    ms=$(sed -n 's/.*stopped in \([0-9.]*\) ms.*/\1/p' <<<"$line")
    [ -n "$ms" ] && worst=$(awk -v a="$worst" -v b="$ms" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "  $messages messages: at most $worst ms"
done
