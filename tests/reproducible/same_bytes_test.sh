#!/usr/bin/env bash
# Builds bootimage twice from the last commit, in two build directories of different names, and
# compares the two files byte for byte.
#   same_bytes_test.sh <source tree> <scratch directory> <lz4 source tree>
set -euo pipefail
source_tree=$1 scratch=$2 lz4_source=$3
rm -rf "$scratch"
mkdir -p "$scratch"
# A clone holds the commit alone, whatever the working tree has besides; its date names the build.
git clone -q "$source_tree" "$scratch/source"
unset SOURCE_DATE_EPOCH
for build in first "the second build"; do
  cmake -S "$scratch/source" -B "$scratch/$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLZ4_SOURCE_DIR="$lz4_source" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; exit 1; }
  cmake --build "$scratch/$build" --target bootimage >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; exit 1; }
done
first="$scratch/first/bootimage" second="$scratch/the second build/bootimage"
if ! cmp -s "$first" "$second"; then
  echo "the two builds differ in $(cmp -l "$first" "$second" | wc -l) bytes" \
    "($(stat -c %s "$first") and $(stat -c %s "$second") bytes long)"
  exit 1
fi
echo "both builds wrote the same $(stat -c %s "$first") bytes"
rm -rf "$scratch"
