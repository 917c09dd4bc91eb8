#!/bin/sh
# Runs each libFuzzer target for a while on a copy of its seed corpus, under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   fuzz/run-short.sh [seconds] [name...]
#
# seconds: per fuzzer, default 60. name: a fuzzer as given to kivo_fuzzer()
# (parse_status, ...); default every fuzz/*_fuzz.cpp. The build folder is
# $KIVO_FUZZ_BUILD, default <repo>/build-fuzz; it is configured with clang
# when missing and the fuzzers are (re)built. New inputs found stay in a
# temporary folder that is removed; a crashing input is kept under
# <repo>/artifacts/ and the script fails.
#
# A fuzzer uses one core, so $KIVO_FUZZ_PARALLEL of them (default: the number
# of cores) run at a time, each for the full time. Each one's output goes to
# <repo>/artifacts/fuzz/<name>.log; when it ends, one result line is printed
# (runs, coverage, peak memory), and for a failed run the end of its log as
# well. The script fails when any of them failed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${KIVO_FUZZ_BUILD:-$repo/build-fuzz}

names=$*
if [ -z "$names" ]; then
  for src in "$here"/*_fuzz.cpp; do
    names="$names $(basename "$src" _fuzz.cpp)"
  done
fi

if [ ! -f "$build/build.ninja" ]; then
  # The fuzzers never look at the web interface: the placeholder page spares
  # this build a run of the interface's own build.
  CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DKIVO_FUZZ=ON -DKIVO_TESTS=OFF \
    -DKIVO_UI_PREBUILT="$repo/src/assets/placeholder"
fi
targets=
for name in $names; do targets="$targets ${name}_fuzz"; done
# shellcheck disable=SC2086
ninja -C "$build" -j2 $targets

# Undefined behaviour is reported and then ends the run like a crash.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
logs=$repo/artifacts/fuzz
mkdir -p "$logs"
work=$(mktemp -d)
running=
trap 'for p in $running; do kill "${p#*:}" 2>/dev/null || true; done; rm -rf "$work"' EXIT INT TERM

fuzz_one() {
  name=$1
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "$here/corpus/$name" ]; then cp -R "$here/corpus/$name/." "$corpus/"; fi
  set -- "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=65536 \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$repo/artifacts/${name}-"
  if [ -f "$here/$name.dict" ]; then set -- "$@" -dict="$here/$name.dict"; fi
  "$@" "$corpus"
}

# The last value libFuzzer gave for a statistic: last_of <log> <sed script>.
last_of() { sed -n "$2" "$1" | tail -n 1; }

# Waits for the runs started so far and prints each one's result in turn.
status=0
finish() {
  for p in $running; do
    name=${p%%:*}
    log=$logs/$name.log
    if wait "${p#*:}"; then result=passed; else result=FAILED; status=1; fi
    runs=$(last_of "$log" 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p')
    cov=$(last_of "$log" 's/^#[0-9].* cov: \([0-9]*\).*/\1/p')
    rss=$(last_of "$log" 's/^stat::peak_rss_mb: *\([0-9]*\).*/\1/p')
    echo "== $name: $seconds s, $result${runs:+, $runs runs}${cov:+, coverage $cov}${rss:+, peak $rss MB} (log: artifacts/fuzz/$name.log)"
    if [ "$result" = FAILED ]; then
      tail -n 40 "$log"
    fi
  done
  running=
}

parallel=${KIVO_FUZZ_PARALLEL:-$(nproc)}
count=0
for name in $names; do
  fuzz_one "$name" >"$logs/$name.log" 2>&1 &
  running="$running $name:$!"
  count=$((count + 1))
  if [ "$count" -ge "$parallel" ]; then
    finish
    count=0
  fi
done
finish
exit $status
