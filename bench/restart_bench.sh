#!/bin/sh
# Restart settle time of a serve-mode root holding N leases, and the time of one
# "delete_devices" at that size.
#
#   bench/restart_bench.sh BUILD_DIR N...      (as root; makes and removes its own namespace)
#
# For each N: dnsmasq's lease file and the lease log are filled with N leases of a /16 range,
# then `rc.network nat-restart-dhcp` starts dnsmasq, which runs the lease recorder once per
# lease ("old"), and `nat-stop-dhcp` right after returns once dnsmasq's script helper has
# finished them all: the two together are the settle time. Then one device is removed
# through `varo-webapi call` (stop, edit, restart) right after a restart, so it meets the
# new dnsmasq's queued events. A line with "killing" in the script's
# messages means the stop bound was reached.
set -eu
build=$(cd "$1" && pwd -P)
shift
src=$(cd "$(dirname "$0")/.." && pwd -P)
ns=varo-rb-$$
dir=$(mktemp -d /tmp/varo-rb-XXXXXX)
root=$dir/root
cleanup() {
    [ -x "$root/etc/rc.network" ] && ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp 2>/dev/null || true
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
ip netns add "$ns"
ip -n "$ns" link add eth7 type veth peer name eth7p
ip -n "$ns" addr add 10.77.0.1/16 dev eth7
ip -n "$ns" link set lo up
ip -n "$ns" link set eth7p up
ip -n "$ns" link set eth7 up
"$src/system/install-root.sh" --root "$root" --bin "$build/bin" --mode serve --dns-port 0 \
    --dnsmasq-log "$root/var/log/dnsmasq.log"
mkdir -p "$root/var/log"
call() { ip netns exec "$ns" "$build/bin/varo-webapi" call --root "$root" "$@"; }
call VARO.Core.Network.DHCPServer 1 set '{"ifname": "eth7", "ipv4": {"enable": true,
    "begin": "10.77.0.10", "end": "10.77.250.250", "prefix": 16, "gateway": "10.77.0.1",
    "dns1": "10.77.0.1", "dns2": "", "domain": "", "lease": 86400, "use_host_dns": false}}' >/dev/null
ms() { date +%s%3N; }
for n in "$@"; do
    ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp
    expiry=$(($(date +%s) + 86400))
    awk -v n="$n" -v e="$expiry" -v leases="$root/etc/dhcpd/dhcpd.conf.leases" \
        -v logf="$root/etc/dhcpd/dhcpd-leases.log" 'BEGIN {
        for (i = 0; i < n; i++) {
            mac = sprintf("02:cc:00:%02x:%02x:%02x", int(i / 65536), int(i / 256) % 256, i % 256)
            ip = sprintf("10.77.%d.%d", 1 + int(i / 250), 1 + i % 250)
            printf("%d %s %s * 01:%s\n", e, mac, ip, mac) > leases
            printf("%d %s %s  eth7\n", e, mac, ip) > logf
        }
    }'
    t0=$(ms)
    ip netns exec "$ns" "$root/etc/rc.network" nat-restart-dhcp 2>"$dir/restart.err"
    t1=$(ms)
    ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp 2>"$dir/stop.err"
    t2=$(ms)
    # The removal right after a restart: its stop waits for the new dnsmasq's "old" events.
    ip netns exec "$ns" "$root/etc/rc.network" nat-restart-dhcp 2>>"$dir/restart.err"
    t3=$(ms)
    call VARO.Core.Network.DHCPServer.ClientList 1 delete_devices '{"ipv4": ["02:cc:00:00:00:05"]}' >/dev/null
    t4=$(ms)
    killed=$(cat "$dir/restart.err" "$dir/stop.err" | grep -c killing || true)
    echo "leases=$n restart=$((t1 - t0))ms settle=$((t2 - t0))ms delete_devices=$((t4 - t3))ms kills=$killed log_lines=$(wc -l <"$root/etc/dhcpd/dhcpd-leases.log")"
done
