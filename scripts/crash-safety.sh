#!/usr/bin/env bash
# Kills the product's writers with SIGKILL at random moments and checks what is left on disk:
#   - privacy settings written through the settings code,
#   - the catalog cache written through the cache writer,
#   - a model download from a loopback server (partial file, Range resume, verified rename).
# After every kill each final name holds nothing, the old or the new complete file; never a torn one.
# At the end the download runs uninterrupted and must resume from its partial file and verify.
# Usage: scripts/crash-safety.sh [total trials, default 210, split over the three writers]
set -euo pipefail
cd "$(dirname "$0")/.."
trials=${1:-210}
per=$(( (trials + 2) / 3 ))

if [[ ! -x build/tests/harden/crash_writer ]]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  llama_dir=$(bash scripts/fetch-llama.sh)
  [[ -f build/build.ninja ]] || cmake -S . -B build -G Ninja -DLLAMA_CPP_DIR="$llama_dir" >/dev/null
fi
ninja -C build crash_writer >/dev/null
writer="$PWD/build/tests/harden/crash_writer"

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

echo "[crash] $((per * 3)) kill trials, $failures failures"
exit $(( failures > 0 ))
