#!/usr/bin/env bash
# A fake driver's dynamic symbol table holds exactly the given entry points and
# every control function declared in the control header, nothing else.
set -euo pipefail
lib=$1
header=$2
shift 2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
want=$( { printf '%s\n' "$@"; grep -o 'FakeCl[A-Za-z0-9_]*(' "$header" | tr -d '('; } | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exports of $(basename "$lib") differ (< expected, > actual):"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exports of $(basename "$lib") as expected: $(echo "$actual" | wc -l) symbols"
