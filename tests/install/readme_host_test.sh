#!/bin/sh
# usage: readme_host_test.sh SOURCE_DIR WORK_DIR
# Runs the README's integrator road as written: its lean build-and-install
# command (without the package step) into WORK_DIR, its host example built
# with its CMakeLists.txt and with its pkg-config command, and checks that
# each prints the README's output block. Then moves the prefix and builds the
# example again through pkg-config --define-prefix.
set -eu
source=$1 work=$2
readme=$source/README.md

fail() {
  echo "$*"
  exit 1
}

# block NAME: the fenced block after the README's marker for NAME.
block() {
  text=$(awk -v name="$1" '
    $0 == "<!-- install_readme_host: " name " -->" { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme")
  [ -n "$text" ] || fail "the README has no block marked install_readme_host: $1"
  printf '%s\n' "$text"
}

# run NAME DIR COMMAND: runs COMMAND in DIR; its output goes to NAME.log,
# shown only when it fails.
run() {
  name=$1 dir=$2
  shift 2
  (cd "$dir" && sh -c "$1") > "$work/$name.log" 2>&1 || { echo "$name failed:"; cat "$work/$name.log"; exit 1; }
}

# expect_output NAME: the output of step NAME ends with the README's block.
expect_output() {
  tail -n "$(wc -l < "$work/expected.out")" "$work/$1.log" > "$work/$1.out"
  diff -u "$work/expected.out" "$work/$1.out" || fail "$1 printed another image than the README shows (-: README, +: printed)"
}

rm -rf "$work"
mkdir -p "$work/x" "$work/empty"
# The README's /opt/tarvo, on purpose not normalised: tarvo.pc must be.
opt="$work/x/../opt/tarvo/"
prefix="$work/opt/tarvo"
unset LD_LIBRARY_PATH TARVO_OPENCL_LIBRARY PKG_CONFIG_PATH
export PKG_CONFIG_LIBDIR="$work/empty"
block output > "$work/expected.out"

lean=$(block "lean build")
case $lean in
  "bash .ci/install-deps --lean && "*"-B build-lean "*"--prefix /opt/tarvo") ;;
  *) fail "the lean command no longer reads 'bash .ci/install-deps --lean && ... -B build-lean ... --prefix /opt/tarvo': $lean" ;;
esac
lean=${lean#"bash .ci/install-deps --lean && "}
lean=$(printf '%s' "$lean" | sed -e "s|build-lean|$work/build-lean|g" -e "s|/opt/tarvo|$opt|g")
run lean_build "$source" "$lean"
grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/tarvo.pc" || fail "tarvo.pc does not name the prefix $prefix: $(head -1 "$prefix/lib/pkgconfig/tarvo.pc")"
# pkg-config ends its flags with a blank.
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs tarvo | sed 's/ *$//')
case $flags in
  *"/../"* | *"/./"* | *"//"*) fail "pkg-config gives paths that are not normalised: $flags" ;;
esac
[ "$flags" = "-I$prefix/include/tarvo -L$prefix/lib/tarvo -Wl,-rpath,$prefix/lib/tarvo -lgraph" ] ||
  fail "pkg-config --cflags --libs tarvo gives: $flags"

for dir in cmake_host pkg_config_host moved_host; do
  mkdir -p "$work/$dir"
  block host.cpp > "$work/$dir/host.cpp"
done
block CMakeLists.txt > "$work/cmake_host/CMakeLists.txt"

run cmake_host "$work/cmake_host" "$(block "cmake run" | sed "s|/opt/tarvo|$opt|g")"
expect_output cmake_host
pkg=$(block "pkg-config run")
run pkg_config_host "$work/pkg_config_host" "$(printf '%s\n' "$pkg" | sed "s|/opt/tarvo|$opt|g")"
expect_output pkg_config_host

# Moved as a whole, the tree is found from where tarvo.pc lies.
mv "$work/opt" "$work/moved"
run moved_host "$work/moved_host" \
  "$(printf '%s\n' "$pkg" | sed -e "s|/opt/tarvo|$work/moved/tarvo|g" -e 's|pkg-config |pkg-config --define-prefix |g')"
expect_output moved_host
readelf -d "$work/moved_host/host" | grep -q "$work/moved/tarvo/lib/tarvo" ||
  fail "the host built from the moved tree does not search $work/moved/tarvo/lib/tarvo"
echo "README integrator road: lean build, install into $prefix, the example through CMake and pkg-config, and after a move through pkg-config --define-prefix"
