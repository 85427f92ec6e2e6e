#!/usr/bin/env bash
# user_build_test.sh <source> <user build> <probe of the test build>
# Checks the user's build that scripts/build-release.sh made (STILLWEND_TEST_HOOKS off; scripts/test.sh
# builds it before the tests), without building anything itself:
#   - the environment variables of the test hooks change nothing there (the same probe does see them in
#     the test build);
#   - `cmake --install` into a temporary prefix gives the application folder, the launcher, a valid
#     desktop entry and the icons, and the installed program answers its start-up check;
#   - a second instance stops with a sentence and does not open the database of the running one.
# Exits 77 (a skip CTest reports) when there is no user's build, and fails when it is older than the
# sources, so it never checks stale programs.
set -euo pipefail
src=$1 tree=$2 hooked_probe=$3
if [[ ! -f $tree/build.ninja ]]; then
  echo "SKIPPED: no user's build in $tree (make it with scripts/build-release.sh)"
  exit 77
fi
# A dry run cannot check the source globs, so it always lists the glob check and a CMake run: the glob
# check is made for real first (it regenerates the build files only when the sources changed).
ninja -C "$tree" build.ninja >/dev/null
pending=$(ninja -C "$tree" -n 2>&1 | grep -v -e "^ninja: " -e "Re-checking globbed directories" -e "Re-running CMake" || true)
[[ -z $pending ]] || { echo "FAIL: the user's build in $tree is older than the sources: run scripts/build-release.sh" >&2; exit 1; }
work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  [[ -n ${holder:-} ]] && kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the test hooks are gone ----
host=hook-probe.invalid  # never resolves: without the mapping no request can leave the machine
mkdir -p "$work/www/stillwend" "$work/certs"
echo '{}' >"$work/www/stillwend/latest.json"
# Waits (up to 60 s) for the first line a background process writes to file $1.
first_line() {
  for _ in $(seq 600); do
    [[ -s $1 ]] && { head -n1 "$1"; return; }
    sleep 0.1
  done
}
python3 "$src/tests/update/update_host.py" "$work/www" "$host" "$work/certs" >"$work/port" &
server=$!
port=$(first_line "$work/port")
[[ -n $port ]] || fail "the loopback release host did not start"
hooks=(STILLWEND_TEST_CONNECT_TO="$host=$port" STILLWEND_TEST_CA_FILE="$work/certs/ca.pem"
       STILLWEND_TEST_CATALOG_PUBLIC_KEY="RWQfakefakefake" STILLWEND_TEST_BUILTIN_SHA256="qwen3-4b=$(printf 'a%.0s' {1..64})"
       STILLWEND_TEST_INSTALL_DIR="$work/elsewhere" STILLWEND_TEST_HOOKS=1)
# The probe sees every hook in the test build, so it would notice one that survived.
with=$(env "${hooks[@]}" "$hooked_probe" "$host")
grep -q "request: answered 200" <<<"$with" || fail "the test build's probe did not reach the mapped host: $with"
grep -q "catalog key: RWQfakefakefake" <<<"$with" || fail "the test build's probe did not see the catalog key"
grep -q "update folder: $work/elsewhere" <<<"$with" || fail "the test build's probe did not see the install folder"
unset_hooks=()
for h in "${hooks[@]}"; do unset_hooks+=(-u "${h%%=*}"); done
plain=$(env "${unset_hooks[@]}" "$tree/stillwend-hook-probe" "$host")
hooked=$(env "${hooks[@]}" "$tree/stillwend-hook-probe" "$host")
[[ $plain == "$hooked" ]] || fail "the hook variables changed the user's build: $(diff <(echo "$plain") <(echo "$hooked"))"
grep -q "request: no answer" <<<"$hooked" || fail "the user's build reached the mapped host"

# ---- cmake --install into a temporary prefix ----
prefix=$work/prefix
cmake --install "$tree" --prefix "$prefix" >/dev/null
app=$prefix/lib/stillwend
expected=(bin/stillwend lib/stillwend/.stillwend-app lib/stillwend/Quillet-Zendri-Stillwend lib/stillwend/stillwend-docreader
  share/applications/com.tavimoor.desktop.desktop share/icons/hicolor/128x128/apps/com.tavimoor.desktop.png
  share/icons/hicolor/256x256/apps/com.tavimoor.desktop.png share/icons/hicolor/32x32/apps/com.tavimoor.desktop.png
  share/icons/hicolor/scalable/apps/com.tavimoor.desktop.svg share/metainfo/com.tavimoor.desktop.metainfo.xml
  share/man/man1/stillwend.1.gz share/doc/stillwend/copyright share/doc/stillwend/changelog.gz
  share/lintian/overrides/stillwend)
got=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
# Beside the programs: llama.cpp's and ggml's libraries and the CPU variants (checked by check-package.sh).
[[ $(grep -c '^lib/stillwend/libggml-cpu-.*\.so$' <<<"$got") -ge 2 ]] || fail "no CPU variants installed: $got"
[[ $(grep -v '^lib/stillwend/lib.*\.so' <<<"$got") == "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ]] \
  || fail "installed tree differs: $got"
[[ $(readlink "$prefix/bin/stillwend") == ../lib/stillwend/Quillet-Zendri-Stillwend ]] || fail "launcher link"
[[ $(cat "$app/.stillwend-app") == com.tavimoor.desktop ]] || fail "marker text"
[[ -x $app/stillwend-docreader ]] || fail "document reader not executable"
desktop-file-validate "$prefix/share/applications/com.tavimoor.desktop.desktop"
for size in 32 128 256; do
  file "$prefix/share/icons/hicolor/${size}x$size/apps/com.tavimoor.desktop.png" | grep -q "PNG image data, $size x $size" \
    || fail "icon $size"
done
[[ $("$prefix/bin/stillwend" --version) == "Quillet Zendri Stillwend 0.1.0" ]] || fail "the installed program's version check"

# ---- one instance a user ----
data=$work/data/com.tavimoor.desktop
mkdir -p "$data"
# The running instance's lock, held by a stand-in process.
python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "w"); fcntl.flock(f, fcntl.LOCK_EX); print("held", flush=True); time.sleep(600)' \
  "$data/.instance-lock" >"$work/held" &
holder=$!
[[ $(first_line "$work/held") == held ]] || fail "the stand-in instance did not take the lock"
set +e
second=$(XDG_DATA_HOME=$work/data DISPLAY= WAYLAND_DISPLAY= timeout 60 "$prefix/bin/stillwend" 2>&1)
rc=$?
set -e
[[ $rc -eq 1 ]] || fail "a second instance ended with status $rc: $second"
[[ $second == "Stillwend is already running for this user; switch to its open window instead of starting it again." ]] \
  || fail "a second instance said: $second"
[[ ! -e $data/chat_history.db ]] || fail "a second instance opened the database"
kill "$holder"; holder=

# The Debian package is made and checked once, by scripts/check-package.sh (the test command's package
# step), against this same install tree.
echo "user's build: hooks inert, install tree, desktop entry, icons and single instance checked"
