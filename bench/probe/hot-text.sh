#!/usr/bin/env bash
# Regenerates cmake/hot_text.ld, the list of the code a running service
# uses, which the linker puts in one block so that little else of the
# program becomes resident. Run it after a large change to what serving
# touches, or when Debian's OpenSSL, SQLite or PCRE2 change; a stale list
# only costs memory, never correctness.
#
#   bench/probe/hot-text.sh [build-dir]        (default: build)
#
# It links kivo-sandbox once more with a link map, runs it under callgrind
# (valgrind) with the sampler every 5 s, fetches the page, its files and the
# status, rereads, stops and starts the license server, and holds a few idle
# and slowloris connections (hold.py) until the server closes them; every
# input section an instruction ran in is named (bench/probe/hot_text.py).
# Takes a few minutes. Loopback only.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

source "$root/bench/lib.sh"  # free_port, side_by_side_setup
side_by_side_setup valgrind openssl curl python3 ninja

# The same link as the build's, into the work folder, with a map; not
# position-independent, so that the profile's addresses are the map's.
link=$(ninja -C "$build" -t commands kivo-sandbox | tail -n 1)
[[ $link == *" -o kivo-sandbox "* ]] || { echo "unexpected link command: $link" >&2; exit 1; }
(cd "$build" && eval "${link/ -o kivo-sandbox / -o $work/kivo -no-pie -Wl,-Map=$work/kivo.map }")

port=$(free_port)
KIVO_TLS_DIR=$work/tls valgrind --tool=callgrind --dump-instr=yes \
  --callgrind-out-file="$work/profile" "$work/kivo" serve --no-password --bind 127.0.0.1 \
  --port "$port" --sample-interval 5 >"$work/kivo.out" 2>&1 &
kivo_pid=$!
for _ in $(seq 300); do curl -skf "https://127.0.0.1:$port/" -o /dev/null && break; sleep 0.2; done
# The page with the files it names, as a browser asks for them and as a
# client that takes no compressed form does.
page=$(curl -sk "https://127.0.0.1:$port/")
for path in / /api/status /api/server /api/status \
  $(grep -o '/assets/[^"]*' <<<"$page" | sort -u); do
  curl -sk "https://127.0.0.1:$port$path" -o /dev/null
  curl -sk --compressed "https://127.0.0.1:$port$path" -o /dev/null
done
# An administrator's day: a reread, the license server stopped and started
# again, with the status read after each.
for action in reread shutdown startup; do
  curl -sk -X POST "https://127.0.0.1:$port/api/$action" -o /dev/null
  sleep 2
  curl -sk "https://127.0.0.1:$port/api/status" -o /dev/null
done
python3 "$root/bench/probe/hold.py" --port "$port" --pid "$kivo_pid" --idle 40 --slow 20 \
  --hold 40 --settle 0 --label "kivo under callgrind" >&2
kill "$kivo_pid"
wait "$kivo_pid" || true
kivo_pid=
python3 "$root/bench/probe/hot_text.py" "$work/profile" "$work/kivo.map" "$work/kivo" >"$work/hot_text.ld"
mv "$work/hot_text.ld" "$root/cmake/hot_text.ld"
echo "wrote $root/cmake/hot_text.ld" >&2
