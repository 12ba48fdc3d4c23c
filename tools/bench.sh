#!/bin/sh
# Runs every benchmark program of the optimized build.
set -e
build=${1:-build/release}
for b in $(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b"
done
