#!/usr/bin/env bash
# Document reader benchmark: every document fixture, the bombs included, through the real reader
# program with the application's limits (2 GiB of address space, 60 CPU seconds), one process each.
# Prints the wall time, CPU time and peak memory of each, the answer's first words, and the same
# figures for two readable documents as the reference measured in the same run.
# Usage: bench/docs/run.sh [build-dir]   (default build/; needs `bash scripts/build.sh` first)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
ninja -C "$build" stillwend-docreader write_hostile_documents >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/tests/rag/write_hostile_documents" "$tmp/docs"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %9s %8s %8s %10s  %s\n' document bytes wall-s cpu-s peak-MiB answer
for f in "$tmp"/docs/*; do
  name=$(basename "$f")
  kind=pdf
  [[ $name == *.docx ]] && kind=docx
  # The reader may not write files, so its answer leaves through a pipe.
  { /usr/bin/time -f '%e %U %S %M' -o "$tmp/time" "$build/stillwend-docreader" "$kind" --memory-bytes 2147483648 \
    --cpu-seconds 60 <"$f" 2>/dev/null || true; } | cat >"$tmp/reply"
  read -r wall user sys rss < <(tail -n1 "$tmp/time")
  # The page progress messages ('P' and 4 bytes each) come before the answer.
  answer=$(python3 -c 'import sys
d = open(sys.argv[1], "rb").read()
while d[:1] == b"P" and len(d) >= 5: d = d[5:]
sys.stdout.buffer.write(d[:90])' "$tmp/reply" | tr '\n\0' '  ' | LC_ALL=C tr -c '[:print:]' '.')
  [[ -s $tmp/reply ]] || answer="(no answer: $(tail -n1 "$tmp/time"))"
  printf '%-40s %9d %8s %8.2f %10.1f  %s\n' "$name" "$(stat -c %s "$f")" "$wall" \
    "$(echo "$user + $sys" | bc)" "$(echo "scale=1; $rss / 1024" | bc)" "$answer"
done
echo "reference: pdf-pages.pdf (3 pages) and pdf-600-pages.pdf (600 pages) above are readable documents"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
