#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan through the fuzzer
# build) and runs each for SECONDS (default 20) from its seed corpus. Exits non-zero on
# the first crash; the crashing input is left in build-fuzz/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DVARO_SANITIZE=ON -DVARO_FUZZ=ON >/dev/null
# Every fuzz target has a seed corpus of its own name in fuzz/corpus/.
targets=$(cd fuzz/corpus && ls)
cmake --build build-fuzz --target $(printf '%s_fuzz ' $targets)
for target in $targets; do
  work=$(mktemp -d)
  cp fuzz/corpus/$target/* "$work"/
  echo "=== fuzz: $target for ${seconds}s" >&2
  (cd build-fuzz && ./bin/${target}_fuzz -max_total_time="$seconds" -max_len=4096 "$work" 2>&1 | tail -n 3)
  rm -rf "$work"
done
