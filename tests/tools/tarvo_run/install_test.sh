#!/bin/sh
# usage: install_test.sh CMAKE BUILD_DIR PREFIX FILE...
# Installs BUILD_DIR into a fresh PREFIX, checks that every FILE is there and
# that the installed tarvo-run runs on PoCL's CPU device by itself, on the
# half path TARVO_TEST_EXPECT_FP16 (1 or 0) names when it is set.
set -eu
cmake=$1 build=$2 prefix=$3
shift 3
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 || { cat "$prefix.log"; exit 1; }
status=0
for file in "$@"; do
  if [ ! -e "$prefix/$file" ]; then
    echo "not installed: $file"
    status=1
  fi
done
for binary in "$prefix"/bin/* "$prefix"/lib/*.so*; do
  runpath=$(readelf -d "$binary" | sed -n 's/.*(RUNPATH).*\[\(.*\)\].*/\1/p; s/.*(RPATH).*\[\(.*\)\].*/\1/p')
  case "$runpath" in
    *"$build"*) echo "$binary still searches the build tree: $runpath"; status=1 ;;
  esac
  case "$binary:$runpath" in
    */bin/*:'$ORIGIN/../lib') ;;
    */lib/*:'$ORIGIN') ;;
    *) echo "$binary has search path '$runpath'"; status=1 ;;
  esac
done
out=$(env -u LD_LIBRARY_PATH -u TARVO_OPENCL_LIBRARY -u TARVO_OPENCL_DEVICE_TYPE \
  "$prefix/bin/tarvo-run" --device cpu --shape 1x3x6x6 --size 12x12 --output "$prefix/out.npy" 2>&1) || {
  echo "installed tarvo-run failed:"; echo "$out"; exit 1; }
case "$out" in
  *"plug-in $prefix/lib/"*) ;;
  *) echo "installed tarvo-run did not load the installed plug-in:"; echo "$out"; status=1 ;;
esac
# The path the OpenCL configuration of this entry must give.
case "${TARVO_TEST_EXPECT_FP16:-}:$out" in
  :* | 1:*"native half precision (cl_khr_fp16)"* | 0:*"the float fallback path"*) ;;
  *) echo "TARVO_TEST_EXPECT_FP16=$TARVO_TEST_EXPECT_FP16, but the device line says otherwise:"; echo "$out"; status=1 ;;
esac
[ -s "$prefix/out.npy" ] || { echo "no output written"; status=1; }
exit $status
