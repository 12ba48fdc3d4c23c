#!/bin/sh
# Runs every fuzzer of the fuzz build for a bounded time, seeded with the kept cases
# of its subsystem. A crash fails the run and leaves its input in <build>/artifacts;
# keep it under tests/<subsystem>/fuzz_cases, where the subsystem's test build replays
# it (tests/support/fuzz_replay_test.cpp).
set -e
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-20}
mkdir -p "$build/artifacts"
for f in "$build"/tests/*/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  subsystem=$(basename "$(dirname "$f")")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="tests/$subsystem/fuzz_cases"
  [ -d "$seeds" ] || seeds=""
  echo "fuzzing $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/artifacts/$name-" "$corpus" $seeds >"$build/$name.log" 2>&1 \
    || { tail -n 40 "$build/$name.log"; exit 1; }
done
