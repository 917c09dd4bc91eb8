#!/usr/bin/env bash
# Fails when a C++ file is not as clang-format would write it, when a folder
# of src/ includes one above it, or when clang-tidy (.clang-tidy) finds
# anything in src/.
#
#   scripts/lint.sh [format] [tidy]     default: both
#
# clang-tidy reads the compile commands of $BUILD_DIR (default build/), so run
# scripts/build.sh first. $KIVO_LINT_JOBS files are checked at a time (default:
# the number of cores). Each finding is printed once, however many files
# include the header it is in.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
checks=${*:-format tidy}
jobs=${KIVO_LINT_JOBS:-$(nproc)}
status=0

# The folders are the architecture: the HTTP engine knows nothing of the
# application, the history store and the notices nothing of the web service, and the small
# pieces below everything know nothing at all.
layers() {
  local folder=$1 forbidden=$2 hits
  if hits=$(git grep -nE "#include \"($forbidden)/" -- "src/$folder"); then
    printf '%s\n' "$hits"
    echo "src/$folder must not include ${forbidden//|/ or }"
    status=1
  fi
}
if [[ " $checks " == *" format "* ]]; then
  layers http 'api|cmd|rlm|store|notify'
  layers util 'api|cmd|rlm|store|http|notify'
  layers rlm 'api|cmd|http|store|notify'
  layers store 'api|cmd|http|notify'
  layers notify 'api|cmd|http|store'
fi

if [[ " $checks " == *" format "* ]]; then
  mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' 'standin/*.cpp' 'standin/*.hpp')
  if ! out=$(clang-format --dry-run -Werror "${sources[@]}" 2>&1); then
    printf '%s\n' "$out"
    echo "clang-format would change:"
    printf '%s\n' "$out" | grep -oE '^[^:]+\.(cpp|hpp)' | sort -u | sed 's/^/  /'
    echo "Run: clang-format -i <file>..."
    status=1
  else
    echo "clang-format: ${#sources[@]} files as formatted"
  fi
fi

if [[ " $checks " == *" tidy "* ]]; then
  if [[ ! -f $BUILD_DIR/compile_commands.json ]]; then
    echo "no $BUILD_DIR/compile_commands.json: run scripts/build.sh first" >&2
    exit 1
  fi
  out_dir=$(mktemp -d)
  trap 'rm -rf "$out_dir"' EXIT
  # Each file's output goes to a file of its own, kept only when it failed,
  # so parallel runs never interleave their lines.
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  git ls-files -- 'src/*.cpp' | xargs -P "$jobs" -I{} sh -c '
    log="$2/$(echo "$1" | tr / _).log"
    clang-tidy -p "$3" --quiet "$1" >"$log" 2>&1 && rm -f "$log"
    exit 0' sh {} "$out_dir" "$BUILD_DIR"
  if compgen -G "$out_dir/*.log" >/dev/null; then
    # A finding's first line is "path:line:column: kind: message [check]".
    findings=$(cat "$out_dir"/*.log | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' |
      sed "s|^$PWD/||" | sort -u | sort -t: -k1,1 -k2,2n -k3,3n)
    if [[ -z $findings ]]; then
      cat "$out_dir"/*.log
    else
      printf '%s\n' "$findings"
      echo "clang-tidy: $(printf '%s\n' "$findings" | wc -l) findings"
    fi
    status=1
  else
    echo "clang-tidy: no findings in src/"
  fi
fi
exit $status
