#!/usr/bin/env bash
# `varo-webapi serve` under the floods a hostile host on the LAN can make, each from
# 127.0.0.1 while a normal client on 127.0.0.2 goes on (bench/flood.py; every loopback
# address stands for another host), on a root of 50,000 leases (the list of all of them is
# about 5 MB): 1,000 idle or trickling sockets for 10 s; one client reopening 1,000
# connections for 25 s; 200 clients asking for the list and never reading it (resident
# memory before, during and after); 8 loops of the list against the page's latency.
# Usage: bench/flood_bench.sh [BUILD_DIR] (default: build). Takes about a minute.
set -euo pipefail
build=${1:-build}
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

# 50,000 leases in the lease log and in dnsmasq's lease file; a stub service script.
root=$work/root
mkdir -p "$root/etc/dhcpd" "$root/tmp"
printf '#!/bin/sh\nexit 0\n' >"$root/etc/rc.network"
chmod +x "$root/etc/rc.network"
printf 'enable="yes"\n' >"$root/etc/dhcpd/dhcpd.info"
"$here/write_leases.py" "$root/etc/dhcpd" 50000

# Starts serve on the root with a free port; sets $port and $server.
start() {
    local err=$work/err.$RANDOM
    "$bin" serve --root "$root" --web "$source/web" --listen 127.0.0.1:0 --no-token 2>"$err" &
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

echo "machine: $(nproc) CPUs, $(uname -m), $(date -u +%F)"
for flood in "idle 10" "reconnect 25" "unread 5" "loops 10"; do
    start
    # shellcheck disable=SC2086
    python3 "$here/flood.py" "$port" $flood "$server"
    stop
done
