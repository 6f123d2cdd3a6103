#!/usr/bin/env bash
# Checks the artefacts that packaging/build_wheels.sh left in dist/:
#  1. packaging/inspect_dist.py reads each file (tags, linked libraries,
#     glibc floor, metadata);
#  2. each wheel goes into a fresh venv of every Python it is for, on a
#     machine view without liburing (packaging/without_liburing.sh), and
#     tests/smoke.py runs there: both engines, both loops, both modules;
#  3. building from the sdist without liburing's headers must stop with a
#     message that names the packages to install.
set -euo pipefail
cd "$(dirname "$0")/.."
TOOLS_PY=${TOOLS_PY:-.venv/bin/python}
REPO=$(pwd)

echo "== inspect dist/"
"$TOOLS_PY" packaging/inspect_dist.py dist

# Every Python a wheel serves: its own version, or 3.12 and later for abi3.
pythons_for() {
  local whl=$1 py_tag abi_tag
  py_tag=$(basename "$whl" | cut -d- -f3)
  abi_tag=$(basename "$whl" | cut -d- -f4)
  while read -r ver py; do
    local tag=cp${ver/./}
    if [[ $tag == "$py_tag" ]] || [[ $abi_tag == abi3 && ${ver#3.} -ge ${py_tag#cp3} ]]; then
      echo "$ver $py"
    fi
  done < <(packaging/pythons.sh)
}

# Runs inside the namespace without liburing: a fresh venv, the wheel, the smoke.
install_and_smoke() {
  set -euo pipefail
  local whl=$1 ver=$2 py=$3
  local venv=$REPO/build/wheels/venv-$ver
  rm -rf "$venv"
  "$py" -m venv "$venv"
  if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-cache-dir \
      "$whl" uvloop >"$venv.log" 2>&1; then
    cat "$venv.log"
    return 1
  fi
  if "$venv/bin/python" -c 'import ctypes; ctypes.CDLL("liburing.so.2")' 2>/dev/null; then
    echo "liburing is still loadable: the check would prove nothing" >&2
    return 1
  fi
  (cd /tmp && "$venv/bin/python" "$REPO/tests/smoke.py")
}
export -f install_and_smoke
export REPO

checked=0
for whl in dist/*.whl; do
  while read -r ver py; do
    echo "== $(basename "$whl") on CPython $ver, liburing absent"
    packaging/without_liburing.sh bash -c 'install_and_smoke "$@"' _ "$REPO/$whl" "$ver" "$py" \
      </dev/null  # keep the loop's list of Pythons from being read
    checked=$((checked + 1))
  done < <(pythons_for "$whl")
done
(( checked > 0 )) || { echo "no wheel was checked" >&2; exit 1; }

echo "== the sdist without liburing's headers"
packaging/check_liburing_detection.sh "$(ls dist/corvane-*.tar.gz)"
echo "check_wheels: $checked wheel installs passed the smoke"
