#!/usr/bin/env bash
# Checks that fuzz targets give each corpus file the same verdict whatever ran before it:
# the blocks a file reaches (with AFL's hit-count classes) must be the same when the
# corpus runs twice over in one process and when the file runs alone in a fresh one.
# A target that fails keeps state between inputs, and a persistent-mode campaign over
# it is unstable.
#
# Needs the AFL driver built with block coverage by the plain compiler:
#   cmake -S . -B build-cov -G Ninja -DWXR_AFL=ON -DWXR_BENCH=OFF \
#     -DCMAKE_CXX_FLAGS=-fsanitize-coverage=trace-pc \
#     "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--unresolved-symbols=ignore-all"
#   cmake --build build-cov --target fuzz_node_handle ...
# (the linker flag lets CMake's own test programs link without the driver's coverage
# hook). Usage: fuzz/stability.sh BUILD_DIR [NAME...], NAME as in fuzz/corpus/NAME;
# every target built in BUILD_DIR by default. Exits 1 when any file differs.
set -euo pipefail

build=${1:?usage: fuzz/stability.sh BUILD_DIR [NAME...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
  set -- $(cd "$build/fuzz" && ls fuzz_* 2>/dev/null | grep -v '\.' | sed 's/^fuzz_//')
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
for name in "$@"; do
  bin="$build/fuzz/fuzz_$name"
  corpus="$here/corpus/$name"
  WXR_FUZZ_COVERAGE=1 "$bin" "$corpus" "$corpus" > "$tmp/together" 2>/dev/null
  : > "$tmp/alone"
  for f in $(find "$corpus" -type f | sort); do
    WXR_FUZZ_COVERAGE=1 "$bin" "$f" >> "$tmp/alone" 2>/dev/null
  done
  # One line per file: its signature in the first pass, the second pass and alone.
  files=$(wc -l < "$tmp/alone")
  paste -d' ' <(head -n "$files" "$tmp/together") <(tail -n "$files" "$tmp/together") \
    "$tmp/alone" | awk '{print $1, $3, $5, $6}' > "$tmp/rows"
  bad=$(awk '$1 != $2 || $2 != $3' "$tmp/rows" | wc -l)
  if [ "$bad" -eq 0 ]; then
    echo "$name: stable, $files files"
  else
    failed=1
    echo "$name: UNSTABLE, $bad of $files files differ (first pass, second pass, alone):"
    awk '$1 != $2 || $2 != $3 {print "  " $0}' "$tmp/rows"
  fi
done
exit "$failed"
