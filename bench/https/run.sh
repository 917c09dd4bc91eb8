#!/usr/bin/env bash
# HTTPS throughput and tail latency of `kivo serve` next to nginx serving
# the same bytes with the same certificate: wrk over kept-alive TLS
# connections for the status JSON, the page and a static asset, at 1, 16 and
# 64 connections. Prints requests per second and p99 latency for both and
# their ratios (kivo / nginx), and kivo's resident memory when idle. With
# BEFORE, another build of kivo is measured in turn with the two, and the
# ratios of this build to it are printed too.
#
#   bench/https/run.sh [build-dir]        (default: build)
#   DURATION=10s CONNECTIONS="1 16 64 256" PATHS="/ asset" bench/https/run.sh build-web
#   ROUNDS=5 bench/https/run.sh     (medians of 5 rounds, kivo and nginx alternating)
#   THINK=1 bench/https/run.sh      (each connection waits 1 ms after each answer)
#   BEFORE=../old/build ROUNDS=3 bench/https/run.sh   (another build of kivo too,
#                                   taken in turn with the two others: before and after)
#
# Without THINK each connection asks again as soon as it has its answer.
# wrk (4.1) then corrects its latencies for the requests a stall held back:
# every answer slower than the mean interval between a connection's requests
# (the run's length over its requests per connection) adds made-up samples
# one interval apart, so the same stall weighs more for the server that
# answers more requests, and the mean it prints can exceed what the
# connections and the rate allow (16 connections at 47,600/s: 0.34 ms at
# most, printed 1.32 ms). On a machine where wrk and the server share a few
# cores those stalls are mostly the scheduler's. With a think time both
# servers get the same offered load (as long as each keeps up: compare the
# requests per second), the interval is the same for both, and the p99
# compares how they serve that load.
#
# Needs wrk, nginx and openssl (the project's install script provides them)
# and a built kivo-sandbox with its stand-in license server.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
duration=${DURATION:-5s}
connections=${CONNECTIONS:-"1 16 64"}
paths=${PATHS:-"/api/status / asset"}
rounds=${ROUNDS:-1}  # "asset": the page's first script or style sheet
think=${THINK:-}     # milliseconds each connection waits after an answer
[[ -z $think || $think =~ ^[0-9]+$ ]] || { echo "THINK is whole milliseconds" >&2; exit 1; }
before=${BEFORE:+$(cd "$BEFORE" && pwd)}  # another build of kivo, measured in turn

source "$root/bench/lib.sh"  # free_port, side_by_side_setup, lay_out_sandbox
[[ -z $before ]] || check_sandbox_build "$before"
# One certificate for both servers, and the sandbox appliance.
side_by_side_setup wrk nginx openssl curl

# Starts the kivo of build folder $1 with the stand-in license server
# stopped, so that the status answer is fixed and equal to the file nginx
# serves; sets started_pid and started_url.
start_kivo() {
  local port
  port=$(free_port)
  KIVO_TLS_DIR=$work/tls "$1/kivo-sandbox" serve --no-password --bind 127.0.0.1 \
    --port "$port" >>"$work/kivo.out" 2>&1 &
  started_pid=$!
  started_url=https://127.0.0.1:$port
  for _ in $(seq 100); do curl -skf "$started_url/" -o /dev/null && break; sleep 0.1; done
  curl -sk -X POST "$started_url/api/shutdown" -o /dev/null
  for _ in $(seq 50); do
    curl -sk "$started_url/api/status" | grep -q '"port":0,' && break
    sleep 0.1
  done
}
# The other build's server ends first, then what side_by_side_setup made.
end_before() {
  set +e
  [[ -n $before_pid ]] && kill "$before_pid" 2>/dev/null && wait "$before_pid" 2>/dev/null
  side_by_side_cleanup
}
start_kivo "$build"
kivo_pid=$started_pid kivo=$started_url
before_pid='' old=''
trap end_before EXIT
if [[ -n $before ]]; then
  lay_out_sandbox "$before"
  start_kivo "$before"
  before_pid=$started_pid old=$started_url
