#!/bin/sh
# usage: host_project_test.sh CMAKE GENERATOR CXX PKG_CONFIG BUILD_DIR WORK_DIR VERSION LIBDIR "CXXFLAGS"
# Installs BUILD_DIR into WORK_DIR/prefix, builds the host project beside
# this script against it twice, once with find_package(tarvo) and once with
# pkg-config alone, and runs both on the installed plug-in.
set -eu
cmake=$1 generator=$2 cxx=$3 pkgconfig=$4 build=$5 work=$6 version=$7 libdir=$8 cxxflags=${9:-}
source=$(dirname "$0")/host_project
prefix=$work/prefix

step() { # step NAME COMMAND...: runs COMMAND, shows its output only when it fails
  name=$1
  shift
  "$@" > "$work/$name.log" 2>&1 || { echo "$name failed:"; cat "$work/$name.log"; exit 1; }
}

rm -rf "$work"
mkdir -p "$work"
step install "$cmake" --install "$build" --prefix "$prefix"

step cmake_configure "$cmake" -S "$source" -B "$work/cmake_build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_PREFIX_PATH="$prefix" \
  -DTARVO_EXPECTED_VERSION="$version"
step cmake_build "$cmake" --build "$work/cmake_build"

# Only the installed tarvo.pc is visible.
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
unset PKG_CONFIG_PATH
plugin=$("$pkgconfig" --variable=plugin tarvo)
step pkg_config_build "$cxx" $cxxflags -std=c++17 -Wall -Wextra -Werror $("$pkgconfig" --cflags tarvo) \
  -DTARVO_PLUGIN_PATH="\"$plugin\"" -DTARVO_PACKAGE_VERSION="\"$("$pkgconfig" --modversion tarvo)\"" \
  "$source/host.cpp" -o "$work/host_pkg_config" $("$pkgconfig" --libs tarvo) -ldl

status=0
for host in "$work/cmake_build/host" "$work/host_pkg_config"; do
  if out=$(env -u LD_LIBRARY_PATH -u TARVO_OPENCL_LIBRARY TARVO_OPENCL_DEVICE_TYPE=cpu "$host" 2>&1); then
    echo "$out"
  else
    echo "$host failed:"
    echo "$out"
    status=1
  fi
done
exit $status
