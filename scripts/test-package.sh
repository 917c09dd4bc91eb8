#!/usr/bin/env bash
# The package stage of the test suite: builds the Debian package, checks it
# with lintian, installs it on this machine, checks the installed files, the
# unit (systemd-analyze verify and the exposure figure), runs the unit's
# start commands by hand (no systemd runs here) with the stand-in license
# server at /usr/brivex/bin, signs in over HTTPS with the generated initial
# password, then reinstalls, removes and purges and checks what is left.
# Whatever it installs it removes again, also when a check fails.
#
# Needs root, and a machine where kivo is not installed. The stand-in is
# only placed at /usr/brivex when that folder does not exist; otherwise the
# run-by-hand part is skipped, so a real license server is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
max_exposure=2.5

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok: %s\n' "$*"; }
mode_is() { # path mode owner
  local got
  got=$(stat -c '%a %U:%G' "$1" 2>/dev/null) || fail "$1 is missing"
  [[ $got == "$2 $3" ]] || fail "$1 is $got, want $2 $3"
}
sum() { sha256sum "$1" | cut -d' ' -f1; }

[[ $(id -u) == 0 ]] || fail "the package stage needs root (it installs the package)"
if dpkg-query -W -f='${Status}' kivo 2>/dev/null | grep -q "installed"; then
  fail "kivo is installed on this machine; the package stage would replace it"
fi
for d in /etc/kivo /var/lib/kivo; do
  [[ ! -e $d ]] || fail "$d exists already; the package stage would mix it up with its own"
done

version=$(head -n1 VERSION)
work=$(mktemp -d)
own_brivex=0
serve_pgid=
cleanup() {
  set +e
  [[ -n $serve_pgid ]] && kill -KILL -- "-$serve_pgid" 2>/dev/null
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' kivo 2>/dev/null)
  [[ -n $state && $state != not-installed ]] && dpkg --purge --force-remove-reinstreq kivo >/dev/null
  ((own_brivex)) && rm -rf /usr/brivex
  # Neither existed before the stage (checked above).
  rm -rf /etc/kivo /var/lib/kivo
  rm -rf "$work"
}
trap cleanup EXIT

# --- One version everywhere ---
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[[ $changelog_version == "$version" ]] ||
  fail "debian/changelog is at $changelog_version, VERSION says $version"
# npm wants three parts; the interface does not show it, but keep it in step.
ui_version=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' ui/package.json)
[[ $ui_version == "$version" || $ui_version == "$version.0" ]] ||
  fail "ui/package.json is at $ui_version, VERSION says $version"
ok "version $version in VERSION, debian/changelog and ui/package.json"

# --- Build and lint ---
deb=$(scripts/package.sh "$root/build/package" 2>"$work/package.log" | tail -n1) ||
  { cat "$work/package.log" >&2; fail "building the package failed"; }
[[ $(basename "$deb") == kivo_"$version"_$(dpkg --print-architecture).deb ]] || fail "unexpected package $deb"
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
ok "lintian is clean on $(basename "$deb")"

# --- Install ---
if [[ -d /run/systemd/system ]]; then
  # The package would start the service for real, on every address.
  echo "note: systemd runs on this machine; skipping the install checks (run them in a container)"
  exit 0
fi
dpkg -i "$deb" >/dev/null
[[ $(/usr/bin/kivo --version) == "kivo version $version" ]] || fail "installed kivo --version: $(/usr/bin/kivo --version)"
mode_is /usr/bin/kivo 755 root:root
mode_is /etc/kivo 755 root:root
mode_is /etc/kivo/kivo.conf 600 root:root
mode_is /lib/systemd/system/kivo.service 644 root:root
mode_is /lib/systemd/system/kivo-setup.service 644 root:root
mode_is /usr/libexec/kivo/kivo-setup 755 root:root
mode_is /usr/share/man/man1/kivo.1.gz 644 root:root
mode_is /usr/share/bash-completion/completions/kivo 644 root:root
dpkg-query -W -f='${Conffiles}\n' kivo | grep -q '^ /etc/kivo/kivo.conf ' || fail "kivo.conf is no conffile"
for f in /etc/kivo/tls /var/lib/kivo; do
  [[ ! -e $f ]] || fail "installing made $f; only the first start may"
