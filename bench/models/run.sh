#!/usr/bin/env bash
# SHA-256 of a 2 GiB file against `openssl dgst -sha256`, and a verified 1 GiB download from the
# loopback HTTPS release host against `curl` on the same URL. Prints each ratio (reference time / ours).
# SWEEP=0 skips the read-size sweep; ONLY=sha256 stops after hashing.
# Usage: bench/models/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bench=$build/bench/models/models_bench
work=$(mktemp -d)
trap '[ -n "${server:-}" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
host=releases.stillwend.app

secs() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# SHA-256: `openssl dgst` and ours by turns over the same cached file, five rounds; the ratio of the
# medians. Then a sweep of read sizes (with and without sequential advice), each next to openssl.
head -c $((2 << 30)) /dev/urandom > "$work/hash.bin"
cat "$work/hash.bin" > /dev/null   # warm the page cache for every run
: > "$work/ref" ; : > "$work/ours"
for round in 1 2 3 4 5; do
  secs openssl dgst -sha256 "$work/hash.bin" >> "$work/ref"
  "$bench" sha256 "$work/hash.bin" 2>/dev/null >> "$work/ours"
done
ref=$(median < "$work/ref"); ours=$(median < "$work/ours")
echo "sha256 2GiB, read size $("$bench" read-bytes) B, median of 5 alternating rounds: openssl ${ref}s, ours ${ours}s," \
  "ratio $(echo "scale=3; $ref / $ours" | bc) (target >= 0.97); load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${SWEEP:-1}" = 1 ]; then
  for size in 16384 65536 131072 262144 1048576 8388608; do
    for advice in sequential none; do
      r=$(secs openssl dgst -sha256 "$work/hash.bin")
      o=$(secs "$bench" sha256-read "$work/hash.bin" "$size" "$advice")
      echo "  read $size B, $advice advice: openssl ${r}s, loop ${o}s, ratio $(echo "scale=3; $r / $o" | bc)"
    done
  done
fi
rm -f "$work/hash.bin"
[ "${ONLY:-}" = sha256 ] && exit 0

mkdir -p "$work/www/mirror" "$work/dl"
head -c $((1 << 30)) /dev/urandom > "$work/www/big.gguf"
digest=$(openssl dgst -sha256 -r "$work/www/big.gguf" | cut -d' ' -f1)
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
echo "subjectAltName=DNS:$host" > "$work/san.ext"
openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/san.ext" -out "$work/srv.pem" 2>/dev/null
python3 "$here/../../tests/servers/release_host.py" --root "$work/www" --cert "$work/srv.pem" --key "$work/srv.key" \
  --log "$work/requests.log" > "$work/port" &
server=$!
while ! grep -q PORT "$work/port" 2>/dev/null; do sleep 0.1; done
port=$(cut -d' ' -f2 "$work/port")
url="https://$host/stillwend/models/big.gguf"
ref=$(secs sh -c "curl -sS --cacert '$work/ca.pem' --connect-to $host:443:127.0.0.1:$port -o '$work/curl.out' '$url' && openssl dgst -sha256 '$work/curl.out'")
rm -f "$work/curl.out"
export STILLWEND_TEST_CONNECT_TO="$host=$port" STILLWEND_TEST_CA_FILE="$work/ca.pem"
ours=$("$bench" download "$url" "$work/dl" $((1 << 30)) "$digest")
echo "download 1GiB + verify: curl+openssl ${ref}s, ours ${ours}s, ratio $(echo "scale=3; $ref / $ours" | bc)"
