#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs the unit and
# end-to-end tests, the sanitizer builds, the browser tests and short fuzzing
# runs. Exits non-zero when anything fails.
#
#   KIVO_STAGES="lint unit ui e2e package tsan asan fuzz"   stages to run (default: all)
#   KIVO_FUZZ_SECONDS=60                       length of each fuzzing run
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
stages=${KIVO_STAGES:-"lint unit ui e2e package tsan asan fuzz"}
has() { [[ " $stages " == *" $1 "* ]]; }
jobs=$(nproc)

# Each stage's wall time, printed at the end, so a slow stage shows itself.
times=()
stage_name=""
stage_start=$SECONDS
stage_done() {
  [[ -n $stage_name ]] && times+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=$1
  stage_start=$SECONDS
}
step() {
  stage_done "$*"
  printf '\n==== %s ====\n' "$*"
}

step "dependencies"
scripts/install-deps.sh

step "build"
scripts/build.sh

# Right after the build: clang-tidy reads its compile commands, and a finding
# fails the suite before the long stages run.
if has lint; then
  step "lint: clang-format and clang-tidy"
  scripts/lint.sh
fi

if has unit; then
  step "C++ tests"
  ctest --test-dir build -j"$jobs" --output-on-failure --timeout 300
fi

if has ui && [[ -f ui/package.json ]]; then
  step "web interface unit tests"
  (cd ui && npm test)
fi

if has e2e && [[ -f ui/package.json ]]; then
  step "web interface in a real browser"
  (cd ui && KIVO_BIN="$root/build/kivo-sandbox" KIVO_SANDBOX="$root/build/sandbox" \
    STANDIN_DIR="$root/build/standin" npm run e2e)
fi

if has package; then
  step "Debian package: build, lintian, install, first start, purge"
  scripts/test-package.sh
fi

# The sanitizer builds run the library-level tests (the ones that drive the
# supervisor, the parser and the HTTPS layer in-process).
sanitized() {
  local dir=$1 sanitize=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE="$sanitize" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600 -LE slow
}
if has tsan; then
  step "ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    sanitized build-tsan thread
fi
if has asan; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
    UBSAN_OPTIONS="print_stacktrace=1" sanitized build-asan address,undefined
fi

# Each fuzzer is single-threaded, so run-short.sh runs one per core at a time.
if has fuzz && [[ -x fuzz/run-short.sh ]]; then
  step "fuzzing (short runs, $jobs at a time)"
  KIVO_FUZZ_PARALLEL=$jobs fuzz/run-short.sh "${KIVO_FUZZ_SECONDS:-60}"
fi

stage_done ""
printf '\n==== stage times ====\n'
printf '%s\n' "${times[@]}"
printf '%5d s  in all\n' "$SECONDS"
step "all tests passed"
