#!/usr/bin/env bash
# check-package.sh <user's build folder>
# Makes the Debian package of an already built user's build (configured with -DSTILLWEND_TEST_HOOKS=OFF)
# and checks it the way a distribution's packager would. Fails on the first problem:
#   - cpack makes stillwend_<version>_amd64.deb and its debug package stillwend-dbgsym_<version>_amd64.ddeb;
#   - lintian reports no tag beyond the overrides the package carries (each with its reason);
#   - the AppStream metadata validates (appstreamcli, without network) and names the package's version;
#   - no shipped program or library outside the ggml CPU variants uses an instruction beyond the x86-64
#     baseline, but for a short list of code paths taken after a cpuid check; the variants go from plain
#     x86-64 up;
#   - every shipped ELF file is stripped, carries full RELRO and its debug information is in the debug
#     package; the programs are PIE with stack protector, and every compilation has the hardening flags;
#   - nothing shipped names a folder of the building machine;
#   - it holds the files `cmake --install` installs (but the self-update marker), with the package's
#     name, description and its dependencies on the web view and libsecret;
#   - Installed-Size is the size of the unpacked files (the launcher link is no second copy), and apt
#     would install the package here (simulated);
#   - unpacked into a temporary root, the program answers --version; the program's CPU loader, run from
#     the application folder (stillwend-cpu-probe), takes the best library for this processor and for
#     emulated older ones (qemu-user), passes over a damaged one, loads none from the current directory
#     or GGML_BACKEND_PATH, and its kernels compute right; the window starts under Xvfb (when xvfb-run
#     is there).
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 <user's build folder>" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "$1" && pwd)
fail() { echo "check-package: FAIL: $*" >&2; exit 1; }
step() { echo "[check-package] $*"; }

cache=$tree/CMakeCache.txt
[[ -f $cache ]] || fail "$tree is not a configured build folder"
grep -q '^STILLWEND_TEST_HOOKS:BOOL=OFF' "$cache" || fail "$tree is not a user's build (configure it with -DSTILLWEND_TEST_HOOKS=OFF)"
for tool in cpack lintian appstreamcli objdump readelf dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/install-deps.sh installs it)"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
llama=$(sed -n 's/^LLAMA_CPP_DIR:PATH=//p' "$cache")
llama_build=$(sed -n 's/^STILLWEND_LLAMA_BUILD:PATH=//p' "$cache")

work=$(mktemp -d)
xvfb_pid=
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# ---- the packages ----
step "cpack -G DEB"
rm -f "$tree"/stillwend_*.deb "$tree"/stillwend-dbgsym_*.ddeb
(cd "$tree" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$tree/stillwend_${version}_amd64.deb
ddeb=$tree/stillwend-dbgsym_${version}_amd64.ddeb
[[ -f $deb ]] || fail "cpack made no $(basename "$deb")"
[[ -f $ddeb ]] || fail "cpack made no debug package $(basename "$ddeb")"

# ---- lintian: overrides only, each with its reason ----
step "lintian"
lintian --fail-on error,warning,info,pedantic --info --display-info --pedantic --tag-display-limit 0 "$deb" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian reports tags (above)"; }
grep -E '^[EWIPX]: ' "$work/lintian.log" && fail "lintian reports tags (above)"
# Every override is in a block of lines below a comment that gives its reason.
awk 'NF && !/^#/ { if (!reason) { print "override without a reason: " $0; bad = 1 } next }
     /^#/ { reason = 1 } !NF { reason = 0 } END { exit bad }' "$src/packaging/lintian-overrides" \
  || fail "packaging/lintian-overrides has an override without its reason"

# ---- unpack ----
root=$work/root
dpkg-deb -x "$deb" "$root"
dbg=$work/dbg
dpkg-deb -x "$ddeb" "$dbg"
app=$root/usr/lib/stillwend

# ---- AppStream ----
step "appstreamcli validate"
meta=$root/usr/share/metainfo/com.tavimoor.desktop.metainfo.xml
[[ -f $meta ]] || fail "the package has no AppStream metadata"
appstreamcli validate --no-net --pedantic --explain "$meta" >"$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log" >&2; fail "the AppStream metadata does not validate"; }
python3 - "$meta" "$version" <<'EOF' || fail "the AppStream metadata does not describe this package"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
newest = root.find("releases/release")
assert newest is not None and newest.get("version") == sys.argv[2], "newest release is not " + sys.argv[2]
assert root.findtext("launchable") == "com.tavimoor.desktop.desktop", "launchable"
assert root.find("screenshots/screenshot/image") is not None, "screenshot"
assert root.find("content_rating") is not None, "content rating"
EOF
[[ -f $root/usr/share/applications/$(sed -n 's/.*<launchable[^>]*>\(.*\)<\/launchable>.*/\1/p' "$meta") ]] \
  || fail "the metadata's desktop entry is not in the package"

