#!/usr/bin/env bash
# The plug-in opens the OpenCL driver itself: no OpenCL library among its
# needed libraries, and no OpenCL function left for the dynamic linker.
set -euo pipefail
lib=$1
needed=$(readelf -d "$lib" | awk '/\(NEEDED\)/ {print $NF}')
echo "needed libraries of $(basename "$lib"): $(echo $needed)"
if echo "$needed" | grep -qi 'opencl'; then
  echo "libtarvo.so must not link an OpenCL library"
  exit 1
fi
undefined=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -E '^cl[A-Z]' || true)
if [ -n "$undefined" ]; then
  echo "OpenCL functions bound at load time: $undefined"
  exit 1
fi
echo "no OpenCL library linked"
