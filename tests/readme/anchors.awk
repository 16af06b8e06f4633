# Prints "LEVEL ANCHOR TEXT" for every ## and ### heading outside code
# fences, the anchor as the usual Markdown renderers make it.
/^```/ { fenced = !fenced; next }
fenced { next }
/^###? / {
  level = index($0, " ") - 1
  text = substr($0, level + 2)
  anchor = tolower(text)
  gsub(/[^a-z0-9 _-]/, "", anchor)
  gsub(/ /, "-", anchor)
  print level, anchor, text
}
