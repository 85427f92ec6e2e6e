#!/usr/bin/env bash
# Kills the product's writers with SIGKILL at random moments and checks what is left on disk:
#   - privacy settings written through the settings code,
#   - the catalog cache written through the cache writer,
#   - a model download from a loopback server (partial file, Range resume, verified rename),
#   - the import of a certified model through the command table (copy to a partial file, verify, rename);
#     half of these kills are aimed at the copy itself (shortly after the partial file appears),
#   - the chat store through the SQL plugin (chats added and deleted, the store's VACUUM copying the
#     database beside it and renaming the copy over it, writes coming while it copies).
# After every kill each final name holds nothing, the old or the new complete file; never a torn one;
# the chat database is whole and holds every chat whose write was answered, and none whose deletion was.
# At the end the download runs uninterrupted and must resume from its partial file and verify, and an
# import runs uninterrupted over whatever the kills left.
# Usage: scripts/crash-safety.sh [total trials, default 350, split over the five writers]
set -euo pipefail
cd "$(dirname "$0")/.."
trials=${1:-350}
per=$(( (trials + 4) / 5 ))

if [[ ! -x build/tests/harden/crash_writer ]]; then
  [[ -f build/build.ninja ]] || bash scripts/build.sh
fi
ninja -C build crash_writer >/dev/null
writer="$PWD/build/tests/harden/crash_writer"
# The writer's fixture models take the llama.cpp vocabulary from the build tree (tests/support/test_paths.h).
export STILLWEND_BUILD_DIR="$PWD/build"

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Random delay in seconds below $1 milliseconds.
rand_delay() { printf '0.%03d' $(( RANDOM % $1 )); }

# Starts the writer, waits for its first write, lets it run a random while and kills it.
# Sets `finished` to 1 when the writer had already exited on its own.
kill_during() {
  local max_ms=$1; shift
  local out="$work/out"
  : >"$out"
  "$writer" "$@" >"$out" 2>"$work/err" &
  local pid=$!
  while ! grep -q ready "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.002
  done
  sleep "$(rand_delay "$max_ms")"
  finished=0
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  else
    finished=1
  fi
  local rc=0
  wait "$pid" 2>/dev/null || rc=$?
  # 137: killed as intended; 0: finished before the kill.
  if [[ $finished == 1 && $rc != 0 ]]; then
    echo "[crash] writer $1 failed on its own (rc $rc):"; cat "$work/err"; exit 1
  fi
}

# Starts the writer and kills it a random while (below $1 ms) after the file $2 appears.
kill_after_file() {
  local max_ms=$1 file=$2; shift 2
  "$writer" "$@" >"$work/out" 2>"$work/err" &
  local pid=$!
  while [[ ! -e "$file" ]] && kill -0 "$pid" 2>/dev/null; do sleep 0.001; done
  sleep "$(rand_delay "$max_ms")"
  if ! kill -KILL "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || true
    echo "[crash] writer $1 ended on its own:"; cat "$work/err"; exit 1
  fi
  wait "$pid" 2>/dev/null || true
}

failures=0
leftover_tmp() { find "$1" -name '*.tmp' | wc -l; }

# ---- settings ----
dir="$work/settings"; mkdir -p "$dir"
for ((i = 0; i < per; i++)); do
  kill_during 40 settings "$dir"
  if ! "$writer" check-settings "$dir"; then failures=$((failures + 1)); fi
done
echo "[crash] settings: $per kills, $failures torn, $(leftover_tmp "$dir") temporary files left beside the file"

# ---- catalog cache ----
before=$failures
dir="$work/catalog"; mkdir -p "$dir"
for ((i = 0; i < per; i++)); do
  kill_during 60 catalog "$dir"
  if ! "$writer" check-catalog "$dir"; then failures=$((failures + 1)); fi
done
echo "[crash] catalog cache: $per kills, $((failures - before)) torn, $(leftover_tmp "$dir") temporary files left beside the cache"

