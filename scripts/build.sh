#!/usr/bin/env bash
# Builds into build/ (or $BUILD_DIR): every target, or the ones named.
#
#   scripts/build.sh [target...]     e.g. scripts/build.sh kivo-sandbox parser_test
#   BUILD_TYPE=Debug                 build type of a new build folder (RelWithDebInfo);
#                                    setting it for an existing folder changes it
#   CMAKE_BUILD_PARALLEL_LEVEL=2     compile jobs (default: ninja's, cores + 2)
#
# The web interface is a step of the build (cmake/ui.cmake): it is rebuilt and
# embedded only when one of its sources changed. This script installs its npm
# packages first when the lockfile is newer than what is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

if [[ -f ui/package.json ]] &&
  ! { [[ -d ui/node_modules ]] && [[ ui/node_modules/.package-lock.json -nt ui/package-lock.json ]]; }; then
  (cd ui && npm ci --no-audit --no-fund)
fi
# CMake runs again by itself when a CMakeLists.txt changes; configuring only
# when needed keeps a build with nothing to do quiet and quick.
if [[ ! -f $BUILD_DIR/build.ninja || -n ${BUILD_TYPE:-} ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build "$BUILD_DIR" ${1:+--target "$@"}
