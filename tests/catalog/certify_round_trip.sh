#!/usr/bin/env bash
# certify_round_trip.sh <source>
# The certifying route of the README, end to end, as a maintainer runs it: scripts/certify-models.sh on
# a folder of published files, its two printed settings passed to a CMake configure, and the program
# built from that configure verifying each file. The program (certify_probe/) is the catalog's own
# sources with the same published_digests.cmake as the application's build, so the test builds in
# seconds and never touches llama.cpp. Also: the README section that the first screen of a build
# without digests names exists. Then: a file nobody certified and a changed file are refused,
# settings written with ';' (older releases) still verify, and a mistyped digest stops the configure.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 0. The first screen of a build without digests sends the maintainer to this route by its README section.
section=$(grep -o 'README says (section “[^”]*”' "$src/ui/src/boot/ModelActions.tsx" | sed 's/.*“\(.*\)”/\1/')
[[ -n $section ]] || fail "the first screen's hint names no README section"
grep -qx "## $section" "$src/README.md" || fail "README has no section '$section'"

# Three published files under their catalog names: a model and its draft, and a voice file.
files=$work/published
mkdir -p "$files"
python3 - "$files" <<'PY'
import os, random, sys
rng = random.Random(51)
for name, size in (("Qwen3-4B-Q4_K_M.gguf", 300000), ("dspark-Inkling-2-Mini-Q8_0.gguf", 200000),
                   ("tokenizer-tiny-en.json", 3000)):
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(size)))
PY
digest() { sha256sum "$1" | cut -d' ' -f1; }
model=$(digest "$files/Qwen3-4B-Q4_K_M.gguf")
draft=$(digest "$files/dspark-Inkling-2-Mini-Q8_0.gguf")
tokenizer=$(digest "$files/tokenizer-tiny-en.json")

# 1. The script prints the settings (the files it does not find are named on standard error).
out=$(bash "$src/scripts/certify-models.sh" "$files" 2>"$work/certify.err")
builtin=$(sed -n 's/^STILLWEND_BUILTIN_SHA256=//p' <<<"$out")
voice=$(sed -n 's/^STILLWEND_VOICE_SHA256=//p' <<<"$out")
[[ $builtin == "qwen3-4b-q4-k-m=$model,dspark-inkling-2-mini-q8-0=$draft" ]] || fail "built-in settings: $out"
[[ $voice == "whisper-tiny-en-tokenizer=$tokenizer" ]] || fail "voice settings: $out"
grep -q "not found, left without a digest: gemma-4-31B-it-Q8_0.gguf" "$work/certify.err" || fail "missing files not named"

# 2. The README's configure with those settings, and the build.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
configure() {
  cmake -S "$src/tests/catalog/certify_probe" -B "$1" -G Ninja "${launcher[@]}" \
    -DSTILLWEND_BUILTIN_SHA256="$2" -DSTILLWEND_VOICE_SHA256="$3" >"$work/configure.log" 2>&1
}
build=$work/build
configure "$build" "$builtin" "$voice" || fail "configure: $(cat "$work/configure.log")"
cmake --build "$build" -j "${BUILD_JOBS:-2}" >"$work/build.log" 2>&1 || fail "build: $(tail -n 30 "$work/build.log")"

# 3. The built program verifies each certified file.
probe=$build/certify_probe
all=(qwen3-4b-q4-k-m="$files/Qwen3-4B-Q4_K_M.gguf" dspark-inkling-2-mini-q8-0="$files/dspark-Inkling-2-Mini-Q8_0.gguf"
     whisper-tiny-en-tokenizer="$files/tokenizer-tiny-en.json")
verified=$("$probe" "${all[@]}") || fail "the certified files did not verify: $verified"
[[ $verified == $'verified qwen3-4b-q4-k-m\nverified dspark-inkling-2-mini-q8-0\nverified whisper-tiny-en-tokenizer' ]] \
  || fail "probe said: $verified"

# 4. A file the folder did not hold has no digest; a changed byte is tampering.
cp "$files/Qwen3-4B-Q4_K_M.gguf" "$work/gemma-4-31B-it-Q8_0.gguf"
if said=$("$probe" gemma-4-31b-q8-0="$work/gemma-4-31B-it-Q8_0.gguf"); then fail "an uncertified file verified"; fi
[[ $said == "gemma-4-31b-q8-0: This build has no published SHA-256 digest for gemma-4-31B-it-Q8_0.gguf, so it cannot be downloaded or verified." ]] \
  || fail "uncertified file: $said"
cp "$files/tokenizer-tiny-en.json" "$work/tokenizer-tiny-en.json"
printf 'x' | dd of="$work/tokenizer-tiny-en.json" bs=1 seek=100 conv=notrunc status=none
if said=$("$probe" whisper-tiny-en-tokenizer="$work/tokenizer-tiny-en.json"); then fail "a changed file verified"; fi
[[ $said == "whisper-tiny-en-tokenizer: Model integrity check failed for tokenizer-tiny-en.json: expected SHA-256 $tokenizer, got "*". Refusing to load tampered model." ]] \
  || fail "changed file: $said"

# 5. Settings with ';' between the entries, as older releases wrote them, configure and verify too.
configure "$build" "${builtin//,/;}" "$voice" || fail "configure with ';': $(cat "$work/configure.log")"
cmake --build "$build" >"$work/build.log" 2>&1 || fail "build with ';': $(tail -n 30 "$work/build.log")"
verified=$("$probe" "${all[@]}") || fail "with ';' the certified files did not verify: $verified"

# 6. A digest that is not 64 hexadecimal digits stops the configure, naming the setting.
if configure "$work/mistyped" "qwen3-4b-q4-k-m=${model:0:63}" ""; then fail "a mistyped digest configured"; fi
# (CMake wraps its messages' lines.)
tr -s ' \n' '  ' <"$work/configure.log" | grep -q "STILLWEND_BUILTIN_SHA256: the digest of qwen3-4b-q4-k-m has 63 hexadecimal digits, not 64" \
  || fail "mistyped digest: $(cat "$work/configure.log")"
echo "certified, configured, built and verified: ${#all[@]} files"
