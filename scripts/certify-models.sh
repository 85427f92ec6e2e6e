#!/usr/bin/env bash
# Certifies published model files for a release (maintainers only).
#
#   scripts/certify-models.sh DIR
#       Hashes the built-in catalog's files and the voice files found in DIR (each under its catalog file
#       name) and prints the two build settings, ready for cmake (-DSTILLWEND_BUILTIN_SHA256=... and so on):
#         STILLWEND_BUILTIN_SHA256=id=hex,id=hex,...
#         STILLWEND_VOICE_SHA256=id=hex,id=hex,...
#   scripts/certify-models.sh --catalog TEMPLATE.json --key SECRET.key --out OUTDIR DIR
#       Fills the SHA-256 digest and exact size of every file of a remote catalog document (each model,
#       its draft and its vision projector, found in DIR by file name) and writes OUTDIR/catalog.json with
#       its minisign signature OUTDIR/catalog.json.sig, ready to upload to the release host's /stillwend/.
#   scripts/certify-models.sh --list
#       Prints the built-in and voice files this script knows: "id filename size", one a line.
#
# A file missing from DIR is reported on standard error and left without a digest (the build then refuses
# it before any download); the catalog mode refuses to sign while any file is missing.
set -euo pipefail

# id, file name, size in bytes: the eleven primary files, the six companion files, the six voice files.
BUILTIN_FILES="
gemma-4-31b-q8-0 gemma-4-31B-it-Q8_0.gguf 32635677632
gemma-4-31b-ud-q6-k-xl gemma-4-31B-it-UD-Q6_K_XL.gguf 27521338304
gemma-4-26b-a4b-ud-q6-k-xl gemma-4-26B-A4B-it-UD-Q6_K_XL.gguf 23295391456
qwen3-30b-a3b-q6-k Qwen3-30B-A3B-Q6_K.gguf 25092532800
inkling-2-mini-ud-q4-k-xl Inkling-2-Mini-UD-Q4_K_XL.gguf 17629760736
inkling-2-mini-ud-iq4-xs Inkling-2-Mini-UD-IQ4_XS.gguf 15733756512
inkling-2-mini-ud-q3-k-xl Inkling-2-Mini-UD-Q3_K_XL.gguf 13631779296
qwen3.5-9b-ud-q5-k-xl Qwen3.5-9B-UD-Q5_K_XL.gguf 6743680224
inkling-2-mini-ud-q2-k-xl Inkling-2-Mini-UD-Q2_K_XL.gguf 9138716608
gemma-4-e4b-q4-k-m gemma-4-E4B-it-Q4_K_M.gguf 4977171584
qwen3-4b-q4-k-m Qwen3-4B-Q4_K_M.gguf 2497281312
dspark-inkling-2-mini-q8-0 dspark-Inkling-2-Mini-Q8_0.gguf 503889952
inkling-2-mini-mmproj-f16 inkling-2-mini-mmproj-F16.gguf 639348160
qwen3.5-9b-mmproj-f16 qwen3.5-9b-mmproj-F16.gguf 918166080
gemma-4-31b-mmproj-f16 gemma-4-31B-mmproj-F16.gguf 1198957024
gemma-4-26b-a4b-mmproj-f16 gemma-4-26B-A4B-mmproj-F16.gguf 1193058784
gemma-4-e4b-mmproj-f16 gemma-4-E4B-mmproj-F16.gguf 990372672
"
VOICE_FILES="
distil-whisper-medium-en distil-medium-en.safetensors 788798920
distil-whisper-medium-en-tokenizer tokenizer-distil-medium-en.json 2405678
distil-whisper-small-en distil-small-en.safetensors 332297344
distil-whisper-small-en-tokenizer tokenizer-distil-small-en.json 2405466
whisper-tiny-en-q80 model-tiny-en-q80.gguf 41841216
whisper-tiny-en-tokenizer tokenizer-tiny-en.json 2405679
"

usage() {
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The "id=hex,..." list of the files of one table found in $1. The separator is ',': CMake would split a
# value at ';' into separate compile definitions.
digests() {
  local dir=$1 table=$2 list="" id name size path actual digest
  while read -r id name size; do
    [[ -n $id ]] || continue
    path="$dir/$name"
    if [[ ! -f $path ]]; then
      echo "certify-models: not found, left without a digest: $name ($id)" >&2
      continue
    fi
    actual=$(stat -c %s "$path")
    if [[ $actual != "$size" ]]; then
      echo "certify-models: warning: $name has $actual bytes, the catalog states $size" >&2
    fi
    digest=$(sha256sum "$path" | cut -d' ' -f1)
    list+="${list:+,}$id=$digest"
  done <<<"$table"
  printf '%s' "$list"
}

catalog=
key=
out=
case "${1:-}" in
  --list)
    printf '%s\n%s\n' "$BUILTIN_FILES" "$VOICE_FILES" | sed '/^$/d'
    exit 0
    ;;
  -h | --help | "") usage ;;
esac
while [[ $# -gt 1 ]]; do
  case $1 in
    --catalog) catalog=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) usage ;;
  esac
done
dir=${1:-}
[[ -d $dir ]] || { echo "certify-models: not a directory: $dir" >&2; exit 2; }

if [[ -z $catalog ]]; then
  echo "STILLWEND_BUILTIN_SHA256=$(digests "$dir" "$BUILTIN_FILES")"
  echo "STILLWEND_VOICE_SHA256=$(digests "$dir" "$VOICE_FILES")"
  exit 0
fi

[[ -f $catalog && -f $key && -n $out ]] || usage
command -v minisign >/dev/null || { echo "certify-models: minisign is not installed" >&2; exit 1; }
mkdir -p "$out"
python3 - "$catalog" "$dir" "$out/catalog.json" <<'PY'
import hashlib, json, os, sys
template, folder, target = sys.argv[1:4]
with open(template, encoding="utf-8") as f:
    doc = json.load(f)
missing = []
def certify(spec):
    path = os.path.join(folder, spec["filename"])
    if not os.path.isfile(path):
        missing.append(spec["filename"])
        return
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    spec["expectedSha256"] = h.hexdigest()
    spec["expectedSizeBytes"] = os.path.getsize(path)
for model in doc["models"]:
    certify(model)
    for companion in ("draft", "visionMmproj"):
        if model.get(companion):
            certify(model[companion])
if missing:
    sys.exit("certify-models: not signing, files missing from %s: %s" % (folder, ", ".join(missing)))
with open(target, "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY
published=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["publishedAt"])' "$out/catalog.json")
minisign -S -s "$key" -m "$out/catalog.json" -x "$out/catalog.json.sig" -t "catalog published $published"
echo "certify-models: wrote $out/catalog.json and $out/catalog.json.sig"
