#!/usr/bin/env bash
# Clients that try to hold what the administrator needs, one attack at a
# time against `kivo-sandbox serve` over HTTPS (attackers on 127.0.0.2 and
# up, the administrator on 127.0.0.1): dripped login bodies, logins that wait
# for 100 Continue, a refused request whose body drips, 1,000 connections
# guessing a password one login at a time (each refusal held), two addresses
# filling the connection budget under `ulimit -n 1024`, a client sending a
# 33 MiB upload whole before it reads, and seventeen addresses filling the
# whole budget (`ulimit -n 16384`: 14,336 places, 896 each) with chunked
# login bodies that drip a byte every 5 s (50 s in the flood this stands
# for; shortened so the attack runs in its time; the memory bound of
# unknown clients closes their oldest connections long before the budget is
# reached, and each comes back a second later with a new handshake). During
# each attack the administrator logs in, reads the status and the page a few
# times; the script prints for each the slowest of each (for the slowest
# login also when it was connected and when its TLS handshake was done), the
# codes, the server's threads, resident memory (at the end, and its peak),
# open descriptors, the machine's load average, the database's size and the
# activity trail's rows after the attack, and what the attacker saw.
#
#   bench/attacks/run.sh [build dir] [seconds per attack] [attack...]   (build, 20, all)
#
# Then what outsiders make the service keep: logouts without a session from
# four addresses, guesses through 60 device cookies made before a password
# change, the stand-in reporting new 64 KiB host names; after each attack the
# journal's size too.
#
# An attack is named by its kind (drip, expect, ..., drip-budget; "none" for
# the round without one). The build folder may be anywhere; KIVO_BENCH_PORT
# picks the server's port. Each attacking script opens at most 64
# connections at a time, and the attackers share the server's machine. They
# run at nice 19 (ATTACK_NICE) so that they stand for other machines: their
# own TLS and Python work would otherwise take the cores the server needs,
# and the figures would measure the attackers' machine, not the server;
# ATTACK_NICE=0 shows what a shared machine gives.
#
# Adding an attack: a kind in attack.py, and one run_attack line below
# (label, kind, the server's descriptor limit, the attacking addresses).

set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
secs=${2:-20}
only=("${@:3}")
source bench/lib.sh
bench_setup "$build" rlm

password=attack-bench-password
rm -rf "$sandbox"
mkdir -p "$sandbox/usr/brivex/bin" "$sandbox/usr/brivex/licenses" "$work/tls"
cp "$build/standin/rlm" "$build/standin/rlmutil" "$sandbox/usr/brivex/bin/"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/tls/kivo.key" -out "$work/tls/kivo.crt" 2>/dev/null
attacker=$PWD/bench/attacks/attack.py
port=${KIVO_BENCH_PORT:-${ATTACK_PORT:-$((20000 + RANDOM % 20000))}}

start_server() { # the descriptor limit for the server's process
  (ulimit -n "$1" && exec env KIVO_INITIAL_PASSWORD=$password KIVO_TLS_DIR=$work/tls \
    "$kivo" serve --bind 127.0.0.1 --port "$port" ${SERVE_ARGS:-}) >"$work/serve.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    curl -ks -o /dev/null "https://127.0.0.1:$port/" && return
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}
stop_server() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

# The administrator's round: "<login s> <status s> <page s> <codes> <login's
# connect s> <login's TLS handshake done s>": where a slow login waited (the
# listen backlog, the handshake, the answer).
admin_round() {
  local jar=$work/jar
  rm -f "$jar"
  local login status page
  login=$(curl -ks -o /dev/null -w '%{time_total} %{http_code} %{time_connect} %{time_appconnect}' \
    --max-time 60 --interface 127.0.0.1 -c "$jar" -H 'Content-Type: application/json' \
    -d "{\"password\":\"$password\"}" "https://127.0.0.1:$port/auth/login" || echo "60 000 60 60")
  local -a l
  read -ra l <<<"$login"
  status=$(curl -ks -o /dev/null -w '%{time_total} %{http_code}' --max-time 60 \
    --interface 127.0.0.1 -b "$jar" "https://127.0.0.1:$port/api/status" || echo "60 000")
  page=$(curl -ks -o /dev/null -w '%{time_total} %{http_code}' --max-time 60 \
    --interface 127.0.0.1 "https://127.0.0.1:$port/" || echo "60 000")
  echo "${l[0]} ${status% *} ${page% *} ${l[1]}/${status#* }/${page#* } ${l[2]} ${l[3]}"
}

