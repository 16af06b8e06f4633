#!/usr/bin/env bash
# The plug-in's dynamic symbol table holds exactly the expected definitions,
# and the registry symbols are weak data, so modules share one registry.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
want=$(grep -v '^#' "$expected" | sort)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from $expected:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
for sym in _ZZN4vexa8LogLevel8InstanceEvE8instance _ZGVZN4vexa8LogLevel8InstanceEvE8instance; do
  kind=$(nm -D --defined-only "$lib" | awk -v s="$sym" '$3 == s {print $2}')
  if [ "$kind" != "V" ]; then
    echo "$sym should be a weak data symbol (V), is '$kind'"
    exit 1
  fi
done
echo "exports of $(basename "$lib") as expected"
