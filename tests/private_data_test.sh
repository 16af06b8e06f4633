#!/bin/sh
# private_data.sh seen from both sides. Inside: /data holds nothing but the
# mark, the working directory is the caller's, writes stay there and the
# program's status comes back. Outside: a /data that holds someone else's
# dumps comes out exactly as it was. That outer /data is itself a private one,
# so the machine's own /data is not touched here either.
#
# Usage: private_data_test.sh <private_data.sh>
set -eu
wrapper=$1
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

fail() {
  echo "private_data_test: $*" >&2
  exit 1
}

listing() {
  (cd /data && find . -exec stat -c '%n %F %s %Y %a' {} + | sort)
}

case "${2:-}" in
  --inner)
    [ "$(ls -A /data)" = ".tarvo-private-data" ] || fail "the private /data holds: $(ls -A /data)"
    [ "$(pwd)" = "$3" ] || fail "working directory $(pwd), not $3"
    mkdir -p /data/local/tmp/dump /data/vendor/vexa/dump
    echo mine >/data/local/tmp/dump/theirs.dump
    echo mine >/data/local/tmp/dump/mine.dump
    rm -f /data/vendor/vexa/dump/theirs.dump
    exit 3
    ;;
  --outer)
    # Someone else's dumps where the tests write theirs.
    mkdir -p /data/local/tmp/dump /data/vendor/vexa/dump
    echo theirs >/data/local/tmp/dump/theirs.dump
    echo theirs >/data/vendor/vexa/dump/theirs.dump
    before=$(listing)
    status=0
    "$wrapper" /bin/sh "$self" "$wrapper" --inner "$(pwd)" || status=$?
    if [ "$status" -eq 77 ]; then
      exit 77
    fi
    [ "$status" -eq 3 ] || fail "the program's status 3 came back as $status"
    [ "$(listing)" = "$before" ] || fail "the outer /data changed: $(listing)"
    [ "$(cat /data/local/tmp/dump/theirs.dump)" = theirs ] || fail "someone else's dump was overwritten"
    exit 0
    ;;
esac

"$wrapper" /bin/sh "$self" "$wrapper" --outer
