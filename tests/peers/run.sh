#!/usr/bin/env bash
# aiofiles' test suite and anyio's file tests run against corvane through
# the name-only shims in shim/ (make test-peers). The peers' sdists are
# pinned; they are unpacked under build/peers/, and their test requirements
# go into a venv of their own there (build/peers/venv), so pytest plugins
# they need (pytest-asyncio) never load into corvane's own suite.
# corvane itself is taken from the interpreter VPY (the project's .venv, or
# any interpreter that imports the built module) through links in
# build/peers/lib. Tests left out are listed, each with its reason, in
# excluded.txt. Exits non-zero when a test that is not excluded fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
VPY=${VPY:-.venv/bin/python}
HERE=tests/peers
OUT=build/peers
AIOFILES=aiofiles-25.1.0
ANYIO=anyio-4.16.0
TESTDEPS=(pytest pytest-asyncio pytest-timeout pytest-mock "anyio==4.16.0" blockbuster trustme
          uvloop hypothesis psutil)
mkdir -p "$OUT"

echo "== peers: sdists ($AIOFILES, $ANYIO)"
for sdist in $AIOFILES $ANYIO; do
  if [[ ! -f $OUT/$sdist.tar.gz ]]; then
    "$VPY" -m pip download -q --no-binary :all: --no-deps "${sdist%-*}==${sdist##*-}" -d "$OUT"
  fi
  # Unpacked afresh: aiofiles' tests create files in their own tree and a
  # failed run leaves them behind.
  rm -rf "${OUT:?}/$sdist" && tar -xzf "$OUT/$sdist.tar.gz" -C "$OUT"
done

PEERPY=$OUT/venv/bin/python
if [[ ! -f $OUT/venv/.stamp ]]; then
  echo "== peers: test requirements into $OUT/venv"
  "$VPY" -m venv --clear "$OUT/venv"
  "$PEERPY" -m pip install -q --upgrade pip
  "$PEERPY" -m pip install -q "${TESTDEPS[@]}"
  touch "$OUT/venv/.stamp"
fi

# The peers' venv sees corvane and its native module, nothing else of VPY's.
rm -rf "$OUT/lib" && mkdir -p "$OUT/lib"
"$VPY" -c 'import corvane, _corvane, os, sys
for m in (os.path.dirname(corvane.__file__), _corvane.__file__):
    os.symlink(os.path.abspath(m), os.path.join(sys.argv[1], os.path.basename(m)))' "$OUT/lib"
PYPATH=$PWD/$HERE/shim:$PWD/$OUT/lib

# --deselect options for one suite from excluded.txt ("suite node-id  reason").
deselect() {
  awk -v suite="$1" '$1 == suite { printf "--deselect\n%s\n", $2 }' "$HERE/excluded.txt"
}

status=0
echo "== peers: aiofiles' tests against corvane"
mapfile -t args < <(deselect aiofiles)
(cd "$OUT/$AIOFILES" && PYTHONPATH=$PYPATH "$OLDPWD/$PEERPY" -m pytest tests -q -p no:cacheprovider \
   --timeout 60 -rfE "${args[@]}" "$@") || status=1
echo "== peers: anyio's file tests against corvane (asyncio backend)"
mapfile -t args < <(deselect anyio)
(cd "$OUT/$ANYIO" && PYTHONPATH=$PYPATH "$OLDPWD/$PEERPY" -m pytest tests/test_fileio.py -q \
   -p no:cacheprovider -p corvane_anyio_shim -rfE "${args[@]}" "$@") || status=1
exit $status
