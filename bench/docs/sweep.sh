#!/usr/bin/env bash
# Sweep of real PDFs: every PDF under /usr/share/doc (compressed ones unpacked), or a random sample of
# them, read by the reader program and by `pdftotext -layout` (the first 500 pages each, as the reader
# reads), one run each, at most JOBS files at a time, pinned to CPUS. For each file: the reader's answer,
# the bag-of-words recall of pdftotext's words in the reader's text, and both programs' CPU seconds and
# peak memory; then a summary: how many files held (recall >= 0.99), the low-recall ones, the refused
# ones, and the CPU and memory ratios (reader / pdftotext) as median, p95 and max.
# It installs nothing. The figures in bench/README.md came from Debian's documentation packages
#   poppler-utils poppler-data texlive-latex-base-doc texlive-latex-recommended-doc texlive-latex-extra-doc
#   texlive-pictures-doc texlive-science-doc texlive-metapost-doc texlive-humanities-doc
#   texlive-fonts-recommended-doc texlive-lang-chinese texlive-lang-other texlive-lang-arabic texlive-xetex
# installed with `apt-get install --no-install-recommends`.
# Usage: bench/docs/sweep.sh [build-dir] [sample size, 0 for all] [seed]
#   environment: CPUS (default 2-7), JOBS (default 2), OUT (a folder to keep the per-file table in),
#   LIST (a file naming the PDFs to read, one a line, instead of those under /usr/share/doc).
# A sample is read in random order, a list in its own order, so a run stopped early (or a shuffled list)
# still gives a random sample.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
sample=${2:-400}
seed=${3:-1}
cpus=${CPUS:-2-7}
jobs=${JOBS:-2}
command -v pdftotext >/dev/null || { echo "pdftotext is missing (Debian's poppler-utils)" >&2; exit 1; }
[[ -x $build/stillwend-docreader ]] || { echo "$build/stillwend-docreader is missing: build it first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=${OUT:-$tmp}
mkdir -p "$out"

if [[ -n ${LIST:-} ]]; then
  grep -v '^$' "$LIST" >"$tmp/all"
else
  find /usr/share/doc \( -name '*.pdf' -o -name '*.pdf.gz' \) -type f | LC_ALL=C sort >"$tmp/all"
fi
python3 - "$tmp/all" "$sample" "$seed" >"$tmp/files" <<'PY'
import random, sys
files = open(sys.argv[1]).read().split("\n")[:-1]
n, seed = int(sys.argv[2]), int(sys.argv[3])
if 0 < n < len(files):
    files = random.Random(seed).sample(files, n)
print("\n".join(files))
PY
echo "files: $(wc -l <"$tmp/all") PDFs listed, $(wc -l <"$tmp/files") read (sample $sample, seed $seed)"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# One file: its row of the table, tab-separated.
one() {
  set -uo pipefail
  local f=$1 build=$2 tmp=$3
  local w
  w=$(mktemp -d "$tmp/f.XXXXXX")
  local doc="$w/doc.pdf"
  if [[ $f == *.gz ]]; then gzip -dc "$f" >"$doc" 2>/dev/null; else cp "$f" "$doc"; fi
  { /usr/bin/time -f '%U %S %M' -o "$w/ours.t" "$build/stillwend-docreader" pdf --memory-bytes 2147483648 \
    --cpu-seconds 60 <"$doc" 2>/dev/null; } | cat >"$w/ours.reply"
  /usr/bin/time -f '%U %S %M' -o "$w/ref.t" pdftotext -q -layout -l 500 -enc UTF-8 "$doc" "$w/ref.txt" 2>/dev/null
  python3 - "$w" "$f" "$(stat -c %s "$doc")" <<'PY'
import collections, re, sys
w, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
def run(path):
    for l in open(path):
        m = re.match(r"^([0-9.]+) ([0-9.]+) ([0-9]+)$", l.strip())
        if m:
            return float(m[1]) + float(m[2]), int(m[3]) / 1024
    return float("nan"), float("nan")
ours_cpu, ours_mem = run(f"{w}/ours.t")
ref_cpu, ref_mem = run(f"{w}/ref.t")
d = open(f"{w}/ours.reply", "rb").read()
while d[:1] == b"P" and len(d) >= 5:
    d = d[5:]
pages, answer, ours = "-", "read", ""
if d[:1] == b"T":
    pages = str(int.from_bytes(d[1:9], "little"))
    ours = re.sub(r"\[Page [0-9]+\]\n", " ", d[9:].decode("utf-8", "replace"))
else:
    answer = d[1:].decode("utf-8", "replace").replace("\t", " ").replace("\n", " ")[:160] or "(no answer)"
try:
    ref = open(f"{w}/ref.txt", encoding="utf-8", errors="replace").read()
except OSError:
    ref = ""
# Words: runs of letters and digits; in scripts written without spaces each character is a word, since
# the two programs may space such text differently.
nospace = "\u0e00-\u0eff\u1000-\u109f\u1780-\u17ff\u3040-\u30ff\u3100-\u312f\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff"
word = re.compile(f"[{nospace}]|[^\\W{nospace}]+")
def bag(text):
    return collections.Counter(m.lower() for m in word.findall(text))
a, b = bag(ours), bag(ref)
refwords = sum(b.values())
recall = sum((a & b).values()) / refwords if refwords else float("nan")
print(f"{name}\t{size}\t{pages}\t{ours_cpu:.3f}\t{ref_cpu:.3f}\t{ours_mem:.1f}\t{ref_mem:.1f}\t{refwords}\t{recall:.4f}\t{answer}")
PY
  rm -rf "$w"
}
export -f one
tr '\n' '\0' <"$tmp/files" | taskset -c "$cpus" xargs -0 -P "$jobs" -I{} bash -c 'one "$@"' _ {} "$build" "$tmp" \
  >"$out/sweep.tsv"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$out/sweep.tsv" <<'PY'
import math, statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
def q(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, math.ceil(p * len(v)) - 1)] if v else float("nan")
read = [r for r in rows if r[9] == "read"]
refused = [r for r in rows if r[9] != "read"]
words = [r for r in read if int(r[7]) > 0]
held = [r for r in words if float(r[8]) >= 0.99]
low = sorted((r for r in words if float(r[8]) < 0.99), key=lambda r: float(r[8]))
print(f"files {len(rows)}: read {len(read)}, refused {len(refused)}; with pdftotext words {len(words)}, "
      f"held (recall >= 0.99) {len(held)}, below {len(low)}")
