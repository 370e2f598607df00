#!/bin/sh
# DHCP load figures of a serve-mode root, driven by perfdhcp (Debian package kea-admin) acting
# as a relay agent from a second network namespace:
#   * leases/s: new clients (DISCOVER-OFFER-REQUEST-ACK) that dnsmasq grants a second when
#     asked for more than it can give, with the lease recorder as its script, with a script
#     that does nothing (static, built with cc: dnsmasq's own cost of running a script), and
#     with no script at all; the lease log is checked against dnsmasq's lease file after the
#     recorder's run;
#   * list latency: "list" (version 2, all interfaces) through `varo-webapi serve`, one call
#     after another, while a steady stream of new clients runs: p50, p95 and max.
#
#   bench/dhcp_load_bench.sh BUILD_DIR [SECONDS] [STREAM_RATE]   (as root; default 15 s, 200/s)
#
# Addresses come from 198.18.0.0/16 (set aside for benchmarks) and never leave the two
# namespaces, which the script makes and removes.
set -eu
build=$(cd "$1" && pwd -P)
seconds=${2:-15}
stream_rate=${3:-200}
src=$(cd "$(dirname "$0")/.." && pwd -P)
sns=varo-lbs-$$
cns=varo-lbc-$$
dir=$(mktemp -d /tmp/varo-lb-XXXXXX)
# dnsmasq reads the hosts and options files after it dropped root: its user must reach them.
chmod 755 "$dir"
root=$dir/root
. "$src/bench/service_lib.sh"
trap relay_cleanup EXIT INT TERM
command -v perfdhcp >/dev/null || { echo "perfdhcp is needed (apt-get install kea-admin)" >&2; exit 2; }
relay_testbed "$build"
rcnet() { ip netns exec "$sns" "$root/etc/rc.network" "$@"; }
leases=$root/etc/dhcpd/dhcpd.conf.leases
log=$root/etc/dhcpd/dhcpd-leases.log

# A fresh start: dnsmasq stopped, no lease, an empty log; then started as rc.network starts it.
fresh() {
    rcnet nat-stop-dhcp
    : >"$leases"
    : >"$log"
    rcnet nat-restart-dhcp
}

# perfdhcp from the relay's namespace: new clients from MAC base $1 at $2 a second for $3 s;
# prints the 4-way exchanges it completed a second.
load() {
    ip netns exec "$cns" perfdhcp -4 -l 198.18.0.2 -b "mac=$1" -R 1000000 -r "$2" -p "$3" \
        -W 1000000 198.18.0.1 2>/dev/null |
        awk '/^Rate:/ { print $2; exit }'
}

# dnsmasq started by hand on the root's assembled configuration less its dhcp-script line.
start_without_script() {
    rcnet nat-stop-dhcp
    : >"$leases"
    grep -v '^dhcp-script=' "$root/var/lib/varo-dhcp/dnsmasq.conf" >"$dir/noscript.conf"
    ip netns exec "$sns" dnsmasq --conf-file="$dir/noscript.conf" --pid-file="$dir/noscript.pid"
}

fresh
with=$(load 02:aa:00:00:00:00 5000 "$seconds")
sleep 2
rcnet nat-stop-dhcp  # waits for the recorder to finish what dnsmasq queued
in_file=$(awk 'NF == 5 && $2 != "duid" { print $2, $3 }' "$leases" | sort)
in_log=$(awk '{ print $2, $3 }' "$log" | sort)
granted=$(echo "$in_file" | grep -c . || true)
[ "$in_file" = "$in_log" ] && agree=yes || agree=no

noop_bin "$build/bin" "$dir/noop"
use_bin "$root" "$dir/noop"
fresh
noop=$(load 02:ab:00:00:00:00 5000 "$seconds")
use_bin "$root" "$build/bin"

start_without_script
without=$(load 02:ac:00:00:00:00 5000 "$seconds")
kill "$(cat "$dir/noscript.pid")"
sleep 1

echo "leases/s: recorder $with, no-op script $noop, no script $without" \
    "(recorder run: $granted leases, lease log equals dnsmasq's file: $agree)"

# List latency under a steady stream.
fresh
serve_in "$sns" "$build" "$root" "$dir/serve.err"
load 02:ad:00:00:00:00 "$stream_rate" "$seconds" >"$dir/stream.rate" &
stream=$!
: >"$dir/latency"
while kill -0 "$stream" 2>/dev/null; do
    ip netns exec "$sns" curl -s -o /dev/null -w '%{time_total}\n' -X POST -d '{"ifname":"all"}' \
        "http://127.0.0.1:$port/webapi/VARO.Core.Network.DHCPServer.ClientList/2/list" \
        >>"$dir/latency"
done
wait "$stream" || true
rcnet nat-stop-dhcp  # dnsmasq's file complete, not caught in one of its rewrites
sort -n "$dir/latency" | awk -v rate="$(cat "$dir/stream.rate")" -v leases="$(grep -vc '^duid' "$leases")" '
    { t[NR] = $1 * 1000 }
    END {
        p50 = t[int((NR + 1) * 0.50)]; p95 = t[int((NR + 1) * 0.95)]
        if (p95 == "") p95 = t[NR]
        printf("list under a stream of %s new clients/s: %d calls, p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d leases at the end)\n",
               rate, NR, p50, p95, t[NR], leases)
    }'
