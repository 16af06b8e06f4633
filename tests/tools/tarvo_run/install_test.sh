#!/bin/sh
# usage: install_test.sh CMAKE BUILD_DIR PREFIX BINDIR LIBDIR FILE...
# Installs BUILD_DIR into a fresh PREFIX, checks that every FILE is there,
# that the plug-in is the only library in LIBDIR (our stand-ins live in
# LIBDIR/tarvo), that every search path is relative to the file, and that the
# installed tarvo-run runs on PoCL's CPU device by itself, on the half path
# TARVO_TEST_EXPECT_FP16 (1 or 0) names when it is set.
set -eu
cmake=$1 build=$2 prefix=$3 bindir=$4 libdir=$5
shift 5
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 || { cat "$prefix.log"; exit 1; }
status=0
for file in "$@"; do
  if [ ! -e "$prefix/$file" ]; then
    echo "not installed: $file"
    status=1
  fi
done
for library in "$prefix/$libdir"/*.so*; do
  case "$library" in
    */libtarvo.so) ;;
    *) echo "not the plug-in, yet in $libdir: $library"; status=1 ;;
  esac
done
bin_to_private=$(realpath -m --relative-to="$prefix/$bindir" "$prefix/$libdir/tarvo")
for binary in "$prefix/$bindir"/* "$prefix/$libdir"/*.so* "$prefix/$libdir"/tarvo/*.so*; do
  [ -e "$binary" ] || continue
  runpath=$(readelf -d "$binary" | sed -n 's/.*(RUNPATH).*\[\(.*\)\].*/\1/p; s/.*(RPATH).*\[\(.*\)\].*/\1/p')
  case "$binary:$runpath" in
    "$prefix/$bindir/"*:"\$ORIGIN/$bin_to_private") ;;
    "$prefix/$libdir/tarvo/"*:'$ORIGIN') ;;
    "$prefix/$libdir/libtarvo.so":'$ORIGIN/tarvo') ;;
    *) echo "$binary has search path '$runpath'"; status=1 ;;
  esac
done
out=$(env -u LD_LIBRARY_PATH -u TARVO_OPENCL_LIBRARY -u TARVO_OPENCL_DEVICE_TYPE \
  "$prefix/$bindir/tarvo-run" --device cpu --shape 1x3x6x6 --size 12x12 --output "$prefix/out.npy" 2>&1) || {
  echo "installed tarvo-run failed:"; echo "$out"; exit 1; }
case "$out" in
  *"plug-in $prefix/$libdir/"*) ;;
  *) echo "installed tarvo-run did not load the installed plug-in:"; echo "$out"; status=1 ;;
esac
# The path the OpenCL configuration of this entry must give.
case "${TARVO_TEST_EXPECT_FP16:-}:$out" in
  :* | 1:*"native half precision (cl_khr_fp16)"* | 0:*"the float fallback path"*) ;;
  *) echo "TARVO_TEST_EXPECT_FP16=$TARVO_TEST_EXPECT_FP16, but the device line says otherwise:"; echo "$out"; status=1 ;;
esac
[ -s "$prefix/out.npy" ] || { echo "no output written"; status=1; }
# --help names the plug-in a run loads, in the installed library directory.
plugin=$(realpath "$prefix/$libdir")/libtarvo.so
for tool in tarvo-run tarvo-probe; do
  help=$(env -u LD_LIBRARY_PATH "$prefix/$bindir/$tool" --help)
  case "$help" in
    *"(default:"*"$plugin,"*) ;;
    *) echo "$tool --help does not name $plugin as the default plug-in:"; echo "$help"; status=1 ;;
  esac
done
exit $status
