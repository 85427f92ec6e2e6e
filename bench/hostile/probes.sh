#!/usr/bin/env bash
# Runs the attacker's probes of single calls, pieces, chunks and packages, each as its own process
# under /usr/bin/time -v: the sentence it got, the wall time and the peak memory (max RSS).
# Usage: bench/hostile/probes.sh [build dir, default build] [probe name filter]
# To compare with an earlier build, run the same script against that build's hostile_probe.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
filter=${2:-}
probe="$build/bench/hostile/hostile_probe"
packages=$(mktemp -d)
trap 'rm -rf "$packages"' EXIT
python3 bench/hostile/make_packages.py "$packages"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run() {
  local name=$1
  shift
  [[ -n "$filter" && "$name" != *"$filter"* ]] && return 0
  local out
  out=$( { /usr/bin/time -v "$probe" "$@" 2> >(grep -E 'Elapsed|Maximum resident' >&2) ; } 2>&1 | tr '\n' ' ')
  echo "$name: $out" | sed -E 's/\t/ /g; s/ +/ /g'
}
run "printf x48" sql 48
run "format x400" format 400
run "guard chunk" guard
run "package deep path" package "$packages/deep.tar.gz"
run "package skipped bytes" package "$packages/skipped.tar.gz"
run "package global headers" package "$packages/globals.tar.gz"
run "package long link targets" package "$packages/links.tar.gz"
run "lock file removed" lock
run "keyring unlocks" unlock
