#!/usr/bin/env bash
# Prints, for each test that failed in the last ctest run of a build directory, its
# assertion failures with a few lines of context, so the end of a long CI log says what
# went wrong and not only which test.
# Usage: scripts/failure-digest.sh BUILD_DIR
set -euo pipefail
dir="$1/Testing/Temporary"
[ -s "$dir/LastTestsFailed.log" ] || exit 0
cut -d: -f2- "$dir/LastTestsFailed.log" | while read -r name; do
  echo "=== failed in $1: $name"
  awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { inside = (substr($0, index($0, ": ") + 2) == name) }
    inside && /^<end of output>/ { inside = 0 }
    inside && /(Failure|FAILED|Timeout|Sanitizer|runtime error)/ { left = 30 }
    inside && left > 0 { print substr($0, 1, 300) (length($0) > 300 ? " [...]" : ""); left-- }
  ' "$dir/LastTest.log" | head -n 100
done
