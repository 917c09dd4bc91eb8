#!/usr/bin/env bash
# Pictures of the console: every view in both colour schemes at desktop and
# phone width into artifacts/screenshots/, and the README's picture,
# docs/dashboard.png (a tracked file: commit it when the console's look has
# changed on purpose). Builds the sandbox program and the stand-in first.
#
#   scripts/screenshots.sh [--no-docs]    --no-docs: leave docs/dashboard.png alone
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/build.sh kivo-sandbox standin-rlm standin-rlmutil
cd ui
KIVO_BIN="$root/build/kivo-sandbox" KIVO_SANDBOX="$root/build/sandbox" STANDIN_DIR="$root/build/standin" \
  npm run --silent screenshots -- "$@"