server_figures() {
  local fds
  fds=$(find "/proc/$pid/fd" -mindepth 1 2>/dev/null | wc -l)
  awk -v fds="$fds" '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} /^VmHWM:/ {h=$2}
    END {printf "threads %d, RSS %.1f MiB (peak %.1f), %d descriptors", t, r/1024, h/1024, fds}' \
    "/proc/$pid/status"
  # The attackers share the machine: its load tells how much of it the
  # server had.
  printf ', load %s' "$(cut -d' ' -f1 /proc/loadavg)"
}

# What the service keeps: "database <KiB> KiB, trail <rows> rows, journal <KiB> KiB".
kept_figures() {
  local db=$sandbox/var/lib/kivo/kivo.db size=0 f
  for f in "$db" "$db-wal"; do [[ -f $f ]] && size=$((size + $(stat -c %s "$f"))); done
  printf 'database %d KiB, trail %s rows, journal %d KiB' $((size / 1024)) \
    "$(sqlite3 "file:$db?mode=ro" 'SELECT COUNT(*) FROM activity' 2>/dev/null || echo '?')" \
    $(($(stat -c %s "$work/serve.log") / 1024))
}

wanted() { # attack kind
  [[ ${#only[@]} == 0 ]] && return 0
  local k
  for k in "${only[@]}"; do [[ $k == "$1" ]] && return 0; done
  return 1
}

run_attack() { # label, attack kind, descriptor limit, sources...
  local label=$1 kind=$2 limit=$3
  shift 3
  wanted "$kind" || return 0
  start_server "$limit"
  local kept_before
  kept_before=$(kept_figures)
  local sources=("$@") attackers=()
  local i=0
  for s in "${sources[@]}"; do
    i=$((i + 1))
    rm -f "$work/ready.$i"
    (ulimit -n 4096 2>/dev/null || true
      ATTACK_READY=$work/ready.$i ATTACK_PASSWORD=$password ATTACK_SANDBOX=$sandbox \
        exec nice -n "${ATTACK_NICE:-19}" python3 "$attacker" "$kind" "$port" "$((secs + 900))" "$s") \
      2>>"$work/attack.log" &
    attackers+=($!)
  done
  # The attack is in place once every attacker has opened its connections
  # (thousands of TLS handshakes take the attacking scripts a while).
  for _ in $(seq 6000); do
    local all=1
    for j in $(seq "$i"); do [[ -e $work/ready.$j ]] || all=0; done
    [[ $all == 1 ]] && break
    sleep 0.1
  done
  sleep 2
  : >"$work/rounds"
  local figures="" rounds=$((secs / 4 > 5 ? secs / 4 : 5))
  for _ in $(seq "$rounds"); do
    admin_round >>"$work/rounds"
    figures=$(server_figures)
    sleep 1
  done
  for a in "${attackers[@]}"; do kill -TERM "$a" 2>/dev/null || true; wait "$a" || true; done
  local kept
  kept=$(kept_figures)
  awk -v l="$label" -v f="$figures" -v k="$kept" '{
      if ($1 >= m[1]) { lc = $5; lt = $6 }
      for (i = 1; i <= 3; i++) if ($i > m[i]) m[i] = $i
      codes[$4]++
    } END {
      c = ""; for (k2 in codes) c = c k2 "x" codes[k2] " "
      printf "%-22s login max %.3f s (connected at %.3f s, TLS done at %.3f s), status max %.3f s, page max %.3f s (%s)\n", l, m[1], lc, lt, m[2], m[3], c
      printf "%-22s %s; %s\n", "", f, k }' "$work/rounds"
  echo "    kept: before $kept_before"
  sed 's/^/    attacker: /' "$work/attack.log"
  : >"$work/attack.log"
  stop_server
}

if wanted none; then
  start_server 4096
  admin_round >"$work/rounds"
  echo "no attack:             $(cat "$work/rounds") ($(server_figures); $(kept_figures))"
  stop_server
fi

run_attack "drip (80 conns)" drip 4096 127.0.0.2
run_attack "expect (80 conns)" expect 4096 127.0.0.2
run_attack "refused drip (80)" refused-drip 4096 127.0.0.2
run_attack "held refusals (1000)" held 4096 127.0.0.2
run_attack "budget, ulimit 1024" budget 1024 127.0.0.2 127.0.0.3
run_attack "naive 33 MiB upload" naive 4096 127.0.0.2
run_attack "logouts (4x8 conns)" logout 4096 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5
run_attack "stale device cookies" stale-devices 4096 127.0.0.2
SERVE_ARGS="--sample-interval 1" run_attack "64 KiB host names" hosts 4096 127.0.0.2
run_attack "dripping to the budget" drip-budget 16384 127.0.0.{2..18}
