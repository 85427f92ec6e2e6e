#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test suite. Each configuration is built once: the test
# build (build/), the user's build (build-release/, as scripts/run.sh makes it, checked and packaged
# here rather than built again by a test) and the sanitizer tree (build-asan/, clang, which holds the
# fuzz targets too). Every test carries its own time limit (set where it is registered), so ctest gets
# no global one.
# The sanitizer tree is compiled in the background at the lowest priority from the start of the test
# build: the steps in front take the processors they need and it takes what they leave (the window
# tests spend most of their time waiting on the window).
# llama.cpp is compiled once for the whole run (scripts/build-llama.sh) with the CPU libraries this machine
# uses; the run ends with a table of what each step cost.
set -euo pipefail
cd "$(dirname "$0")/.."
export STILLWEND_CPU_VARIANT_SET=host

# ---- what each step costs: wall time, CPU seconds of its processes, the load around it ----
costs=()
current=
run_start=$(date +%s.%N)
times_file=$(mktemp)
cpu_now() {  # sets cpu: CPU seconds (user + system) of every child process this shell has waited for
  times >"$times_file"  # in this shell itself: a subshell would count its own children only
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] } printf "%.1f", n }' "$times_file")
}
load1() { cut -d' ' -f1 /proc/loadavg; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
ccache_counts() { ccache --print-stats 2>/dev/null | awk '$1 ~ /^(direct|preprocessed)_cache_hit$/ { h += $2 } $1 == "cache_miss" { m = $2 } END { print h + 0, m + 0 }'; }
read -r hits0 misses0 < <(ccache_counts || echo "0 0")
end_step() {  # end_step [mark]: closes the step that is open
  [[ -n $current ]] || return 0
  local now
  collect_background
  now=$(date +%s.%N); cpu_now
  costs+=("$(printf '%-20s %8.0f %10.0f %8s %8s  %s' "$current" "$(minus "$now" "$t0")" "$(minus "$(minus "$cpu" "$c0")" "$bg_cpu_pending")" "$l0" "$(load1)" "${1:-}")")
  bg_cpu_pending=0
  current=
}

# ---- the sanitizer tree, compiled in the background at the lowest priority ----
bg_pid= bg_row= bg_status=0 bg_cpu_pending=0
bg_log=$(mktemp)
bg_sum=$(mktemp)  # "wall-seconds CPU-seconds status" once it has ended
background_tree() {
  trap - EXIT
  local started rc=0
  started=$(date +%s.%N)
  nice -n 19 bash scripts/sanitizer-tree.sh >"$bg_log" 2>&1 || rc=$?
  times >"$bg_sum.times"
  awk -v s="$started" -v e="$(date +%s.%N)" -v rc="$rc" \
    'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] } printf "%.1f %.1f %d\n", e - s, n, rc }' \
    "$bg_sum.times" >"$bg_sum"
  exit "$rc"
}
start_background_tree() {  # in a process group of its own, so that a failed run can stop all of it
  set -m
  background_tree &
  bg_pid=$! bg_t0=$(date +%s.%N)
  set +m
}
collect_background() {  # collect_background [wait]: once it has ended (or after waiting for it), its row;
  # its processes' CPU seconds enter this shell's count then, and are left out of the step that is open
  [[ -n $bg_pid && -z $bg_row ]] || return 0
  [[ ${1:-} == wait || -s $bg_sum ]] || return 0
  local wall=0 used=0
  wait "$bg_pid" || bg_status=$?
  read -r wall used _ <"$bg_sum" || true
  bg_row=$(printf '%-20s %8.0f %10.0f %8s %8s  %s' "(sanitizer tree)" "$wall" "$used" "" "" "in the background from the test build on")
  bg_cpu_pending=$used
}
step() {
  end_step
  current=$1; t0=$(date +%s.%N); cpu_now; c0=$cpu; l0=$(load1)
  printf '\n==== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"
}
report() {
  local rc=$?
  if [[ -n $bg_pid && -z $bg_row && ! -s $bg_sum ]]; then
    kill -- "-$bg_pid" 2>/dev/null || true
    bg_row=$(printf '%-20s %8.0f %10s %8s %8s  %s' "(sanitizer tree)" "$(minus "$(date +%s.%N)" "$bg_t0")" "-" "" "" "stopped unfinished")
  fi
  end_step "$( ((rc == 0)) || echo failed)"
  local hits misses
  read -r hits misses < <(ccache_counts || echo "0 0")
  printf '\n==== cost of this run: %s cores (%s online), %s\n' "$(nproc)" "$(nproc --all)" \
    "$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  printf '%-20s %8s %10s %8s %8s\n' step "wall s" "CPU s" "load <" "load >"
  printf '%s\n' "${costs[@]}"
  [[ -z ${bg_row:-} ]] || printf '%s\n' "$bg_row"
  cpu_now
  printf '%-20s %8.0f %10.0f\n' total "$(minus "$(date +%s.%N)" "$run_start")" "$cpu"
  printf 'ccache during the run: %s hits, %s misses\n' "$((hits - hits0))" "$((misses - misses0))"
  rm -f "$times_file" "$bg_log" "$bg_sum" "$bg_sum.times"
}
trap report EXIT

step "dependencies"
bash scripts/install-deps.sh
step "llama.cpp"
bash scripts/build-llama.sh host >/dev/null
start_background_tree
step "test build"
bash scripts/build.sh
step "user's build"
# It embeds the front end the test build has just built from the same ui/, and links the same llama.cpp.
bash scripts/build-release.sh -DSTILLWEND_UI_DIST="$PWD/ui/dist"
step "tests"
status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
# Skipped tests are listed with their reason, so a check that could not run here is seen.
# A case's reason is the line after GoogleTest's "Skipped"; its name is on the "[  SKIPPED ]" line that
# ends with the case's time (not the closing list, nor the count).
skipped=$(awk '/^\[ RUN      \] / { reason = "" }
               /: Skipped$/ { getline reason }
               /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print "  " $4 ": " (reason == "" ? "(no reason given)" : reason) }
               /^SKIPPED: / { print "  " $0 }' build/Testing/Temporary/LastTest.log 2>/dev/null | sort -u)
[[ -z $skipped ]] || printf 'SKIPPED TESTS (they did not check anything here):\n%s\n' "$skipped"
[[ $status -eq 0 ]] || exit 1
# ---- package: the .deb of the user's build, linted and installed into a temporary root ----
if [[ -f scripts/check-package.sh ]]; then
  step "package"
  bash scripts/check-package.sh build-release
fi
# ---- end of package step ----
step "sanitizers"
# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer, once the background
# build of their tree has ended (its own row below tells what it cost).
collect_background wait
if ((bg_status)); then cat "$bg_log"; echo "building the sanitizer tree failed"; exit 1; fi
bash scripts/sanitize.sh
step "hostile documents"
# Every document fixture, bombs included, through the real window (scripts/hostile-documents.sh
# <rounds> for longer runs).
# The 25 MiB text file and the one a byte over are in it (about 2 s a round since byte arguments
# travel beside the command messages).
bash scripts/hostile-documents.sh "${HOSTILE_ROUNDS:-1}"
step "fuzz"
# Every fuzz target for a short bounded run (scripts/fuzz.sh <seconds> for longer runs).
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
step "crash safety"
# SIGKILL during settings, catalog cache and download writes (scripts/crash-safety.sh <trials> for more).
bash scripts/crash-safety.sh "${CRASH_TRIALS:-30}"
