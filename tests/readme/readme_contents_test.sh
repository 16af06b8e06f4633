#!/bin/sh
# usage: readme_contents_test.sh README ANCHORS_AWK WORK_DIR
# The README's contents list names every heading after it, in order and at
# its level, and every link to a heading in the README finds one.
set -eu
readme=$1 anchors=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
awk -f "$anchors" "$readme" > "$work/headings"
if [ -n "$(awk '{print $2}' "$work/headings" | sort | uniq -d)" ]; then
  echo "two headings make the same anchor:"
  awk '{print $2}' "$work/headings" | sort | uniq -d
  exit 1
fi
awk '/^## Contents$/ { on = 1; next } on && /^#/ { exit } on && /^ *- \[/' "$readme" > "$work/listed"
awk 'after { level = $1; anchor = $2; $1 = ""; $2 = ""; sub(/^  /, "")
             printf "%s- [%s](#%s)\n", level == 3 ? "  " : "", $0, anchor }
     $2 == "contents" { after = 1 }' "$work/headings" > "$work/wanted"
if [ ! -s "$work/wanted" ] || ! diff -u "$work/wanted" "$work/listed"; then
  echo "the contents list does not match the headings after it (-: a heading, +: the list)"
  exit 1
fi
grep -o '](#[^)]*)' "$readme" | sed 's/^](#//; s/)$//' | sort -u > "$work/links"
awk '{print $2}' "$work/headings" | sort -u > "$work/targets"
missing=$(comm -23 "$work/links" "$work/targets")
if [ -n "$missing" ]; then
  echo "links to no heading: $missing"
  exit 1
fi
echo "contents: $(wc -l < "$work/wanted") headings listed, $(wc -l < "$work/links") link targets found"