recalls = [float(r[8]) for r in words]
if recalls:
    print(f"recall: median {statistics.median(recalls):.4f}, min {min(recalls):.4f}")
for label, col_ours, col_ref, floor in (("CPU", 3, 4, 0.01), ("memory", 5, 6, 1.0)):
    ratios = [float(r[col_ours]) / max(float(r[col_ref]), floor) for r in read]
    if ratios:
        print(f"{label} ratio reader / pdftotext: median {statistics.median(ratios):.2f}, p95 {q(ratios, 0.95):.2f}, "
              f"max {max(ratios):.2f}")
# /usr/bin/time counts CPU in hundredths: the ratios of files that take more than 0.2 s are the finer ones.
slow = [r for r in read if float(r[4]) >= 0.2]
for label, col_ours, col_ref in (("CPU", 3, 4), ("memory", 5, 6)):
    ratios = [float(r[col_ours]) / float(r[col_ref]) for r in slow if float(r[col_ref]) > 0]
    if ratios:
        print(f"{label} ratio, the {len(ratios)} files pdftotext takes 0.2 s or more for: median "
              f"{statistics.median(ratios):.2f}, p95 {q(ratios, 0.95):.2f}, max {max(ratios):.2f}")
if read:
    print(f"CPU in all: reader {sum(float(r[3]) for r in read):.1f} s, pdftotext {sum(float(r[4]) for r in read):.1f} s")
tops = sorted(read, key=lambda r: float(r[5]), reverse=True)[:5]
print("largest peak memory (reader MiB / pdftotext MiB, CPU s / s):")
for r in tops:
    print(f"  {r[0]}  {float(r[5]):.0f} / {float(r[6]):.0f} MiB, {float(r[3]):.2f} / {float(r[4]):.2f} s")
print("below 0.99 (recall, words in pdftotext's text):")
for r in low:
    print(f"  {r[8]}  {r[7]:>7}  {r[0]}")
print("refused or failed:")
for r in refused:
    print(f"  {r[0]}: {r[9]}")
PY
