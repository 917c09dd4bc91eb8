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
# The table is printed however the run ends; a failing stage is marked, and
# is the last one in it.
times=()
stage_name=""
stage_start=$SECONDS
stage_done() {
  local mark=${2:-}
  if [[ -n $stage_name ]]; then
    times+=("$(printf '%5d s  %s%s' $((SECONDS - stage_start)) "$stage_name" "$mark")")
  fi
  stage_name=$1
  stage_start=$SECONDS
}
step() {
  stage_done "$*"
  printf '\n==== %s ====\n' "$*"
}
summary() {
  local status=$?
  local failed=$stage_name
  if ((status)); then
    stage_done "" "   <- FAILED (exit status $status)"
  else
    stage_done ""
  fi
  printf '\n==== stage times ====\n'
  if ((${#times[@]})); then printf '%s\n' "${times[@]}"; fi
  printf '%5d s  in all\n' "$SECONDS"
  if ((status)); then
    printf '\n==== FAILED: %s ====\n' "${failed:-before the first stage}"
  else
    printf '\n==== all tests passed ====\n'
  fi
}
trap summary EXIT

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
  # Colours only on a terminal: Vitest colours any run with CI set, and the
  # codes then clutter the CI log.
  if [[ -t 1 ]]; then (cd ui && npm test); else (cd ui && npm run test:ci); fi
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

# The sanitizer builds run every C++ test again, the end-to-end ones too:
# those start the sanitized sandbox program as a child, so the sanitizer
# watches the whole server, not only what the library-level tests reach. They
# embed the main build's web interface rather than building it twice more.
sanitized() {
  local dir=$1 sanitize=$2 ui=()
  [[ -f build/ui-dist/index.html ]] && ui=(-DKIVO_UI_PREBUILT="$root/build/ui-dist")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE="$sanitize" "${ui[@]}" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600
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

