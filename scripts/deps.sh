#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when run as root;
# otherwise names the missing ones and fails.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev libboost-system-dev libboost-dev
          libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev dnsmasq-base busybox
          iproute2 curl isc-dhcp-client clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
