#!/usr/bin/env bash
# The demo: builds kivo and the stand-in license server, lays out a sandbox
# appliance in build/sandbox (never /usr/brivex), shows the shell commands,
# then runs `kivo serve` over HTTPS with a self-signed certificate and a fresh
# password until you press Ctrl-C.
#
#   KIVO_DEMO_PORT=5050   port to serve on
#
# Exits non-zero, saying why, when `serve` does not start answering.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
port=${KIVO_DEMO_PORT:-5050}

say() { printf '\n==> %s\n' "$*"; }
fail() {
  printf '\ndemo: %s\n' "$*" >&2
  exit 1
}
port_taken() {
  fail "port $port is already in use, so kivo cannot serve there. Stop what listens on it" \
    "(ss -ltnp 'sport = :$port' names it) or choose another port: KIVO_DEMO_PORT=5051 scripts/demo.sh"
}
if [[ ! $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  fail "KIVO_DEMO_PORT must be a TCP port number (1-65535), not \"$port\""
fi
# Something already listening is found before the build, not after it.
if timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
  port_taken
fi

scripts/install-deps.sh demo
# Only what the demo runs: the test programs are built by scripts/test.sh.
scripts/build.sh kivo-sandbox standin-rlm standin-rlmutil

kivo=$root/build/kivo-sandbox
sandbox=$root/build/sandbox
bin=$sandbox/usr/brivex/bin
licenses=$sandbox/usr/brivex/licenses
tls=$sandbox/tls
log=$sandbox/serve.log
upload=$sandbox/upload-example.lic

say "Laying out the sandbox appliance in $sandbox"
rm -rf "$sandbox"
mkdir -p "$bin" "$licenses" "$tls"
cp build/standin/rlm build/standin/rlmutil "$bin/"
# extra.lic stays out: `kivo add` puts it in below.
for f in standin/examples/*.lic; do
  [[ $(basename "$f") == extra.lic ]] || cp "$f" "$licenses/"
done
# A file that is in neither place, for trying an upload while it serves.
cat >"$upload" <<'LIC'
# A license file to upload while the demo serves.
LICENSE gizmo v202712.31 count 3 exp 2027-12-31
LIC

openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tls/kivo.key" -out "$tls/kivo.crt" 2>/dev/null
chmod 600 "$tls/kivo.key"
password=$(openssl rand -base64 12 | tr -d '/+=')

say "kivo hostid"
"$kivo" hostid
say "kivo add --no-reload standin/examples/extra.lic"
"$kivo" add --no-reload "$root/standin/examples/extra.lic"

serve_pid=
show_pid=
cleanup() {
  if [[ -n $serve_pid ]]; then kill "$serve_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

say "kivo serve --port $port"
# Its output goes to a log, so a start that fails can be explained below, and
# from there to the terminal; the follower ends soon after serve does.
# Made first, so the follower never looks for a file that is not there yet.
: >"$log"
KIVO_TLS_DIR=$tls KIVO_INITIAL_PASSWORD=$password "$kivo" serve --port "$port" >"$log" 2>&1 &
serve_pid=$!
tail -n +1 -f --pid="$serve_pid" "$log" &
show_pid=$!
# Lets serve's last lines reach the terminal before the demo's own verdict.
ended() {
  status=0
  wait "$serve_pid" || status=$?
  serve_pid=
  wait "$show_pid" || true
}

# The banner waits for an answer; an end or 30 s of silence is reported instead.
answered=0
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)); do
  kill -0 "$serve_pid" 2>/dev/null || break
  if curl -ks --max-time 5 -o /dev/null "https://127.0.0.1:$port/"; then
    answered=1
    break
  fi
  sleep 0.1
done
if ((!answered)); then
  if kill -0 "$serve_pid" 2>/dev/null; then
    fail "kivo serve did not answer on port $port within 30 s; its output is above and in $log"
  fi
  ended
  if grep -qi "address already in use" "$log"; then
    port_taken
  fi
  fail "kivo serve ended with status $status before it answered; its output is above and in $log"
fi

# Check a license out so the dashboard shows one in use. The license server
# starts alongside serve and may need a moment before it takes checkouts.
for _ in $(seq 50); do
  "$bin/rlmutil" standin checkout widget demo-desk 1 >/dev/null 2>&1 && break
  sleep 0.1
done

cat <<MSG

  kivo is serving the sandbox appliance.

    URL:       https://localhost:$port/   (self-signed certificate: accept it in the browser)
    Password:  $password

  Try it from a shell as well:
    curl -k -c /tmp/kivo.jar -d '{"password":"$password"}' https://localhost:$port/auth/login
    curl -k -b /tmp/kivo.jar https://localhost:$port/api/status
    curl -k -b /tmp/kivo.jar -F file=@$upload https://localhost:$port/api/licenses
    curl -k -b /tmp/kivo.jar https://localhost:$port/api/history

  $upload is a license file that is not installed yet:
  upload it with the curl line above or with "Upload .lic" in the browser.

  Press Ctrl-C to stop.
MSG
ended
fail "kivo serve ended with status $status; its output is above and in $log"
