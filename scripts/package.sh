#!/usr/bin/env bash
# Builds the Debian package kivo_<version>_<arch>.deb from a clean copy of
# the tree (tracked and new files, no build output) into build/package, or
# into the directory given as the first argument. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-build/package}")
version=$(head -n1 VERSION)

# The web interface is embedded into the program, so it is built first;
# the package build itself needs no network.
if [[ -f ui/package.json ]]; then
  (cd ui && { [[ -d node_modules ]] && [[ node_modules/.package-lock.json -nt package-lock.json ]] ||
    npm ci --no-audit --no-fund; } && npm run build) >&2
fi

src=$out/kivo-$version
rm -rf "$src"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
  tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
[[ -d ui/dist ]] && cp -a ui/dist "$src/ui/dist"

# debhelper gives the build a home of its own; keep using the shared
# compiler cache.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  export CCACHE_BASEDIR=$src
fi
rm -f "$out"/kivo_*.deb "$out"/kivo-dbgsym_*.deb "$out"/kivo_*.buildinfo "$out"/kivo_*.changes
(cd "$src" && DEB_BUILD_OPTIONS="parallel=${KIVO_PACKAGE_JOBS:-2} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc) >&2
ls "$out"/kivo_"$version"_*.deb