fi
curl -skf "$kivo/api/status" -o "$work/html/status.json"
curl -skf "$kivo/" -o "$work/html/index.html"
# The entry script (the views' own chunks are listed too, for preloading).
asset=$(grep -o '/assets/index-[^"]*\.js' "$work/html/index.html" | head -n1 || true)
[[ -n $asset ]] || asset=/favicon.ico
mkdir -p "$work/html$(dirname "$asset")"
curl -skf "$kivo$asset" -o "$work/html$asset"

# nginx workers run as an unprivileged user: they must reach the files.
chmod 755 "$work"
chmod -R a+rX "$work/html"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/html html; text/css css; text/javascript js; application/json json;
          image/x-icon ico; image/svg+xml svg; font/woff2 woff2; }
  client_body_temp_path $work/nginx-tmp; proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp; uwsgi_temp_path $work/nginx-tmp; scgi_temp_path $work/nginx-tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/tls/kivo.crt;
    ssl_certificate_key $work/tls/kivo.key;
    root $work/html;
    location = /api/status { default_type application/json; try_files /status.json =404; }
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!
nginx=https://127.0.0.1:$nginx_port
for _ in $(seq 100); do curl -skf "$nginx/" -o /dev/null && break; sleep 0.1; done

for path in /api/status / "$asset"; do
  for other in "$nginx" ${old:+"$old"}; do
    cmp -s <(curl -sk "$kivo$path") <(curl -sk "$other$path") ||
      { echo "$kivo and $other answer $path differently" >&2; curl -ski "$kivo$path" "$other$path" >&2; exit 1; }
  done
done

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$kivo_pid/status"; }
echo "kivo idle RSS after start: $(rss)"

# wrk's "Requests/sec" and its 99th percentile in microseconds.
wrk_script=()
if [[ -n $think ]]; then
  echo "function delay() return $think end" >"$work/think.lua"
  wrk_script=(-s "$work/think.lua")
fi
measure() {
  local url=$1 conns=$2 out
  out=$(wrk -t "$(( conns < 2 ? 1 : 2 ))" -c "$conns" -d "$duration" --latency "${wrk_script[@]}" "$url")
  awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = v * (unit == "s" ? 1e6 : unit == "ms" ? 1e3 : 1)
    }
    END { printf "%.0f %.0f\n", rps, p99 }' <<<"$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }
printf '\n%-26s %5s | %9s %9s %6s | %9s %9s %6s' path conns "kivo rps" "nginx rps" ratio \
  "kivo p99" "nginx p99" ratio
[[ -z $old ]] || printf ' | %10s %6s %10s %6s' "before rps" ratio "before p99" ratio
echo
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for path in ${paths//asset/$asset}; do
  for c in $connections; do
    kr=() kp=() nr=() np=() br=() bp=()
    for _ in $(seq "$rounds"); do
      read -r a b < <(measure "$kivo$path" "$c"); kr+=("$a"); kp+=("$b")
      if [[ -n $old ]]; then read -r a b < <(measure "$old$path" "$c"); br+=("$a"); bp+=("$b"); fi
      read -r a b < <(measure "$nginx$path" "$c"); nr+=("$a"); np+=("$b")
    done
    krps=$(printf '%s\n' "${kr[@]}" | median) kp99=$(printf '%s\n' "${kp[@]}" | median)
    nrps=$(printf '%s\n' "${nr[@]}" | median) np99=$(printf '%s\n' "${np[@]}" | median)
    printf '%-26s %5s | %9s %9s %6s | %7sus %7sus %6s' "$path" "$c" "$krps" "$nrps" \
      "$(ratio "$krps" "$nrps")" "$kp99" "$np99" "$(ratio "$kp99" "$np99")"
    if [[ -n $old ]]; then
      # The ratios say how this build does against the one before.
      brps=$(printf '%s\n' "${br[@]}" | median) bp99=$(printf '%s\n' "${bp[@]}" | median)
      printf ' | %10s %6s %8sus %6s' "$brps" "$(ratio "$krps" "$brps")" "$bp99" "$(ratio "$kp99" "$bp99")"
    fi
    echo
  done
done
sleep 1
echo
echo "kivo idle RSS after the runs: $(rss)"
