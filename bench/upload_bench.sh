#!/usr/bin/env bash
# A large license upload through `kivo-sandbox serve` over HTTPS: throughput,
# the peak memory of the serving process before and after (VmHWM), and what
# it wrote meanwhile (/proc/PID/io: wchar, the bytes handed to write calls,
# sockets included; write_bytes, the bytes sent towards the disk, less
# cancelled_write_bytes, those of files dropped before they were written
# back). An upload written once costs about its own size.
#
#   bench/upload_bench.sh [build dir] [size in MiB]     (defaults: build-ep, 8)
#
# Uploads above 8 MiB are refused with 413; a larger size measures the refusal.
#
# The build dir must hold kivo-sandbox and the stand-in (ninja kivo-sandbox
# standin-rlm standin-rlmutil). Its sandbox folder is laid out anew. The
# stand-in's reread is replaced by a fixed answer so that the figures are
# kivo's own, not the stand-in reading a 1 GiB "license".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-ep}
mib=${2:-8}
source bench/lib.sh
bench_setup "$build" rlm
bench_cleanup_more() { rm -rf "$sandbox/usr/brivex/licenses"/*.lic; }

rm -rf "$sandbox"
mkdir -p "$sandbox/usr/brivex/bin" "$sandbox/usr/brivex/licenses" "$work/tls" "$work/tmp"
cp "$build/standin/rlm" "$build/standin/rlmutil" "$sandbox/usr/brivex/bin/"
printf 'output=reread skipped\n' >"$sandbox/usr/brivex/bin/rlmutil.rlmreread.fault"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/tls/kivo.key" -out "$work/tls/kivo.crt" 2>/dev/null

port=$((20000 + RANDOM % 20000))
TMPDIR=$work/tmp KIVO_TLS_DIR=$work/tls "$kivo" serve --no-password --bind 127.0.0.1 \
  --port "$port" >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -ks -o /dev/null "https://127.0.0.1:$port/" && break
  sleep 0.05
done

hwm() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
idle=$(hwm)
io() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/io"; }

# Text with a license line, as an upload must be to be stored.
# (A process substitution: the endless writer's SIGPIPE is no failure here.)
head -c "$((mib * 1048576))" \
  <(printf 'LICENSE bench v203001.01 count 1\n'; yes '# padding of the benchmark upload') \
  >"$work/upload.lic"
wchar0=$(io wchar) wbytes0=$(io write_bytes) cancelled0=$(io cancelled_write_bytes)
read -r code secs < <(curl -ks -o "$work/answer" -w '%{http_code} %{time_total}\n' \
  -F "file=@$work/upload.lic" "https://127.0.0.1:$port/api/licenses")
after=$(hwm)
# The reread has been answered; writes to the disk are counted when the
# pages are dirtied, so nothing waits for the write-back.
wchar=$(($(io wchar) - wchar0))
wbytes=$(($(io write_bytes) - wbytes0))
cancelled=$(($(io cancelled_write_bytes) - cancelled0))

stored=$(find "$sandbox/usr/brivex/licenses" -name '*.lic' -printf '%s\n')
left=$(find "$work/tmp" -type f | wc -l)
echo "answer:          HTTP $code, $(head -c 200 "$work/answer" | tr '\n' '|')"
echo "stored bytes:    $stored (sent $((mib * 1048576)))"
echo "temporary files: $left left"
awk -v s="$secs" -v m="$mib" 'BEGIN { printf "upload:          %d MiB in %.2f s = %.1f MiB/s\n", m, s, m / s }'
mibs() { awk -v b="$1" -v m="$mib" 'BEGIN { printf "%.1f MiB (%.2f x the upload)", b / 1048576, b / (m * 1048576) }'; }
echo "written (wchar): $(mibs "$wchar")"
echo "to disk:         $(mibs "$wbytes"), of which cancelled $(mibs "$cancelled")"
echo "VmHWM idle:      $idle kB"
echo "VmHWM after:     $after kB (+$(((after - idle) / 1024)) MiB)"