# ---- the ELF files ----
mapfile -t elfs < <(cd "$root" && find . -type f -exec sh -c 'head -c4 "$1" | grep -q "ELF"' _ {} \; -print | sed 's|^\./||' | sort)
((${#elfs[@]})) || fail "the package holds no program"
variants=()
for f in "${elfs[@]}"; do [[ $f == usr/lib/stillwend/libggml-cpu-*.so ]] && variants+=("$f"); done

step "instruction set (${#elfs[@]} ELF files, ${#variants[@]} CPU variants)"
# Anything past the x86-64 baseline (SSE2): SSE3/SSSE3/SSE4, POPCNT, LZCNT, BMI1/2, MOVBE, ADX, AES, PCLMUL,
# SHA, RDRAND, the VEX/EVEX encoded instructions (AVX, AVX2, AVX-512, FMA, F16C, AVX-VNNI) and AMX.
# tzcnt is left out: it is how objdump shows "rep bsf", which compilers emit for the baseline (it runs
# as bsf on older CPUs).
beyond='^(v[a-z0-9]+|addsubp[sd]|haddp[sd]|hsubp[sd]|movddup|movs[hl]dup|lddqu|monitor|mwait|pshufb|palignr|phadd[wd]|phaddsw|phsub[wd]|phsubsw|pmaddubsw|pmulhrsw|psign[bwd]|pabs[bwd]|pblendvb|pblendw|blendv?p[sd]|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|pcmpeqq|pextr[bdq]|pinsr[bdq]|phminposuw|pmax(sb|sd|ud|uw)|pmin(sb|sd|ud|uw)|pmov[sz]x[a-z]+|pmuldq|pmulld|ptest|round[ps][sd]|pcmpgtq|pcmp[ei]str[im]|crc32[bwlq]?|popcnt|lzcnt|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|movbe|adcx|adox|aes[a-z]*|pclmul[a-z]*|sha(1|256)[a-z0-9]*|rdrand|rdseed|tile[a-z]*|ldtilecfg|sttilecfg|kmov[bwdq]|xgetbv)$'
# Code past the baseline is allowed only where it runs after the processor was asked whether it has the
# instructions: the vault's AVX2 Base64 and ASCII scans (taken after __builtin_cpu_supports("avx2")),
# libgcc's feature probe behind that call (xgetbv, after cpuid reported it), and the LZCNT of miniaudio's
# FLAC decoder in libmtmd (taken after its own cpuid check). Each entry: a function, then the
# instructions it may use. Functions are named from the build tree's unstripped copy of each shipped
# file, the same link output (the same build id).
allowed=(
  '^sw::[(]anonymous namespace[)]::(base64_encode_blocks_avx2|base64_decode_blocks_avx2|all_ascii_avx2)[(]' '.'
  '^get_available_features[.]' '^xgetbv$'
  '^ma_dr_flac__' '^lzcnt$')
declare -A unstripped
for t in "$tree"/stillwend "$tree"/stillwend-docreader "$llama_build"/bin/lib*.so.*.* "$llama_build"/bin/libggml-vulkan.so; do
  [[ -f $t && ! -L $t ]] || continue
  unstripped[$(readelf -nW "$t" | sed -n 's/.*Build ID: //p')]=$t
done
for f in "${elfs[@]}"; do
  [[ $f == usr/lib/stillwend/libggml-cpu-*.so ]] && continue
  id=$(readelf -nW "$root/$f" | sed -n 's/.*Build ID: //p')
  t=${unstripped[$id]:-}
  [[ -n $t ]] || fail "$f: no file of the build tree has its build id $id"
  objdump -d -C --no-show-raw-insn "$t" | awk -F'\t' -v re="$beyond" -v allowed="$(printf '%s\t' "${allowed[@]}")" '
    BEGIN { n = split(allowed, a, "\t") }
    /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); next }
    NF >= 2 { split($2, w, " "); if (w[1] !~ re) next
              for (i = 1; i + 1 <= n; i += 2) if (fn ~ a[i] && w[1] ~ a[i + 1]) next
              print w[1] }' \
    | sort | uniq -c | sort -rn >"$work/beyond" || true
  if [[ -s $work/beyond ]]; then head -20 "$work/beyond" >&2; fail "$f uses instructions beyond the x86-64 baseline (counts above)"; fi
done
((${#variants[@]} >= 2)) || fail "the package has fewer than two CPU libraries"
[[ -f $app/libggml-cpu-x64.so ]] || fail "the plain x86-64 CPU variant is missing"

step "stripped, hardened, debug information apart"
for f in "${elfs[@]}"; do
  file -b "$root/$f" | grep -q ', stripped' || fail "$f is not stripped"
  readelf -lW "$root/$f" | grep -q GNU_RELRO || fail "$f has no RELRO"
  readelf -dW "$root/$f" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "$f has partial RELRO only (no BIND_NOW)"
  id=$(readelf -nW "$root/$f" | sed -n 's/.*Build ID: //p')
  [[ -n $id && -f $dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] || fail "$f has no debug file in the debug package"
done
for f in usr/lib/stillwend/Quillet-Zendri-Stillwend usr/lib/stillwend/stillwend-docreader; do
  readelf -dW "$root/$f" | grep -Eq 'FLAGS_1.* PIE' || fail "$f is not a position-independent executable"
  grep -q '__stack_chk_fail' <(readelf -W --dyn-syms "$root/$f") || fail "$f is built without stack protector"
done
grep -Eq '__[a-z0-9_]+_chk@' <(readelf -W --dyn-syms "$app/Quillet-Zendri-Stillwend") \
  || fail "the program has no fortified calls"
# Whether a call is fortified depends on what the compiler knows of its buffer, so a program may have no
# fortified call at all: the flags themselves are checked on every compilation of the build (but the
# icon renderer's, which runs at build time only).
python3 - "$tree/compile_commands.json" <<'EOF' || fail "not everything shipped is compiled with the hardening flags"
import json, sys
bad = [e["file"] for e in json.load(open(sys.argv[1]))
       if not e["file"].endswith("/packaging/make_icons.c")
       and not all(f in e["command"].split() for f in ("-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"))]
for f in bad[:20]:
    print("compiled without -fstack-protector-strong -D_FORTIFY_SOURCE=2:", f)
sys.exit(1 if bad else 0)
EOF
# The project's programs keep their full debug information in the debug package.
for f in usr/lib/stillwend/Quillet-Zendri-Stillwend usr/lib/stillwend/stillwend-docreader; do
  id=$(readelf -nW "$root/$f" | sed -n 's/.*Build ID: //p')
  [[ $(readelf -SW "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null) == *" .debug_info "* ]] \
    || fail "the debug package holds no debug information for $f"
done

step "no folder of the building machine"
for p in "$src" "$tree" "$llama" "$llama_build" "$HOME"; do
  [[ -n $p && $p != / ]] || continue
  if grep -rlaF "$p/" "$root" "$dbg" >"$work/paths"; then
    fail "these shipped files name $p: $(sed "s|$work/||" "$work/paths" | tr '\n' ' ')"
  fi
done

step "Installed-Size"
declared=$(dpkg-deb -f "$deb" Installed-Size)
actual=$(cd "$root" && find . -mindepth 1 \( -type f -printf 'f %s\n' \) -o \( -printf 'o\n' \) \
  | awk '$1 == "f" { kib += int(($2 + 1023) / 1024); next } { kib += 1 } END { print kib }')
[[ $declared == "$actual" ]] || fail "Installed-Size says $declared KiB, the files take $actual KiB"
[[ -L $root/usr/bin/stillwend ]] || fail "the launcher is not a link"

step "the package's tree, name and description"
# The same files as `cmake --install` puts into a prefix, but for the self-update marker: the package
# manager updates the package's folder.
prefix=$work/prefix
cmake --install "$tree" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -vx 'lib/stillwend/.stillwend-app' | LC_ALL=C sort)
debtree=$(cd "$root/usr" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
[[ $debtree == "$installed" ]] || fail "the package's tree differs from the install: $(diff <(echo "$installed") <(echo "$debtree"))"
[[ ! -e $root/usr/lib/stillwend/.stillwend-app ]] || fail "the package carries the self-update marker"
[[ $(dpkg-deb -f "$deb" Package) == stillwend ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Description | head -1) == "Cross-platform local AI desktop chat app with in-process llama.cpp, locked hidden system prompt presets, local RAG, and lightweight voice dictation"* ]] \
  || fail "package description: $(dpkg-deb -f "$deb" Description)"

step "dependencies: the CPU path's only"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libwebkit2gtk-4.1-0 libsecret-1-0; do
  grep -Eq "(^|[ ,])$needed([ ,(]|\$)" <<<"$depends" || fail "no declared dependency on $needed: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
if [[ -f $app/libggml-vulkan.so ]]; then
  ! grep -Eq '(^|[ ,])libvulkan' <<<"$depends" || fail "the package depends on the Vulkan loader: $depends"
  grep -Eq '(^|[ ,])libvulkan1([ ,(]|$)' <<<"$recommends" || fail "the package does not recommend libvulkan1: $recommends"
  echo "  Recommends: $recommends"
fi

# ---- what apt would do with it (a simulation: nothing is installed) ----
step "apt-get install --simulate"
apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt cannot install the package here"; }
grep -q '^Inst stillwend ' "$work/apt.log" || { cat "$work/apt.log" >&2; fail "apt would not install the package"; }

# ---- the installed program ----
step "the installed program"
out=$("$root/usr/bin/stillwend" --version) || fail "the installed program did not answer --version"
[[ $out == "Quillet Zendri Stillwend $version" ]] || fail "the installed program says: $out"
[[ $("$root/usr/bin/stillwend" --version) == "$out" ]] || fail "the installed program's answer changed"

# ---- the CPU libraries: the right one for the processor, from the application folder only ----
# stillwend-cpu-probe (built in the user's build, not shipped) loads the CPU backend as the program does,
# from the folder it runs from, names the library it took and multiplies matrices with it.
probe_src=$tree/stillwend-cpu-probe
[[ -x $probe_src ]] || fail "$probe_src is missing (built by scripts/build-release.sh)"
# The features each library is built for (ggml's variant list) as /proc/cpuinfo names them.
declare -A needs=(
  [x64]="" [sse42]="sse4_2" [sandybridge]="sse4_2 avx" [ivybridge]="sse4_2 avx f16c"
  [piledriver]="sse4_2 avx f16c fma" [haswell]="sse4_2 avx f16c fma avx2 bmi2"
  [skylakex]="sse4_2 avx f16c fma avx2 bmi2 AVX512"
  [cannonlake]="sse4_2 avx f16c fma avx2 bmi2 AVX512 avx512vbmi"
  [cascadelake]="sse4_2 avx f16c fma avx2 bmi2 AVX512 avx512_vnni"
  [icelake]="sse4_2 avx f16c fma avx2 bmi2 AVX512 avx512vbmi avx512_vnni"
  [cooperlake]="sse4_2 avx f16c fma avx2 bmi2 AVX512 avx512_vnni avx512_bf16"
  [zen4]="sse4_2 avx f16c fma avx2 bmi2 AVX512 avx512vbmi avx512_vnni avx512_bf16"
  [alderlake]="sse4_2 avx f16c fma avx2 bmi2 avx_vnni"
  [sapphirerapids]="sse4_2 avx f16c fma avx2 bmi2 AVX512 avx512vbmi avx512_vnni avx512_bf16 amx_tile amx_int8")
shipped=()
for v in "${variants[@]}"; do v=${v##*/libggml-cpu-}; shipped+=("${v%.so}"); done
for v in "${shipped[@]}"; do [[ -v needs[$v] ]] || fail "libggml-cpu-$v.so is a CPU library this check does not know"; done
cpu_flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
has() {  # has <feature...>: the running processor has them all (AVX512: the five of ggml's AVX-512 set)
  local f
  for f in ${*//AVX512/avx512f avx512cd avx512vl avx512dq avx512bw}; do [[ $cpu_flags == *" $f "* ]] || return 1; done
}
# The shipped library a processor with these features gets: the one with the most features it can run.
best_shipped_for() {
  local v best=x64 most=0 n
  for v in "${shipped[@]}"; do
    n=$(wc -w <<<"${needs[$v]}")
    cpu_flags=" $* " has ${needs[$v]} && ((n > most)) && { best=$v; most=$n; }
  done
  echo "$best"
}
subset() {  # subset <a> <b>: every feature of library a is one of library b's
  local f
  for f in ${needs[$1]}; do [[ " ${needs[$2]} " == *" $f "* ]] || return 1; done
}
# A good choice for this processor: a library it can run, and none it can run that has strictly more.
best_for_this_cpu() {
  local got=$1 v
  has ${needs[$got]} || return 1
  for v in "${shipped[@]}"; do
    [[ $v != "$got" ]] && has ${needs[$v]} && subset "$got" "$v" && ! subset "$v" "$got" && return 1
  done
  return 0
}
# Decoys where ggml's own loader would also look: the current directory and GGML_BACKEND_PATH. Each
# rates itself above every real library and leaves a mark when it is loaded.
decoy=$work/decoy
mkdir -p "$decoy"
printf '%s\n' '#include <stdio.h>' \
  'static void __attribute__((constructor)) mark(void) { FILE* f = fopen(DECOY_MARK, "w"); if (f) fclose(f); }' \
  'int ggml_backend_score(void) { return 1 << 20; }' >"$decoy/decoy.c"
cc -shared -fPIC -DDECOY_MARK="\"$decoy/loaded\"" -o "$decoy/libggml-cpu-decoy.so" "$decoy/decoy.c" \
  || fail "cannot build the decoy library"
run_probe() {  # run_probe <folder> [qemu cpu model]: the probe's output, run from the decoy folder
  local dir=$1 model=${2:-}
  cp "$probe_src" "$dir/stillwend-cpu-probe"
  (cd "$decoy" && GGML_BACKEND_PATH=$decoy/libggml-cpu-decoy.so timeout 300 \
    ${model:+qemu-x86_64 -cpu "$model"} "$dir/stillwend-cpu-probe" 2>/dev/null)
}
run_probe_without_loader() {  # the CPU probe in the installed folder, the Vulkan loader hidden
  cp "$probe_src" "$app/stillwend-cpu-probe"
  timeout 300 unshare -m sh -c 'mount --bind /dev/null "$1" && exec "$2"' _ "$loader" "$app/stillwend-cpu-probe" 2>/dev/null
}
chosen() { sed -n 's/^cpu library: libggml-cpu-\(.*\)\.so$/\1/p' <<<"$1"; }
agrees() { [[ $(grep -c ' product: agrees' <<<"$1") -eq 2 ]]; }

step "CPU library for this processor"
out=$(run_probe "$app") || fail "the CPU probe failed in the installed folder: $out"
native=$(chosen "$out")
agrees "$out" || fail "the CPU library computes wrong results: $out"
best_for_this_cpu "$native" || fail "libggml-cpu-$native.so was loaded, not the best library for this processor"
echo "  this processor: libggml-cpu-$native.so"
rm -f "$app/stillwend-cpu-probe"

# ---- the GPU backend: a software Vulkan device never counts in the user's build, and a machine without
# the Vulkan loader runs on the CPU without a fault ----
if [[ -f $app/libggml-vulkan.so ]]; then
  step "GPU backend"
  gpu_probe_src=$tree/stillwend-gpu-probe
  [[ -x $gpu_probe_src ]] || fail "$gpu_probe_src is missing (built by scripts/build-release.sh)"
  cp "$gpu_probe_src" "$app/stillwend-gpu-probe"
  out=$(timeout 120 "$app/stillwend-gpu-probe" 2>/dev/null) || fail "the GPU probe failed in the installed folder: $out"
  ! grep -qi 'llvmpipe\|lavapipe\|softpipe\|swiftshader' <<<"$out" || fail "a software Vulkan device was taken for a GPU: $out"
  echo "  this machine: $(head -1 <<<"$out")"
  # Without the loader: the library the system's loader would give is hidden in a mount namespace of
  # this check only.
  loader=$(ldconfig -p | sed -n 's/^[[:space:]]*libvulkan\.so\.1 (libc6,x86-64) => //p' | head -1)
  if [[ -n $loader && $(id -u) -eq 0 ]] && command -v unshare >/dev/null; then
    loader=$(readlink -f "$loader")
    out=$(timeout 120 unshare -m sh -c 'mount --bind /dev/null "$1" && exec "$2"' _ "$loader" "$app/stillwend-gpu-probe" 2>/dev/null) \
      || fail "without the Vulkan loader the GPU probe failed: $out"
    [[ $out == "gpu devices: 0" ]] || fail "without the Vulkan loader the GPU probe said: $out"
    out=$(run_probe_without_loader) || fail "without the Vulkan loader the CPU probe failed: $out"
    agrees "$out" || fail "without the Vulkan loader the CPU library computes wrong results: $out"
    echo "  without the Vulkan loader: no GPU, $(head -1 <<<"$out")"
    rm -f "$app/stillwend-cpu-probe"
  else
    echo "  (the start without the Vulkan loader needs root and unshare: not checked)"
  fi
  rm -f "$app/stillwend-gpu-probe"
fi

# Older processors, emulated: each must get its own generation's library, and the programs must run.
if command -v qemu-x86_64 >/dev/null; then
  step "older processors (qemu-x86_64)"
  # qemu64 without SSE3 and CMPXCHG16B is the plain x86-64 baseline. qemu's emulator has no AVX-512, so
  # Skylake-Server shows what a processor gets whose best library cannot run. Each gets the best of the
  # libraries that were built for it (the test run builds two: the x86-64 baseline and this machine's).
  declare -A model_has=([qemu64,-pni,-cx16]="" [Nehalem]="sse4_2" [SandyBridge]="sse4_2 avx"
    [IvyBridge]="sse4_2 avx f16c" [Haswell]="sse4_2 avx f16c fma avx2 bmi2" [Skylake-Server]="sse4_2 avx f16c fma avx2 bmi2")
  declare -A expect
  for model in "${!model_has[@]}"; do expect[$model]=$(best_shipped_for ${model_has[$model]}); done
  for model in "qemu64,-pni,-cx16" Nehalem SandyBridge IvyBridge Haswell Skylake-Server; do
    out=$(run_probe "$app" "$model") || fail "the CPU probe failed on a $model processor: $out"
    [[ $(chosen "$out") == "${expect[$model]}" ]] && agrees "$out" \
      || fail "on a $model processor, expected libggml-cpu-${expect[$model]}.so: $out"
    echo "  $model: libggml-cpu-${expect[$model]}.so"
    rm -f "$app/stillwend-cpu-probe"
  done
  v=$(timeout 300 qemu-x86_64 -cpu qemu64,-pni,-cx16 "$root/usr/bin/stillwend" --version 2>/dev/null) \
    && [[ $v == "Quillet Zendri Stillwend $version" ]] || fail "the program does not start on a plain x86-64 processor: $v"
  echo "  the program starts on a plain x86-64 processor"
fi

step "a CPU library that cannot be loaded"
# The best library damaged: the next one is used, the same as when the file is not there at all.
declare -A pick
for case in damaged absent; do
  mkdir -p "$work/$case"
  cp -a "$app"/lib*.so* "$work/$case/"
  if [[ $case == damaged ]]; then head -c 4096 /dev/urandom >"$work/$case/libggml-cpu-$native.so"; else rm "$work/$case/libggml-cpu-$native.so"; fi
  out=$(run_probe "$work/$case") || fail "the CPU probe failed with the best library $case: $out"
  agrees "$out" || fail "with the best library $case the results are wrong: $out"
  pick[$case]=$(chosen "$out")
done
[[ -n ${pick[damaged]} && ${pick[damaged]} != "$native" && ${pick[damaged]} == "${pick[absent]}" ]] \
  || fail "with libggml-cpu-$native.so damaged the loader took '${pick[damaged]}', without it '${pick[absent]}'"
echo "  libggml-cpu-$native.so damaged: libggml-cpu-${pick[damaged]}.so"
# No usable library at all: the loader says so, and takes none from elsewhere.
rm "$work/absent"/libggml-cpu-*.so
out=$(run_probe "$work/absent") && fail "the CPU probe succeeded without any CPU library: $out"
[[ $out == "cpu library: none" ]] || fail "without any CPU library the probe said: $out"
[[ ! -e $decoy/loaded ]] || fail "a CPU library from the current directory or GGML_BACKEND_PATH was loaded"
echo "  no CPU library: none loaded, none taken from the current directory or GGML_BACKEND_PATH"

if command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
  step "a short start under Xvfb"
  mkdir -p "$work/home/data" "$work/home/config" "$work/home/cache"
  # The window is up once the program has made its data folder and still runs 5 s later; then it is
  # asked to quit. Its own output is shown when it fails.
  set +e
  HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config XDG_CACHE_HOME=$work/home/cache \
    timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
      "$1" >"$2/window.log" 2>&1 & pid=$!
      for _ in $(seq 600); do [[ -d $3/com.tavimoor.desktop ]] && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
      [[ -d $3/com.tavimoor.desktop ]] || { echo "no data folder made"; kill $pid 2>/dev/null; exit 1; }
      for _ in $(seq 50); do kill -0 $pid 2>/dev/null || { wait $pid; echo "the window ended with status $?"; exit 1; }; sleep 0.1; done
      kill -TERM $pid; wait $pid; exit 0' _ "$root/usr/bin/stillwend" "$work" "$work/home/data" >"$work/xvfb.log" 2>&1
  rc=$?
  set -e
  [[ $rc -eq 0 ]] || { cat "$work/xvfb.log" "$work/window.log" >&2; fail "the installed program did not start its window"; }
fi

deb_kib=$(( ($(stat -c %s "$deb") + 1023) / 1024 ))
ddeb_kib=$(( ($(stat -c %s "$ddeb") + 1023) / 1024 ))
echo "check-package: OK: $(basename "$deb") $deb_kib KiB (installed $declared KiB), $(basename "$ddeb") $ddeb_kib KiB"
