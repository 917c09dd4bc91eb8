#!/usr/bin/env bash
# Password guessing against `kivo-sandbox serve` over HTTPS: N parallel
# clients sending wrong passwords from 127.0.0.2 for a while, and the time of
# a correct login from 127.0.0.1 before and during each flood.
#
#   bench/login_flood.sh [build dir] [seconds per flood] [clients...]
#   (defaults: build, 30, 20 60)
#
# The build dir must hold kivo-sandbox and the stand-in. Its sandbox folder is
# laid out anew. Each flooding client is one curl process sending requests
# one after another on a kept connection; every process ends with its flood.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-30}
shift $(($# < 2 ? $# : 2))
floods=("$@")
[[ ${#floods[@]} -gt 0 ]] || floods=(20 60)
source bench/lib.sh
bench_setup "$build" rlm

password=flood-bench-password
rm -rf "$sandbox"
mkdir -p "$sandbox/usr/brivex/bin" "$sandbox/usr/brivex/licenses" "$work/tls"
cp "$build/standin/rlm" "$build/standin/rlmutil" "$sandbox/usr/brivex/bin/"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/tls/kivo.key" -out "$work/tls/kivo.crt" 2>/dev/null

port=$((20000 + RANDOM % 20000))
KIVO_INITIAL_PASSWORD=$password KIVO_TLS_DIR=$work/tls "$kivo" serve --bind 127.0.0.1 \
  --port "$port" >"$work/serve.log" 2>&1 &
pid=$!
url=https://127.0.0.1:$port/auth/login
for _ in $(seq 200); do
  curl -ks -o /dev/null "https://127.0.0.1:$port/" && break
  sleep 0.05
done

# One correct login from 127.0.0.1: "<seconds> <status>".
login() {
  curl -ks -o /dev/null -w '%{time_total} %{http_code}\n' --interface 127.0.0.1 \
    -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" "$url"
}
summary() { # label, file of "<seconds> <status>" lines
  sort -n "$2" | awk -v l="$1" '{t[NR]=$1; s[$2]++} END {
    codes=""; for (c in s) codes=codes c "x" s[c] " ";
    printf "%-26s n=%d median %.3f s, max %.3f s (%s)\n", l, NR, t[int((NR+1)/2)], t[NR], codes }'
}

: >"$work/before"
for _ in $(seq 10); do login >>"$work/before"; done
summary "correct login, idle:" "$work/before"

for n in "${floods[@]}"; do
  rm -f "$work"/flood.*
  for i in $(seq "$n"); do
    # A URL range makes one curl send its requests one after another on one
    # connection; timeout ends it with the flood.
    # Statuses go to standard error, which is not buffered, so none is lost
    # when timeout ends the process.
    timeout "$secs" curl -ks -o /dev/null -w '%{stderr}%{http_code}\n' --interface 127.0.0.2 \
      -H 'Content-Type: application/json' -d '{"password":"wrong-guess"}' \
      "$url?[1-1000000]" 2>"$work/flood.$i" &
  done
  sleep 2
  : >"$work/during"
  end=$((SECONDS + secs - 4))
  while ((SECONDS < end)); do
    login >>"$work/during"
    sleep 1
  done
  wait $(jobs -p | grep -v "^$pid\$") 2>/dev/null || true
  summary "correct login, $n flooding:" "$work/during"
  cat "$work"/flood.* | sort | uniq -c | awk -v n="$n" -v s="$secs" '
    {line=line $2 "x" $1 " "; total+=$1} END {
    printf "  %d flooding clients, %d s: %d answers (%.0f/s): %s\n", n, s, total, total / s, line }'
done
