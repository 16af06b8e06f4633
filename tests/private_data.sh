#!/bin/sh
# Runs a test program with a private, empty /data, so that tests of the fixed
# dump directories under it ("/data/vendor/vexa/dump/", "/data/local/tmp/dump/")
# neither see nor change the machine's own /data, which need not exist.
#
# In a mount namespace of its own (inside a user namespace when that is what
# the caller may make), a root is built on a scratch tmpfs from bind mounts of
# every top-level entry of the real one except /data, plus an empty /data
# holding only PRIVATE_DATA_MARK; the program runs chrooted there, in the same
# working directory. Nothing is mounted outside the namespace, and the scratch
# directory is removed at the end. Exits 77 (a skip to CTest) when no
# namespace can be made.
#
# Usage: private_data.sh <program> [arguments...]
set -u

# Tests check for it before they touch /data.
PRIVATE_DATA_MARK=.tarvo-private-data

if [ "${1:-}" = "--inside" ]; then
  root=$2
  cwd=$3
  shift 3
  set -e
  mount -t tmpfs -o mode=0755 tarvo-private-root "$root"
  for entry in /* /.[!.]*; do
    name=${entry#/}
    if [ "$name" = data ] || { [ ! -e "$entry" ] && [ ! -L "$entry" ]; }; then
      continue
    fi
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
      mkdir "$root/$name"
      mount --rbind "$entry" "$root/$name"
    else
      : >"$root/$name"
      mount --bind "$entry" "$root/$name"
    fi
  done
  # The scratch directory lies under one of the entries: its copy there would
  # show the new root inside itself.
  umount -l "$root$root" 2>/dev/null || true
  mkdir -m 0755 "$root/data"
  : >"$root/data/$PRIVATE_DATA_MARK"
  set +e
  exec chroot "$root" /bin/sh -c 'cd "$1" || exit 1; shift; exec "$@"' private-data "$cwd" "$@"
fi

if [ $# -eq 0 ]; then
  echo "usage: $0 <program> [arguments...]" >&2
  exit 2
fi
if ! command -v unshare >/dev/null 2>&1; then
  echo "private_data.sh: skipped, unshare (util-linux) is not installed" >&2
  exit 77
fi
# Root makes a mount namespace directly; anyone else (or root in a container
# without the capability) through a user namespace.
namespace=
for flags in "--mount" "--user --map-root-user --mount"; do
  if [ "$flags" = "--mount" ] && [ "$(id -u)" -ne 0 ]; then
    continue
  fi
  # shellcheck disable=SC2086
  if unshare $flags --propagation private true 2>/dev/null; then
    namespace=$flags
    break
  fi
done
if [ -z "$namespace" ]; then
  echo "private_data.sh: skipped, no mount namespace can be made here (unshare --mount and" \
    "unshare --user --map-root-user --mount both fail)" >&2
  exit 77
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-private-data.XXXXXX") || exit 1
trap 'rmdir "$root" 2>/dev/null' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# shellcheck disable=SC2086
unshare $namespace --propagation private -- /bin/sh "$0" --inside "$root" "$(pwd)" "$@"