done
ok "installed files and modes"

# The completion offers the commands and each command's own flags.
complete_words() {
  bash -c 'source /usr/share/bash-completion/completions/kivo
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kivo; echo "${COMPREPLY[*]}"' _ "$@"
}
[[ $(complete_words kivo "") == "add help hostid notify reload serve user" ]] || fail "completion of commands: $(complete_words kivo "")"
[[ $(complete_words kivo serve --) == "--bind --port --no-password --sample-interval --help" ]] || fail "completion of serve: $(complete_words kivo serve --)"
[[ $(complete_words kivo add --n) == "--no-reload" ]] || fail "completion of add: $(complete_words kivo add --n)"
ok "bash completion"

# --- The unit ---
unit=/lib/systemd/system/kivo.service
setup_unit=/lib/systemd/system/kivo-setup.service
out=$(systemd-analyze verify "$unit" "$setup_unit" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for kivo.service: \([0-9.]*\).*/\1/p')
[[ -n $exposure ]] || fail "no exposure figure"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure $exposure is above $max_exposure"
ok "systemd-analyze verify is clean; exposure $exposure (at most $max_exposure)"

# --- First start, by hand ---
# What systemd does at start: the set-up unit it pulls in first, then for
# the service the environment files in order (missing optional ones
# skipped) and ExecStart= with $NAME words split on blanks.
unit_value() { sed -n "s/^$1=//p" "${2:-$unit}"; }
load_environment() {
  local f
  while read -r f; do
    [[ $f == -* ]] && { f=${f#-}; [[ -e $f ]] || continue; }
    set -a
    # shellcheck disable=SC1090
    source "$f"
    set +a
  done < <(unit_value EnvironmentFile "${1:-$unit}")
}
expand_command() { # prints one word a line
  local w
  for w in $1; do
    if [[ $w =~ ^\$([A-Z_]+)$ ]]; then
      local name=${BASH_REMATCH[1]}
      [[ -n ${!name:-} ]] && printf '%s\n' ${!name}
    else
      printf '%s\n' "$w"
    fi
  done
}
run_setup() {
  (load_environment "$setup_unit" && "$(unit_value ExecStart "$setup_unit")")
}

if [[ -e /usr/brivex ]]; then
  echo "note: /usr/brivex exists on this machine; skipping the run with the stand-in license server"
else
  own_brivex=1
  ninja -C build standin-rlm standin-rlmutil >"$work/ninja.log" 2>&1 ||
    { cat "$work/ninja.log" >&2; fail "building the stand-in failed"; }
  mkdir -p /usr/brivex/bin /usr/brivex/licenses
  cp build/standin/rlm build/standin/rlmutil /usr/brivex/bin/
  cp standin/examples/*.lic /usr/brivex/licenses/

  setup_log=$(run_setup) || fail "first-start set-up failed: $setup_log"
  mode_is /etc/kivo/tls 700 root:root
  mode_is /etc/kivo/tls/kivo.key 600 root:root
  mode_is /etc/kivo/tls/kivo.crt 644 root:root
  mode_is /var/lib/kivo 700 root:root
  mode_is /etc/kivo/credentials 700 root:root
  mode_is /etc/kivo/credentials/initial-password 600 root:root
  password=$(cat /etc/kivo/credentials/initial-password)
  ((${#password} >= 20)) || fail "initial password too short: ${#password} characters"
  grep -q "/etc/kivo/credentials/initial-password" <<<"$setup_log" || fail "set-up did not name the password's file: $setup_log"
  ! grep -qF -- "$password" <<<"$setup_log" || fail "set-up printed the password"
  openssl x509 -in /etc/kivo/tls/kivo.crt -noout -ext subjectAltName | grep -q "IP Address:127.0.0.1" ||
    fail "certificate does not name 127.0.0.1"
  cert_sum=$(sum /etc/kivo/tls/kivo.crt) key_sum=$(sum /etc/kivo/tls/kivo.key)
  ok "first-start set-up made a certificate (key 0600) and an initial password (0600), and named only its file"

  port=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport')
  mapfile -t command < <(load_environment && KIVO_SERVE_FLAGS="--bind 127.0.0.1 --port $port" &&
    expand_command "$(unit_value ExecStart)")
  [[ ${command[*]} == "/usr/bin/kivo serve --bind 127.0.0.1 --port $port" ]] || fail "ExecStart expands to ${command[*]}"
  # As much of the unit's confinement as works without systemd: no
  # capabilities, no new privileges, its umask and, where the kernel offers
  # it (Linux 6.3), no writable executable memory, so the status below is
  # read by the parser's interpreter as in the service.
  confine=(setpriv --no-new-privs --bounding-set=-all --inh-caps=-all)
  jit="JIT allowed: this kernel cannot refuse it"
  if [[ $(uname -m) == x86_64 ]] && perl -e 'exit(syscall(157, 65, 1, 0, 0, 0) == 0 ? 0 : 1)'; then
    confine+=(perl -e 'syscall(157, 65, 1, 0, 0, 0) == 0 or die "prctl: $!\n"; exec { $ARGV[0] } @ARGV or die "exec: $!\n"')
    jit="no writable executable memory"
  fi
  # The unit's credentials as systemd passes them: a copy of each file of
  # the folder, named after the credential's prefix.
  mkdir -m 0700 "$work/credentials"
  for f in /etc/kivo/credentials/*; do cp "$f" "$work/credentials/kivo_${f##*/}"; done
  # A session of its own, so stopping it reaches the license server too, as
  # the unit's control group does.
  (load_environment && export CREDENTIALS_DIRECTORY=$work/credentials && umask "$(unit_value UMask)" && exec setsid "${confine[@]}" "${command[@]}") \
    >"$work/serve.log" 2>&1 &
  serve_pgid=$!
  url=https://127.0.0.1:$port
  for _ in $(seq 600); do
    curl -s --max-time 60 --cacert /etc/kivo/tls/kivo.crt -o /dev/null "$url/" && break
    kill -0 "$serve_pgid" 2>/dev/null || fail "kivo serve ended: $(cat "$work/serve.log")"
    sleep 0.2
  done
  login=$(curl -sS --max-time 60 --cacert /etc/kivo/tls/kivo.crt -c "$work/cookies" -w ' %{http_code}' \
    -H 'Content-Type: application/json' --data "{\"password\":\"$password\"}" "$url/auth/login") ||
    fail "login request failed: $(cat "$work/serve.log")"
  [[ $login == $'Login successful.\n 200' ]] || fail "login answered: $login"
  status=$(curl -sS --max-time 60 --cacert /etc/kivo/tls/kivo.crt -b "$work/cookies" -w ' %{http_code}' "$url/api/status")
  [[ $status == '{"auth_required":true,'*'"product":"'*' 200' ]] || fail "status answered: $status"
  printf 'LICENSE extra v203012.31 count 1 permanent\n' >"$work/extra.lic"
  upload=$(curl -sS --max-time 60 --cacert /etc/kivo/tls/kivo.crt -b "$work/cookies" -w ' %{http_code}' \
    -F "file=@$work/extra.lic" "$url/api/licenses")
  [[ $upload == 'Added license file: '*' 200' ]] || fail "upload answered: $upload"
  mode_is /usr/brivex/licenses/passwd 640 root:root
  ! grep -qF -- "$password" "$work/serve.log" || fail "kivo printed the password"
  ok "kivo serve from the unit's command line ($jit, no capabilities): signed in over HTTPS with the initial password, read the status, stored a license (port $port)"
  kill -TERM -- "-$serve_pgid"
  wait "$serve_pgid" 2>/dev/null || true
  serve_pgid=
  licenses_before=$(cd /usr/brivex/licenses && sha256sum ./*)

  # A second start changes nothing that is in place.
  setup_log=$(run_setup) || fail "second set-up failed: $setup_log"
  [[ -z $setup_log ]] || fail "second set-up acted: $setup_log"
  [[ $(sum /etc/kivo/tls/kivo.crt) == "$cert_sum" && $(sum /etc/kivo/tls/kivo.key) == "$key_sum" ]] ||
    fail "second set-up replaced the certificate"
  ok "second start keeps the certificate and the password"
fi

# --- Upgrade (the same package again), remove, purge ---
echo "KIVO_SERVE_FLAGS=--port 5051" >>/etc/kivo/kivo.conf
conf_sum=$(sum /etc/kivo/kivo.conf)
dpkg -i "$deb" >/dev/null
[[ $(sum /etc/kivo/kivo.conf) == "$conf_sum" ]] || fail "reinstalling replaced the changed settings"
mode_is /etc/kivo/kivo.conf 600 root:root
if ((own_brivex)); then
  [[ $(sum /etc/kivo/tls/kivo.crt) == "$cert_sum" ]] || fail "reinstalling replaced the certificate"
fi
ok "reinstalling keeps the settings and the certificate"

dpkg --remove kivo >/dev/null
[[ ! -e /usr/bin/kivo && ! -e $unit ]] || fail "remove left the program or the unit"
[[ $(sum /etc/kivo/kivo.conf) == "$conf_sum" ]] || fail "remove did not keep the settings"
if ((own_brivex)); then
  [[ -e /etc/kivo/tls/kivo.crt && -e /etc/kivo/credentials/initial-password ]] || fail "remove did not keep the certificate and password"
fi
ok "remove keeps the settings"

dpkg-deb -e "$deb" "$work/control"
dpkg --purge kivo >/dev/null
left=$(find /etc/kivo /var/lib/kivo /etc/systemd/system /var/lib/systemd -name '*kivo*' 2>/dev/null || true)
[[ -z $left ]] || fail "purge left: $left"
[[ ! -e /etc/kivo && ! -e /var/lib/kivo ]] || fail "purge left /etc/kivo or /var/lib/kivo"
# Running the purge step again finds nothing to do and succeeds.
DPKG_MAINTSCRIPT_PACKAGE=kivo DPKG_MAINTSCRIPT_NAME=postrm "$work/control/postrm" purge ||
  fail "a second purge step failed"
if ((own_brivex)); then
  [[ $(cd /usr/brivex/licenses && sha256sum ./*) == "$licenses_before" ]] ||
    fail "the license files or the password file changed"
fi
ok "purge removes settings, certificate and initial password, and keeps the license directory"
# A certificate the administrator put in place of the generated one stays.
dpkg -i "$deb" >/dev/null
run_setup >/dev/null || fail "set-up failed"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=own" \
  -keyout /etc/kivo/tls/kivo.key -out /etc/kivo/tls/kivo.crt 2>/dev/null
own_sum=$(sum /etc/kivo/tls/kivo.crt)
dpkg --purge kivo >/dev/null 2>&1
[[ -e /etc/kivo/tls/kivo.crt && $(sum /etc/kivo/tls/kivo.crt) == "$own_sum" && -e /etc/kivo/tls/kivo.key ]] ||
  fail "purge removed the administrator's certificate"
[[ ! -e /var/lib/kivo && ! -e /etc/kivo/kivo.conf ]] || fail "purge left /var/lib/kivo or the settings"
rm -rf /etc/kivo
ok "purge keeps a certificate the administrator put in place"

echo "package stage passed"
