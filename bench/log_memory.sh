#!/usr/bin/env bash
# The memory of `kivo-sandbox serve` while its license server prints a lot
# and slow clients read the output log: peak resident size (VmHWM) of the
# serving process.
#
#   bench/log_memory.sh [build dir] [MiB printed] [readers]   (defaults: build, 64, 8)
#
# The build dir must hold kivo-sandbox and the stand-in; its sandbox folder is
# laid out anew, with a license server that prints the given amount and then
# waits. Every reader is a curl at 64 KiB/s, ended after 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-64}
readers=${3:-8}
source bench/lib.sh
bench_setup "$build" rlmutil

rm -rf "$sandbox"
mkdir -p "$sandbox/usr/brivex/bin" "$sandbox/usr/brivex/licenses" "$work/tls"
cp "$build/standin/rlmutil" "$sandbox/usr/brivex/bin/"
cat >"$sandbox/usr/brivex/bin/rlm" <<SCRIPT
#!/bin/sh
head -c $((mib << 20)) /dev/zero | tr '\\0' 'x' | fold -w 99
exec sleep 600
SCRIPT
chmod +x "$sandbox/usr/brivex/bin/rlm"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/tls/kivo.key" -out "$work/tls/kivo.crt" 2>/dev/null

port=$((20000 + RANDOM % 20000))
KIVO_TLS_DIR=$work/tls "$kivo" serve --no-password --bind 127.0.0.1 --port "$port" \
  >/dev/null 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -ks -o /dev/null "https://127.0.0.1:$port/" && break
  sleep 0.05
done
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
# Until the printing is over: the log stops growing.
last=-1
for _ in $(seq 120); do
  size=$(curl -ks "https://127.0.0.1:$port/api/log" | wc -c)
  [[ $size == "$last" ]] && break
  last=$size
  sleep 1
done
echo "log served:         $last bytes after $mib MiB printed"
echo "peak RSS, printing: $(hwm) kB"
for i in $(seq "$readers"); do
  timeout 20 curl -ks --limit-rate 64k -o /dev/null "https://127.0.0.1:$port/api/log" &
done
wait $(jobs -p | grep -v "^$pid\$") 2>/dev/null || true
echo "peak RSS, $readers slow readers: $(hwm) kB"
