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
  CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DKIVO_FUZZ=ON -DKIVO_TESTS=OFF
fi
targets=
for name in $names; do targets="$targets ${name}_fuzz"; done
# shellcheck disable=SC2086
ninja -C "$build" -j2 $targets

# Undefined behaviour is reported and then ends the run like a crash.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
mkdir -p "$repo/artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

for name in $names; do
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "$here/corpus/$name" ]; then cp -R "$here/corpus/$name/." "$corpus/"; fi
  set -- "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=65536 \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$repo/artifacts/${name}-"
  if [ -f "$here/$name.dict" ]; then set -- "$@" -dict="$here/$name.dict"; fi
  echo "== $name: $seconds s"
  "$@" "$corpus"
done
