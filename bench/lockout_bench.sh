#!/usr/bin/env bash
# `varo-webapi serve` with a token on 127.0.0.1, under the attacks that locked the
# administrator out (bench/lockout.py): nobody's 32 keep-alive connections, 31 stalled 1 MiB
# bodies from each of 33 addresses, 22 event streams from each of 3 addresses. Per attack:
# the administrator's `get` and page latency and serve's resident memory during and 30 s
# after. One fresh server per attack, on a root of 1,000 leases.
# Usage (as root, for the nobody attack): bench/lockout_bench.sh [BUILD_DIR] [SECONDS]
# (default: build, 20 s per attack; each attack also waits 30 s after). Takes about 3 minutes.
set -euo pipefail
build=${1:-build}
seconds=${2:-20}
bin=$(realpath "$build/bin/varo-webapi")
here=$(dirname "$(realpath "$0")")
source=$(dirname "$here")
work=$(mktemp -d)
server=
cleanup() {
    [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
[[ $(id -u) == 0 ]] || { echo "run as root: the first attack runs as nobody" >&2; exit 1; }

root=$work/root
mkdir -p "$root/etc/dhcpd" "$root/tmp"
printf '#!/bin/sh\nexit 0\n' >"$root/etc/rc.network"
chmod +x "$root/etc/rc.network"
printf 'enable="yes"\n' >"$root/etc/dhcpd/dhcpd.info"
"$here/write_leases.py" "$root/etc/dhcpd" 1000
token=$work/webapi.token

# Starts serve on the root with a free port; sets $port and $server.
start() {
    local err=$work/err.$RANDOM
    "$bin" serve --root "$root" --web "$source/web" --listen 127.0.0.1:0 --token-file "$token" \
        2>"$err" &
    server=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^varo-webapi: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$err")
        [[ -n "$port" ]] && return 0
        sleep 0.05
    done
    echo "serve did not start: $(cat "$err")" >&2
    exit 1
}
stop() {
    kill "$server"
    wait "$server" || true
    server=
}

echo "machine: $(nproc) CPUs, $(uname -m), $(date -u +%F), build $build"
for attack in nobody bodies streams; do
    start
    python3 "$here/lockout.py" "$port" "$server" "$token" "$attack" "$seconds"
    stop
done
