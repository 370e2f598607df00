#!/usr/bin/env bash
# The figures of `varo-webapi serve` under load, with wrk (Debian package wrk) on loopback:
# requests/s of a small answer on 1 and 8 keep-alive connections, the same engine serving a
# fixed 300-byte file, the p99 latency of a normal client while 500 connections trickle a
# byte a second, and resident memory after 20 "list all" answers of 100,000 leases against
# the peak of one. Usage: bench/serve_bench.sh [BUILD_DIR] (default: build). With
# SERVER_CPUS=0,1 the server runs on those CPUs only (a 2-core device) and wrk elsewhere.
set -euo pipefail
build=${1:-build}
bin=$(realpath "$build/bin/varo-webapi")
here=$(dirname "$(realpath "$0")")
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
pin=()
others=()
if [[ -n "${SERVER_CPUS:-}" ]]; then
    pin=(taskset -c "$SERVER_CPUS")
    rest=$(python3 -c "import os; s=set(int(c) for c in '$SERVER_CPUS'.split(',')); print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in s))")
    others=(taskset -c "$rest")
fi

# Starts serve on ROOT with a free port; sets $port and $server.
start() {
    local root=$1 err=$work/err.$RANDOM
    "${pin[@]}" "$bin" serve --root "$root" --web "$work/web" --listen 127.0.0.1:0 --no-token 2>"$err" &
    server=$!
    pids+=("$server")
    for _ in $(seq 100); do
        port=$(sed -n 's/^varo-webapi: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$err")
        [[ -n "$port" ]] && return 0
        sleep 0.05
    done
    echo "serve did not start: $(cat "$err")" >&2
    exit 1
}
stop() { kill "$server"; wait "$server" || true; }

root() {  # an empty root whose service script is a stub
    mkdir -p "$1/etc/dhcpd" "$1/tmp"
    printf '#!/bin/sh\nexit 0\n' >"$1/etc/rc.network"
    chmod +x "$1/etc/rc.network"
}

rps() { "${others[@]}" wrk "$@" | awk '/Requests\/sec/ {print $2}'; }
p99() { "${others[@]}" wrk --latency "$@" | awk '$1 == "99%" {print $2}'; }

mkdir -p "$work/web"
head -c 299 /dev/zero | tr '\0' x >"$work/web/fixed.html"
echo >>"$work/web/fixed.html"
root "$work/small"
start "$work/small"
get="http://127.0.0.1:$port/webapi/VARO.Core.Network.DHCPServer/1/get"
fixed="http://127.0.0.1:$port/fixed.html"
get1=$(rps -t1 -c1 -d5s "$get")
fixed1=$(rps -t1 -c1 -d5s "$fixed")
get8=$(rps -t8 -c8 -d5s "$get")
p99get1=$(p99 -t1 -c1 -d5s "$get")
"${others[@]}" python3 "$here/trickle.py" 127.0.0.1 "$port" 500 9 &
trickler=$!
pids+=("$trickler")
sleep 2
p99trickle=$(p99 -t1 -c1 -d5s "$get")
wait "$trickler" || true
stop

# 100,000 leases in the lease log and in dnsmasq's lease file.
root "$work/big"
printf 'enable="yes"\n' >"$work/big/etc/dhcpd/dhcpd.info"
"$here/write_leases.py" "$work/big/etc/dhcpd" 100000
cp -a "$work/big" "$work/big.orig"
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server/status"; }
list_once() {
    curl -s -o /dev/null -w '%{size_download}\n' -X POST -d '{"ifname":"all"}' \
        "http://127.0.0.1:$port/webapi/VARO.Core.Network.DHCPServer.ClientList/2/list"
}
start "$work/big"
bytes=$(list_once)
peak1=$(kib VmHWM)
stop
rm -rf "$work/big"
cp -a "$work/big.orig" "$work/big"
start "$work/big"
for _ in 1 2 3 4 5; do  # 20 lists, 4 at a time, so that every thread makes some
    lists=()
    for _ in 1 2 3 4; do
        list_once >/dev/null &
        lists+=($!)
    done
    wait "${lists[@]}"
done
rss20=$(kib VmRSS)
stop

cat <<TXT
machine: $(nproc) CPUs$( [[ -n "${SERVER_CPUS:-}" ]] && echo ", server on CPUs $SERVER_CPUS"), $(uname -m), $(date -u +%F)
DHCPServer 1 get, 1 connection:      $get1 req/s (p99 $p99get1)
fixed 300-byte file, 1 connection:   $fixed1 req/s (get / fixed = $(python3 -c "print(f'{$get1/$fixed1:.2f}')"))
DHCPServer 1 get, 8 connections:     $get8 req/s
p99 of 1 client, 500 trickling:      $p99trickle
list of 100,000 leases:              $bytes bytes
peak RSS of one list:                $peak1 KiB
RSS after 20 lists:                  $rss20 KiB ($(python3 -c "print(f'{$rss20/$peak1:.2f}')")x the peak of one)
TXT
