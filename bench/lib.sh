# Shared set-up of the benchmark scripts that run kivo-sandbox serve; source
# it from the repository's top folder.
#
#   bench_setup BUILD_DIR STANDIN_PROGRAM...
#
# checks that the build holds kivo-sandbox and the named stand-in programs,
# sets build (absolute), kivo, sandbox and an empty work folder, and on exit
# ends the server whose process id the script put in pid, runs
# bench_cleanup_more when the script defines it, and removes the work folder.

bench_setup() {
  local program
  # A build folder is taken as given when absolute, else from the top of
  # the repository; `build` is absolute from here on.
  [[ $1 == /* ]] && build=$1 || build=$PWD/$1
  shift
  kivo=$build/kivo-sandbox
  sandbox=$build/sandbox
  for program in "$kivo" "${@/#/$build/standin/}"; do
    [[ -x $program ]] || {
      echo "build $kivo and the stand-in first" >&2
      exit 1
    }
  done
  work=$(mktemp -d)
  pid=
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if declare -F bench_cleanup_more >/dev/null; then bench_cleanup_more; fi
  rm -rf "$work"
}

# A loopback port nothing listens on: any, or one of PORT_RANGE ("23000-23099")
# on a machine where each user has a range of their own.
free_port() {
  python3 - "${PORT_RANGE:-}" <<'PY'
import socket, sys
lo, hi = map(int, sys.argv[1].split("-")) if sys.argv[1] else (0, 0)
for p in range(lo, hi + 1):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        port = s.getsockname()[1]
        s.close()
    print(port)
    break
PY
}

# Shared set-up of the benchmarks that run kivo beside nginx, after `build`
# is set:
#
#   side_by_side_setup TOOL...
#
# checks that each named tool is installed and that the build holds
# kivo-sandbox and the stand-in, then makes an empty work folder, one
# certificate for both servers in $work/tls, the sandbox appliance laid out
# with the stand-in, and on exit ends both servers (the scripts put their
# process ids in kivo_pid and nginx_pid) and removes the work folder.
side_by_side_setup() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "missing $tool: run KIVO_BENCH_DEPS=1 scripts/install-deps.sh" >&2; exit 1; }
  done
  check_sandbox_build "$build"
  work=$(mktemp -d /tmp/kivo-bench.XXXXXX)
  kivo_pid= nginx_pid=
  trap side_by_side_cleanup EXIT
  mkdir -p "$work/tls" "$work/html" "$work/nginx-tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -keyout "$work/tls/kivo.key" -out "$work/tls/kivo.crt" 2>/dev/null
  chmod 600 "$work/tls/kivo.key"
  lay_out_sandbox "$build"
}

# Exits unless build folder $1 holds kivo-sandbox and the stand-in.
check_sandbox_build() {
  [[ -x $1/kivo-sandbox && -x $1/standin/rlm ]] ||
    { echo "build kivo-sandbox and the stand-in in $1 first" >&2; exit 1; }
}

# Lays out build folder $1's sandbox appliance with its stand-in.
lay_out_sandbox() {
  mkdir -p "$1/sandbox/usr/brivex/bin" "$1/sandbox/usr/brivex/licenses"
  cp --remove-destination "$1/standin/rlm" "$1/standin/rlmutil" "$1/sandbox/usr/brivex/bin/"
}

side_by_side_cleanup() {
  set +e
  [[ -n $kivo_pid ]] && kill "$kivo_pid" 2>/dev/null && wait "$kivo_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
