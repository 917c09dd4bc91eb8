#!/usr/bin/env bash
# The demo: builds kivo and the stand-in license server, lays out a sandbox
# appliance in build/sandbox (never /usr/brivex), shows the shell commands,
# then runs `kivo serve` over HTTPS with a self-signed certificate and a fresh
# password until you press Ctrl-C.
#
#   KIVO_DEMO_PORT=5050   port to serve on
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
port=${KIVO_DEMO_PORT:-5050}

scripts/install-deps.sh
scripts/build.sh

kivo=$root/build/kivo-sandbox
sandbox=$root/build/sandbox
bin=$sandbox/usr/brivex/bin
licenses=$sandbox/usr/brivex/licenses
tls=$sandbox/tls

echo
echo "==> Laying out the sandbox appliance in $sandbox"
rm -rf "$sandbox"
mkdir -p "$bin" "$licenses" "$tls"
cp build/standin/rlm build/standin/rlmutil "$bin/"
cp standin/examples/*.lic "$licenses/" 2>/dev/null || true

openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tls/kivo.key" -out "$tls/kivo.crt" 2>/dev/null
chmod 600 "$tls/kivo.key"
password=$(openssl rand -base64 12 | tr -d '/+=')

echo
echo "==> kivo hostid"
"$kivo" hostid
echo "==> kivo add --no-reload standin/examples/extra.lic"
"$kivo" add --no-reload "$root/standin/examples/extra.lic" || true

serve_pid=
cleanup() { [[ -n "$serve_pid" ]] && kill "$serve_pid" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

echo
echo "==> kivo serve --port $port"
KIVO_TLS_DIR=$tls KIVO_INITIAL_PASSWORD=$password "$kivo" serve --port "$port" &
serve_pid=$!

for _ in $(seq 100); do
  curl -ks -o /dev/null "https://localhost:$port/" && break
  sleep 0.1
done
# Check a license out so the dashboard shows one in use.
"$bin/rlmutil" standin checkout widget demo-desk 1 >/dev/null 2>&1 || true

cat <<MSG

  kivo is serving the sandbox appliance.

    URL:       https://localhost:$port/   (self-signed certificate: accept it in the browser)
    Password:  $password

  Try it from a shell as well:
    curl -k -c /tmp/kivo.jar -d '{"password":"$password"}' https://localhost:$port/auth/login
    curl -k -b /tmp/kivo.jar https://localhost:$port/api/status
    curl -k -b /tmp/kivo.jar -F file=@standin/examples/extra.lic https://localhost:$port/api/licenses
    curl -k -b /tmp/kivo.jar https://localhost:$port/api/history

  Press Ctrl-C to stop.
MSG
wait "$serve_pid"
