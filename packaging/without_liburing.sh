#!/usr/bin/env bash
# Usage: packaging/without_liburing.sh COMMAND [ARGS...]
#
# Runs COMMAND as on a machine where liburing was never installed: in a
# private mount namespace, read-only overlays with whiteout entries hide
# liburing's headers, libraries and pkg-config file. Only COMMAND and its
# children see that; the machine's files and every other process are left
# alone, so liburing-dev stays installed for everyone else. Needs root (for
# unshare and mount), as CI and the developer machines have.
set -euo pipefail

if [[ ${CORVANE_LIBURING_HIDDEN:-} != 1 ]]; then
  # unshare makes the new namespace's mounts private: nothing propagates out.
  exec unshare --mount --propagation private \
    env CORVANE_LIBURING_HIDDEN=1 "$0" "$@"
fi

SEARCH=(/usr/include /usr/local/include /usr/lib /usr/lib64 /usr/local/lib /usr/local/lib64)
mapfile -t hits < <(find "${SEARCH[@]}" -maxdepth 3 -name 'liburing*' 2>/dev/null | sort)

# One overlay per directory that holds liburing files; a pkgconfig folder is
# covered by the overlay of the library directory above it.
declare -A root_of=()
for path in "${hits[@]}"; do
  parent=$(dirname "$path")
  [[ $(basename "$parent") == pkgconfig ]] && parent=$(dirname "$parent")
  root_of[$path]=$parent
done

layers=$(mktemp -d /tmp/corvane-whiteouts.XXXXXX)
trap 'rm -rf "$layers"' EXIT
for root in $(printf '%s\n' "${root_of[@]}" | sort -u); do
  layer=$layers/$(echo "$root" | tr / _)
  mkdir -p "$layer"
  for path in "${!root_of[@]}"; do
    [[ ${root_of[$path]} == "$root" ]] || continue
    rel=${path#"$root"/}
    mkdir -p "$layer/$(dirname "$rel")"
    mknod "$layer/$rel" c 0 0  # an overlay whiteout: the name does not exist
  done
  mount -t overlay overlay -o "ro,lowerdir=$layer:$root" "$root"
done

for path in "${hits[@]}"; do
  if [[ -e $path || -L $path ]]; then
    echo "without_liburing.sh: $path is still visible" >&2
    exit 1
  fi
done
echo "without_liburing.sh: ${#hits[@]} liburing paths hidden" >&2
"$@"
