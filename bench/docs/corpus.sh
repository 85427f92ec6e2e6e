#!/usr/bin/env bash
# Real-document benchmark: PDFs from Debian documentation packages (installed here if missing) through
# the real reader program and through poppler's pdftotext as the reference, in alternating rounds.
# For each file: the median CPU seconds and peak memory of both, their ratios, and the word-level
# similarity of the two texts (the reader's page markers left out; both read the first 500 pages).
# Usage: bench/docs/corpus.sh [build-dir] [files] [rounds]   (defaults: build/, 45 files, 3 rounds)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
count=${2:-45}
rounds=${3:-3}
packages=(poppler-utils texlive-latex-base-doc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
ninja -C "$build" stillwend-docreader >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The documentation's PDFs (compressed ones unpacked), smallest name order, the first `count` of them.
mapfile -t files < <(find /usr/share/doc/texlive-doc -name '*.pdf' -o -name '*.pdf.gz' | LC_ALL=C sort | head -n "$count")
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %6s | %7s %7s %6s | %7s %7s %6s | %5s  %s\n' document KiB pages ours-s ref-s cpu-x \
  ours-MiB ref-MiB mem-x words answer
for f in "${files[@]}"; do
  name=$(basename "$f" .gz)
  doc="$tmp/$name"
  if [[ $f == *.gz ]]; then gzip -dc "$f" >"$doc"; else cp "$f" "$doc"; fi
  : >"$tmp/ours.t"; : >"$tmp/ref.t"
  for ((r = 0; r < rounds; r++)); do
    { /usr/bin/time -f '%U %S %M' -a -o "$tmp/ours.t" "$build/stillwend-docreader" pdf --memory-bytes 2147483648 \
      --cpu-seconds 60 <"$doc" 2>/dev/null || true; } | cat >"$tmp/ours.reply"
    /usr/bin/time -f '%U %S %M' -a -o "$tmp/ref.t" pdftotext -q -l 500 -enc UTF-8 "$doc" "$tmp/ref.txt" || true
  done
  python3 - "$tmp" "$name" "$(stat -c %s "$doc")" <<'PY'
import collections, re, statistics, sys
tmp, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
def runs(path):
    rows = [l.split() for l in open(path) if re.match(r"^[0-9.]+ [0-9.]+ [0-9]+$", l.strip())]
    return statistics.median(float(u) + float(s) for u, s, _ in rows), statistics.median(int(m) for *_, m in rows) / 1024
ours_cpu, ours_mem = runs(f"{tmp}/ours.t")
ref_cpu, ref_mem = runs(f"{tmp}/ref.t")
d = open(f"{tmp}/ours.reply", "rb").read()
while d[:1] == b"P" and len(d) >= 5:
    d = d[5:]
pages, answer, ours = "-", "", ""
if d[:1] == b"T":
    pages = str(int.from_bytes(d[1:9], "little"))
    ours = re.sub(r"\[Page [0-9]+\]\n", " ", d[9:].decode("utf-8", "replace"))
    answer = "read"
else:
    answer = d[1:80].decode("utf-8", "replace") or "(no answer)"
ref = open(f"{tmp}/ref.txt", encoding="utf-8", errors="replace").read()
a, b = collections.Counter(ours.split()), collections.Counter(ref.split())
common = sum((a & b).values())
sim = 2 * common / (sum(a.values()) + sum(b.values())) if a or b else 1.0
print(f"{name[:34]:<34} {size // 1024:8d} {pages:>6} | {ours_cpu:7.2f} {ref_cpu:7.2f} {ours_cpu / max(ref_cpu, 0.01):6.2f} | "
      f"{ours_mem:7.1f} {ref_mem:7.1f} {ours_mem / max(ref_mem, 1):6.2f} | {sim:5.3f}  {answer}")
PY
  rm -f "$doc"
done
echo "reference: pdftotext (poppler-utils) on the same file, alternating with the reader, medians of $rounds rounds"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