# ---- download ----
before=$failures
size=$((6 * 1024 * 1024))
python3 tests/harden/range_server.py "$size" "$work/port" "$work/requests" &
server_pid=$!
for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.02; done
read -r port sha <"$work/port"
export STILLWEND_TEST_CONNECT_TO="models.test=$port"
url="http://models.test:443/crash-test.gguf"
dir="$work/download"; mkdir -p "$dir"
final="$dir/models/crash-test.gguf"
completed=0
for ((i = 0; i < per; i++)); do
  kill_during 900 download "$dir" "$url" "$size" "$sha"
  if [[ -e "$final" ]]; then
    if [[ $(stat -c %s "$final") != "$size" || $(sha256sum "$final" | cut -d' ' -f1) != "$sha" ]]; then
      echo "[crash] download: torn file under the final name"; failures=$((failures + 1))
    fi
    if [[ $finished == 1 ]]; then completed=$((completed + 1)); fi
    rm -f "$final"
  fi
  for part in "$dir"/models/*; do
    [[ -e "$part" ]] || continue
    if (( $(stat -c %s "$part") > size )); then echo "[crash] download: partial file beyond the size"; failures=$((failures + 1)); fi
  done
done
resumes=$(awk '$1 > 0' "$work/requests" | wc -l)
echo "[crash] download: $per kills ($completed finished first), $((failures - before)) torn, $resumes requests resumed with Range"

# One more interrupted run so a partial file exists, then the uninterrupted run must resume from it.
part_size=0
for _ in $(seq 20); do
  rm -f "$final"
  kill_during 500 download "$dir" "$url" "$size" "$sha"
  part_size=$(stat -c %s "$final.part" 2>/dev/null || echo 0)
  (( part_size > 0 && part_size < size )) && break
done
: >"$work/requests"
if ! "$writer" download "$dir" "$url" "$size" "$sha" >/dev/null 2>"$work/err"; then
  echo "[crash] download: the final run failed:"; cat "$work/err"; failures=$((failures + 1))
elif [[ $(sha256sum "$final" | cut -d' ' -f1) != "$sha" ]]; then
  echo "[crash] download: the final run left a wrong file"; failures=$((failures + 1))
elif (( part_size > 0 )) && [[ $(head -1 "$work/requests") != "$part_size" ]]; then
  echo "[crash] download: the final run did not resume at $part_size (asked for $(head -1 "$work/requests"))"; failures=$((failures + 1))
else
  echo "[crash] download: resumed at $part_size of $size bytes and verified"
fi

# ---- import ----
before=$failures
dir="$work/import"; mkdir -p "$dir"
"$writer" prepare-import "$dir"
minisign -G -W -p "$work/catalog.pub" -s "$work/catalog.key" >/dev/null
minisign -S -s "$work/catalog.key" -m "$dir/data/catalog/catalog.verified.json" \
  -x "$dir/data/catalog/catalog.verified.json.sig" -t 'timestamp:1 file:catalog.json' >/dev/null
STILLWEND_TEST_CATALOG_PUBLIC_KEY=$(cat "$work/catalog.pub")
export STILLWEND_TEST_CATALOG_PUBLIC_KEY
source_size=$(stat -c %s "$dir/source/crash-import.gguf")
target="$dir/data/models/crash-import.gguf"
mid_copy=0
for ((i = 0; i < per; i++)); do
  if (( i % 2 == 0 )); then
    kill_during 900 import "$dir"  # anywhere in a round: dialog, digest, copy, verify, rename, load
  else
    rm -f "$target.part"  # so the wait below sees this round's copy start
    kill_after_file 12 "$target.part" import "$dir"
  fi
  part_size=$(stat -c %s "$target.part" 2>/dev/null || echo -1)
  (( part_size >= 0 && part_size < source_size )) && mid_copy=$((mid_copy + 1))
  if ! "$writer" check-import "$dir"; then failures=$((failures + 1)); fi
done
echo "[crash] import: $per kills ($mid_copy in the middle of the copy), $((failures - before)) torn, $(find "$dir/data/models" -name '*.part' | wc -l) partial copies left beside the model"
if "$writer" import-once "$dir" >/dev/null 2>"$work/err" && "$writer" check-import "$dir" && cmp -s "$target" "$dir/source/crash-import.gguf"; then
  echo "[crash] import: the final uninterrupted import put the complete model in place"
else
  echo "[crash] import: the final run failed:"; cat "$work/err"; failures=$((failures + 1))
fi

# ---- chat store ----
before=$failures
dir="$work/store"; mkdir -p "$dir"
: >"$work/store.log"
mid_vacuum=0
for ((i = 0; i < per; i++)); do
  kill_during 1500 store "$dir"
  cat "$work/out" >>"$work/store.log"
  # A copy beside the database: the kill came while the VACUUM copied, flushed or had yet to rename it.
  [[ -e "$dir/chat_history.db-vacuum" ]] && mid_vacuum=$((mid_vacuum + 1))
  if ! "$writer" check-store "$dir" "$work/store.log"; then failures=$((failures + 1)); fi
done
echo "[crash] chat store: $per kills ($mid_vacuum during a VACUUM's copy), $((failures - before)) failed checks," \
  "$(grep -c '^kept' "$work/store.log") chats kept and $(grep -c '^gone' "$work/store.log") deleted"

echo "[crash] $((per * 5)) kill trials, $failures failures"
exit $(( failures > 0 ))
