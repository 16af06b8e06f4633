#!/usr/bin/env bash
# Builds Debian's PoCL source with cl_khr_fp16 on its CPU device and installs
# it into a prefix of its own (default /opt/tarvo-pocl-fp16), so the kernels'
# native half path runs in the tests. Debian's PoCL stays the system's ICD;
# a process picks this one with
#   OCL_ICD_VENDORS=<prefix>/etc/OpenCL/vendors/pocl.icd
# That file arrives with the installed tree, after the build has run a check
# kernel: while it is missing, the prefix counts as not built and the next
# run builds it again from scratch. Does nothing when it is there and the
# tree was built from this script, patch and check.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${1:-/opt/tarvo-pocl-fp16}
case "$prefix" in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac
icd=$prefix/etc/OpenCL/vendors/pocl.icd
# What the tree was built from: a change here builds it again.
id=$(cat "$here/build.sh" "$here/check.cpp" "$here"/*.patch | sha256sum | cut -c1-16)
if [ -f "$icd" ] && [ "$(cat "$prefix/tarvo-build-id" 2>/dev/null)" = "$id" ]; then
  exit 0
fi
why="not built yet"
if [ -f "$icd" ]; then
  why="built from another version of .ci/pocl-fp16"
fi
tarball=/usr/src/pocl.tar.xz
echo "building PoCL from $tarball with cl_khr_fp16 into $prefix ($why): the kernels' native half path runs on it in the tests"

sudo=""
if [ "$(id -u)" -ne 0 ] && ! [ -w "$(dirname "$prefix")" ]; then
  sudo="sudo"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-pocl-fp16.XXXXXX")
trap 'rm -rf "$work"' EXIT
# PoCL's configure leaves its probe files in the current directory.
cd "$work"
log=$work/build.log
fail() {
  echo "PoCL fp16 build failed: $1; the end of its log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

c++ -O1 -Wall -Werror -o "$work/check" "$here/check.cpp" -lOpenCL >> "$log" 2>&1 || fail "compiling the check"
mkdir "$work/src"
tar -xJf "$tarball" -C "$work/src" --strip-components=1
patch -d "$work/src" -p1 -s < "$here/pocl-3.1-fp16.patch" >> "$log" 2>&1 || fail "the patch does not apply"

# The __fp16 probe fails on x86-64, hence ENABLE_HOST_CPU_HALF; without IPO
# off and PIC on, libpocl.so fails to link (R_X86_64_PC32 against stderr).
# LLVM 15 does not name every host CPU, so the target is the x86-64 level
# glibc finds supported: from v3 on (F16C, FMA, AVX2) a half conversion is
# one instruction, and the native path runs about ten times faster than on
# the baseline. The ICD file goes inside the prefix (under /opt it would go
# to /etc/opt).
cpu=()
if [ "$(uname -m)" = x86_64 ]; then
  level=x86-64
  if /lib64/ld-linux-x86-64.so.2 --help 2>/dev/null | grep -q 'x86-64-v3 (supported'; then
    level=x86-64-v3
  fi
  cpu=(-DLLC_HOST_CPU=$level)
fi
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DPOCL_INSTALL_ICD_VENDORDIR="$prefix/etc/OpenCL/vendors" \
  -DENABLE_HOST_CPU_HALF=ON -DENABLE_ICD=ON -DPOCL_ICD_ABSOLUTE_PATH=ON -DWITH_LLVM_CONFIG=/usr/bin/llvm-config-15 \
  "${cpu[@]}" -DENABLE_IPO=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DENABLE_TESTS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_POCLCC=OFF >> "$log" 2>&1 || fail "cmake"
grep -q "CL_DISABLE_HALF: 0" "$log" || fail "half support is off in the configuration"
cmake --build "$work/build" -j "$(nproc)" >> "$log" 2>&1 || fail "the build"
DESTDIR="$work/stage" cmake --install "$work/build" >> "$log" 2>&1 || fail "the install"

# PoCL finds its files next to its library, so the staged tree runs the
# check kernel where it is; then it replaces the prefix (and any half-done
# attempt there) by rename, the ICD file inside it.
staged=$work/stage$prefix
sed "s|^$prefix/|$staged/|" "$staged/etc/OpenCL/vendors/pocl.icd" > "$work/staged.icd"
OCL_ICD_VENDORS="$work/staged.icd" "$work/check" >> "$log" 2>&1 || fail "the check kernel"
echo "$id" > "$staged/tarvo-build-id"
$sudo mkdir -p "$(dirname "$prefix")"
old=""
if [ -e "$prefix" ]; then
  old=$prefix.old.$$
  $sudo mv "$prefix" "$old"
fi
$sudo mv "$staged" "$prefix"
if [ -n "$old" ]; then
  $sudo rm -rf "$old"
fi
