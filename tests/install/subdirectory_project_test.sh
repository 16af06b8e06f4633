#!/bin/sh
# usage: subdirectory_project_test.sh CMAKE GENERATOR CXX SOURCE_DIR WORK_DIR
# Configures the project beside this script, which takes TARVO in with
# add_subdirectory, builds its host against the library targets and runs it.
set -eu
cmake=$1 generator=$2 cxx=$3 tarvo=$4 work=$5
source=$(dirname "$0")/subdirectory_project
rm -rf "$work"
mkdir -p "$work"
if ! "$cmake" -S "$source" -B "$work" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DEXPECTED_BUILD_TYPE=Debug -DTARVO_SOURCE_DIR="$tarvo" > "$work/configure.log" 2>&1; then
  echo "configure failed:"; cat "$work/configure.log"; exit 1
fi
if ! "$cmake" --build "$work" --target host > "$work/build.log" 2>&1; then
  echo "build failed:"; cat "$work/build.log"; exit 1
fi
"$work/host"
