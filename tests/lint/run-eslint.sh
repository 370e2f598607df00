#!/bin/sh
# Runs the pinned ESLint of tests/lint over the page's modules, the browser tests and the page
# benchmark from the source root. Exits 77 (a skip) when the npm packages are not installed.
#   run-eslint.sh NODE
set -eu
node=${1:-node}
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
eslint="$here/node_modules/eslint/bin/eslint.js"
if [ ! -f "$eslint" ]; then
    echo "# SKIP eslint is not installed (npm ci in tests/lint, done by scripts/deps.sh)"
    exit 77
fi
cd "$root"
exec "$node" "$eslint" --config "$here/eslint.config.mjs" --max-warnings 0 --no-error-on-unmatched-pattern web tests/browser bench
