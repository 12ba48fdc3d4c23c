#!/bin/sh
# Runs every benchmark program of the optimized build.
set -e
build=${1:-build/release}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
