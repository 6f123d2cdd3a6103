#!/usr/bin/env bash
# Usage: packaging/check_liburing_detection.sh SDIST
#
# How a build finds liburing (cmake/liburing.cmake), checked with liburing's
# files hidden (packaging/without_liburing.sh) and a stand-in installed under
# LIBURING_ROOT where a case needs one:
#   - pip building the sdist with no liburing stops and names the packages;
#   - headers older than liburing 2.2 stop with their own message;
#   - headers plus only the shared library build against the shared library,
#     with a warning;
#   - this machine's liburing-dev gives the static archive.
# The last three only configure, which takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
SDIST=$(realpath "$1")
TOOLS_PY=$(realpath -s "${TOOLS_PY:-.venv/bin/python}")  # a venv: keep its symlink
REPO=$(pwd)
work=$(mktemp -d /tmp/corvane-liburing-check.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
# expect NAME WANT_STATUS(ok|fail) LOG PATTERN...: every PATTERN is in LOG.
expect() {
  local name=$1 want=$2 status=$3 log=$4 pattern
  shift 4
  local good=1
  if [[ $want == ok && $status != 0 ]] || [[ $want == fail && $status == 0 ]]; then
    echo "FAIL $name: exit status $status, expected $want"
    good=0
  fi
  for pattern in "$@"; do
    if ! grep -qF -- "$pattern" "$log"; then
      echo "FAIL $name: output lacks: $pattern"
      good=0
    fi
  done
  if (( good )); then
    echo "ok   $name"
  else
    sed 's/^/     | /' "$log" | grep -v 'WARNING: Location' | tail -40
    failures=$((failures + 1))
  fi
}

configure() {  # configure LOG [VAR=VALUE...]: a fresh CMake configure of the tree
  local log=$1
  shift
  env "$@" cmake -S "$REPO" -B "$work/build-$RANDOM" -G Ninja \
    -DPython_EXECUTABLE="$TOOLS_PY" \
    -Dnanobind_DIR="$("$TOOLS_PY" -m nanobind --cmake_dir)" >"$log" 2>&1
}
export -f configure
export REPO TOOLS_PY work

# 1. What a user without liburing gets from `pip install corvane-X.tar.gz`.
status=0
packaging/without_liburing.sh "$TOOLS_PY" -m pip wheel --no-build-isolation --no-deps \
  --no-cache-dir --wheel-dir "$work/never" "$SDIST" >"$work/sdist.log" 2>&1 || status=$?
expect "sdist without liburing stops and says what to install" fail $status "$work/sdist.log" \
  "liburing not found: no liburing.h" \
  "apt-get install liburing-dev" \
  "dnf install liburing-devel" \
  "./configure --prefix=/usr/local && make -C src install" \
  "LIBURING_ROOT"
[[ ! -e $work/never ]] || ! ls "$work"/never/*.whl >/dev/null 2>&1 \
  || { echo "FAIL a wheel was built without liburing"; failures=$((failures + 1)); }

# 2. Headers from before liburing 2.2 (no 64-bit user data, no cancel64).
mkdir -p "$work/old/include" "$work/old/lib"
cat >"$work/old/include/liburing.h" <<'HEADER'
/* The shape of liburing.h before 2.2, for the version check only. */
struct io_uring_sqe { unsigned char opcode; unsigned long long user_data; };
struct io_uring { int ring_fd; };
HEADER
ar rc "$work/old/lib/liburing.a"
status=0
packaging/without_liburing.sh env LIBURING_ROOT="$work/old" bash -c 'configure "$1"' _ "$work/old.log" \
  || status=$?
expect "headers older than 2.2 stop with the version needed" fail $status "$work/old.log" \
  "liburing too old" "  $work/old/include/liburing.h" "apt-get install liburing-dev"

# 3. Headers and only the shared library (as Fedora's liburing-devel ships).
mkdir -p "$work/shared/include" "$work/shared/lib"
cp -r /usr/include/liburing.h /usr/include/liburing "$work/shared/include/"
so=$( (find /usr/lib /usr/lib64 /usr/local/lib /usr/local/lib64 -maxdepth 2 -name liburing.so \
  2>/dev/null || true) | head -1)  # find complains of the folders a machine lacks
[[ -n $so ]] || { echo "check_liburing_detection: no liburing.so on this machine" >&2; exit 1; }
cp "$(realpath "$so")" "$work/shared/lib/liburing.so"
status=0
packaging/without_liburing.sh env LIBURING_ROOT="$work/shared" bash -c 'configure "$1"' _ "$work/shared.log" \
  || status=$?
expect "only the shared library: builds against it and warns" ok $status "$work/shared.log" \
  "no static archive (liburing.a)" \
  "  $work/shared/lib/liburing.so"

# 4. This machine's liburing-dev: the static archive.
status=0
configure "$work/static.log" || status=$?
expect "the distribution's liburing-dev: static archive" ok $status "$work/static.log" \
  "liburing.a (static)"

if (( failures )); then
  echo "check_liburing_detection: $failures case(s) failed"
  exit 1
fi
