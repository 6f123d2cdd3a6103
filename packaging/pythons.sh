#!/usr/bin/env bash
# Prints "VERSION INTERPRETER" for each CPython the wheels are built for:
# 3.11, 3.12 and 3.13 are required, 3.14 is taken when installed.
#
# Looks in pyenv's versions first (the newest patch release of each), then on
# PATH. WHEEL_PYTHONS="path/to/python3.12 ..." replaces the search.
set -euo pipefail

REQUIRED=(3.11 3.12 3.13)
OPTIONAL=(3.14)

# Prints the X.Y version of a working CPython with the GIL (the wheels are
# not built for free-threaded interpreters), or nothing.
version_of() {
  "$1" -c 'import sys, sysconfig
if sys.implementation.name == "cpython" and not sysconfig.get_config_var("Py_GIL_DISABLED"):
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

find_python() {
  local want=$1 cand
  local -a cands=()
  local root=${PYENV_ROOT:-$HOME/.pyenv}
  if [[ -d $root/versions ]]; then
    # Newest patch release first; a trailing "t" marks a free-threaded build.
    while IFS= read -r dir; do
      cands+=("$dir/bin/python$want")
    done < <(ls -d "$root/versions/$want".* 2>/dev/null | grep -v 't$' | sort -rV)
  fi
  cands+=("$(command -v "python$want" || true)")
  for cand in "${cands[@]}"; do
    if [[ -n $cand && -x $cand && $(version_of "$cand") == "$want" ]]; then
      echo "$cand"
      return 0
    fi
  done
  return 1
}

if [[ -n ${WHEEL_PYTHONS:-} ]]; then
  for py in $WHEEL_PYTHONS; do
    ver=$(version_of "$py")
    [[ -n $ver ]] || { echo "pythons.sh: $py is not a working CPython" >&2; exit 1; }
    echo "$ver $py"
  done
  exit 0
fi

for ver in "${REQUIRED[@]}"; do
  py=$(find_python "$ver") || {
    echo "pythons.sh: CPython $ver not found (pyenv install $ver, or set WHEEL_PYTHONS)" >&2
    exit 1
  }
  echo "$ver $py"
done
for ver in "${OPTIONAL[@]}"; do
  if py=$(find_python "$ver"); then
    echo "$ver $py"
  fi
done
