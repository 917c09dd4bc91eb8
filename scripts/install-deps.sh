#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need.
# Idempotent: packages already present are left alone.
#
#   scripts/install-deps.sh          everything the test suite needs
#   scripts/install-deps.sh demo     only what the demo needs: no promtool,
#                                    no second locale
set -euo pipefail
for_demo=0
[[ ${1:-} == demo ]] && for_demo=1

packages=(
  g++ cmake ninja-build pkg-config ccache mold git
  libboost1.81-dev libboost-json1.81-dev libssl-dev libpcre2-dev libcrypt-dev libsqlite3-dev
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  openssl curl chromium locales
  python3-aiosmtpd
  debhelper lintian systemd man-db
)
# The build machine may bring its own Node.js; take Debian's only when none is there.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [[ "${KIVO_BENCH_DEPS:-0}" == 1 ]]; then
  packages+=(wrk nginx-light hyperfine valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

if ((for_demo)); then exit 0; fi

# One locale whose day and month names are not English, so the test that
# keeps HTTP dates English under any locale has one to switch to. Debian
# ships only C and C.UTF-8 compiled; localedef compiles it from the locales
# package's sources into the system's locale archive.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  localedef -i de_DE -f UTF-8 -A /usr/share/locale/locale.alias de_DE.UTF-8
fi

# promtool checks the metrics exposition and the README's alert rules in the
# tests. It comes from Debian's prometheus package, unpacked rather than
# installed: installing would also set up and start a Prometheus server.
promtool_dir="$(cd "$(dirname "$0")/.." && pwd)/.cache/promtool"
if ! command -v promtool >/dev/null && [[ ! -x "$promtool_dir/promtool" ]]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && { apt-get download prometheus || { apt-get update && apt-get download prometheus; }; })
  dpkg-deb -x "$tmp"/prometheus_*.deb "$tmp/unpacked"
  mkdir -p "$promtool_dir"
  cp "$tmp/unpacked/usr/bin/promtool" "$promtool_dir/promtool"
fi
