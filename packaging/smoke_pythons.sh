#!/usr/bin/env bash
# Builds the working tree with every supported CPython other than the
# default one (whose venv, .venv, runs the whole test suite) and runs
# tests/smoke.py with each: the module builds and imports, both engines and
# both loops work, the corvane package imports.
#
# One venv per version under build/smoke/, kept between runs along with its
# build tree (build/cp3XX-...), so a second run only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
DEFAULT_PY=${DEFAULT_PY:-.venv/bin/python}
REPO=$(pwd)
default_ver=$("$DEFAULT_PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

ran=0
while read -r ver py; do
  [[ $ver == "$default_ver" ]] && continue
  echo "== CPython $ver ($py)"
  venv=build/smoke/venv-$ver
  if [[ ! -f $venv/.deps-stamp ]]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
    if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        scikit-build-core nanobind uvloop >"$venv/deps.log" 2>&1; then
      cat "$venv/deps.log"
      exit 1
    fi
    touch "$venv/.deps-stamp"
  fi
  log=build/smoke/build-$ver.log
  if ! "$venv/bin/python" -m pip install -v --disable-pip-version-check --no-build-isolation \
      --no-deps --force-reinstall . </dev/null >"$log" 2>&1; then
    grep -v '^WARNING: Location' "$log" | tail -60
    exit 1
  fi
  (cd /tmp && "$REPO/$venv/bin/python" "$REPO/tests/smoke.py" </dev/null)
  ran=$((ran + 1))
done < <(packaging/pythons.sh)
(( ran > 0 )) || { echo "smoke_pythons: no other Python to check" >&2; exit 1; }
