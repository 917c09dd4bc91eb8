#!/usr/bin/env bash
# Password guessing against `kivo-sandbox serve` over HTTPS, in three floods,
# while the administrator's browser (one that signed in before, so it holds
# a device cookie) signs in from 127.0.0.1 once a second:
#
#   spread    many addresses (127.0.0.2 - 127.0.0.200), each staying inside
#             its free failures: 4 wrong guesses per address, 40 at a time
#   rotation  one wrong guess per address, rotating through 8192 addresses
#             (127.1.0.0 - 127.1.31.255), 16 clients at a time
#   one       one address (127.0.0.2) with 60 kept-alive connections
#             sending wrong guesses one after another
#
# For each flood it prints the known browser's login time (the whole
# exchange with a fresh TLS connection, and the answer alone) and its
# refusals, and the unknown clients' guesses per second that got a real
# password check (answered 401), next to every answer they got.
#
#   bench/login_flood.sh [build dir] [seconds per flood] [floods...]
#   (defaults: build, 30, spread rotation one)
#
# The build dir must hold kivo-sandbox and the stand-in. Its sandbox folder is
# laid out anew. Every flooding process ends with its flood (timeout).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-30}
shift $(($# < 2 ? $# : 2))
floods=("$@")
[[ ${#floods[@]} -gt 0 ]] || floods=(spread rotation one)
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

# One correct login from 127.0.0.1 as the browser that signed in before
# (the jar holds its device cookie): "<seconds> <status> <answer seconds>",
# the whole exchange (a fresh TLS connection, as a browser's first request
# after a while) and the time from the request sent to its answer.
login() {
  curl -ks -o /dev/null -w '%{time_total} %{http_code} %{time_starttransfer} %{time_pretransfer}\n' \
    --interface 127.0.0.1 "$@" \
    -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" "$url" |
    awk '{printf "%s %s %.6f\n", $1, $2, $3 - $4}'
}
summary() { # label, file of "<seconds> <status> <answer seconds>" lines
  local answer
  answer=$(sort -n -k3 "$2" | awk '{a[NR]=$3} END {
    printf "answer alone: median %.3f s, max %.3f s", a[int((NR+1)/2)], a[NR] }')
  sort -n "$2" | awk -v l="$1" -v answer="$answer" '{t[NR]=$1; s[$2]++} END {
    codes=""; refused=0; for (c in s) { codes=codes c "x" s[c] " "; if (c != 200) refused+=s[c] }
    printf "%-34s n=%d median %.3f s, max %.3f s (%s), refused %d (%s)\n",
      l, NR, t[int((NR+1)/2)], t[NR], answer, refused, codes }'
}
# A wrong guess from an address; curl's URL (a range sends several on one
# connection) and the file its statuses go to, one per process: curl writes
# them unbuffered, byte by byte, so two processes must not share a file.
guess() { # address, URL, status file
  curl -ks -o /dev/null -w '%{stderr}%{http_code}\n' --interface "$1" \
    -H 'Content-Type: application/json' -d '{"password":"wrong-guess"}' "$2" 2>>"$3"
}

# The administrator's browser signs in once, keeping its cookies.
login -c "$work/jar" >/dev/null
: >"$work/before"
for _ in $(seq 10); do login -b "$work/jar" -c "$work/jar" >>"$work/before"; done
summary "known browser, idle:" "$work/before"

# Statuses go to standard error, which is not buffered, so none is lost
# when timeout ends a process.
spread() {
  local a=2 i
  while :; do
    for i in $(seq 40); do
      guess "127.0.0.$a" "$url?[1-4]" "$work/flood.$i" &
      a=$((a >= 200 ? 2 : a + 1))
    done
    wait
  done
}
rotation_client() { # index
  local n=$1
  while :; do
    guess "127.1.$(((n % 8192) / 256)).$((n % 256))" "$url" "$work/flood.$1"
    n=$((n + 16))
  done
}
rotation() {
  local i
  for i in $(seq 0 15); do rotation_client "$i" & done
  wait
}
one() {
  local i
  for i in $(seq 60); do guess 127.0.0.2 "$url?[1-1000000]" "$work/flood.$i" & done
  wait
}

for flood in "${floods[@]}"; do
  declare -F "$flood" >/dev/null || { echo "no flood $flood" >&2; exit 1; }
  export -f guess spread rotation_client rotation one
  export url work
  rm -f "$work"/flood.*
  # The guessing clients run at the lowest priority: an attacker's
  # processor time is the attacker's own, not the appliance's, and here both
  # share one machine.
  timeout "$secs" nice -n 19 bash -c "$flood" &
  flooder=$!
  sleep 2
  : >"$work/during"
  end=$((SECONDS + secs - 4))
  while ((SECONDS < end)); do
    login -b "$work/jar" -c "$work/jar" >>"$work/during"
    sleep 1
  done
  wait "$flooder" 2>/dev/null || true
  summary "known browser, $flood flood:" "$work/during"
  cat "$work"/flood.* | sort | uniq -c | awk -v f="$flood" -v s="$secs" '
    {line=line $2 "x" $1 " "; if ($2 == 401) checked=$1} END {
    printf "  %s flood, %d s: %.2f checked guesses/s (%s)\n", f, s, checked / s, line }'
  # The next flood starts from a quiet server: waits of this one run out.
  sleep 2
done
