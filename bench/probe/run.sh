#!/usr/bin/env bash
# Holds idle and slowloris connections against `kivo serve` and then against
# nginx (2 workers, default time-outs, the same certificate) in the same run
# and prints what each server paid for them (bench/probe/hold.py). The held
# connections come from many 127.0.0.x addresses, each within the share one
# client may hold; the fresh requests from 127.0.0.1.
#
#   bench/probe/run.sh [build-dir]                     (default: build)
#   IDLE=10000 SLOW=0 HOLD=30 bench/probe/run.sh       (the 10,000 idle run)
#   SETTLE=60                 seconds after the load at which memory is read again
#
# Needs nginx, openssl and curl (KIVO_BENCH_DEPS=1 scripts/install-deps.sh)
# and a built kivo-sandbox with its stand-in license server. Loopback only.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
idle=${IDLE:-2000} slow=${SLOW:-500} hold=${HOLD:-70} settle=${SETTLE:-60}
servers=${SERVERS:-"kivo nginx"}

source "$root/bench/lib.sh"  # free_port, side_by_side_setup
side_by_side_setup nginx openssl curl python3
mkdir -p "$work/html/api"

echo "load before: $(uptime)"
for server in $servers; do
  port=$(free_port)
  if [[ $server == kivo ]]; then
    KIVO_TLS_DIR=$work/tls "$build/kivo-sandbox" serve --no-password --bind 127.0.0.1 \
      --port "$port" >"$work/kivo.out" 2>&1 &
    kivo_pid=$! pid=$kivo_pid
    for _ in $(seq 100); do curl -skf "https://127.0.0.1:$port/" -o /dev/null && break; sleep 0.1; done
    curl -sk "https://127.0.0.1:$port/api/status" -o "$work/html/api/status"
  else
    chmod 755 "$work"; chmod -R a+rX "$work/html"
    cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes 2;
worker_rlimit_nofile 40000;
pid $work/nginx.pid;
error_log $work/nginx-error.log crit;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp; proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp; uwsgi_temp_path $work/nginx-tmp; scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/tls/kivo.crt;
    ssl_certificate_key $work/tls/kivo.key;
    root $work/html;
    location = /api/status { default_type application/json; }
  }
}
NGINX
    nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
    nginx_pid=$! pid=$nginx_pid
    for _ in $(seq 100); do curl -skf "https://127.0.0.1:$port/api/status" -o /dev/null && break; sleep 0.1; done
  fi
  sleep 1
  python3 "$root/bench/probe/hold.py" --port "$port" --pid "$pid" --idle "$idle" --slow "$slow" \
    --hold "$hold" --settle "$settle" --label "$server"
  echo
  if [[ $server == kivo ]]; then kill "$kivo_pid"; wait "$kivo_pid" 2>/dev/null || true; kivo_pid=; fi
  if [[ $server == nginx ]]; then kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=; fi
done
echo "load after: $(uptime)"
