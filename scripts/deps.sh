#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when run as root;
# otherwise names the missing ones and fails. Then the npm test tools, unless --product
# (./run-demo: the product needs none of them).
set -euo pipefail
product_only=false
[ "${1:-}" = "--product" ] && product_only=true
packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev libboost-system-dev libboost-dev
          libcpp-httplib-dev libsqlite3-dev ieee-data libgtest-dev libgmock-dev libbenchmark-dev dnsmasq-base busybox
          iproute2 curl isc-dhcp-client clang libclang-rt-14-dev chromium nodejs
          dpkg-dev lintian help2man systemd systemd-container strace kea-admin zlib1g-dev
          prometheus python3-minimal)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm; a nodejs that carries its own needs no npm package.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
$product_only && exit 0
# The browser tests drive Chromium through playwright-core, pinned in tests/browser; without
# the npm registry they skip themselves with the reason.
browser_tests="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
if [ ! -d "$browser_tests/node_modules/playwright-core" ] ||
   [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$browser_tests" --no-audit --no-fund --silent ||
    echo "npm ci failed in tests/browser: the browser tests will skip" >&2
fi
# ESLint for the page's modules (the page_lint test), pinned in tests/lint.
lint_tests="$(cd "$(dirname "$0")/../tests/lint" && pwd)"
if [ ! -d "$lint_tests/node_modules/eslint" ] ||
   [ "$lint_tests/package-lock.json" -nt "$lint_tests/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$lint_tests" --no-audit --no-fund --silent ||
    echo "npm ci failed in tests/lint: the page lint will skip" >&2
fi
# The OpenAPI validator and linters, the typed-client generator and compiler, and the
# Prometheus text parser of api_doc_test, pinned in tests/api-doc.
api_doc_tests="$(cd "$(dirname "$0")/../tests/api-doc" && pwd)"
if [ ! -d "$api_doc_tests/node_modules/@redocly/cli" ] ||
   [ "$api_doc_tests/package-lock.json" -nt "$api_doc_tests/node_modules/.package-lock.json" ]; then
  # --ignore-scripts: none of these needs one (the only one there is an analytics ping).
  npm ci --prefix "$api_doc_tests" --no-audit --no-fund --silent --ignore-scripts ||
    echo "npm ci failed in tests/api-doc: the document and metrics checks will skip" >&2
fi
