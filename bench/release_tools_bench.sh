#!/bin/sh
# Releasing leases in a running dnsmasq: Debian's dnsmasq-utils tools (dhcp_release, one
# process per IPv4 lease; dhcp_release6, one per IPv6 lease) against lease-release (one
# process for all), on one dnsmasq with N IPv4 and 200 IPv6 leases and no lease script.
# Each figure runs from the first release sent until dnsmasq's lease file holds none of the
# leases (polled every millisecond; lease-release waits for that itself).
#
#   bench/release_tools_bench.sh BUILD_DIR N     (as root; makes and removes its own namespace)
set -eu
build=$(cd "$1" && pwd -P)
n=$2
command -v dhcp_release >/dev/null || { echo "dhcp_release is needed (apt-get install dnsmasq-utils)" >&2; exit 2; }
ns=varo-rtb-$$
dir=$(mktemp -d /tmp/varo-rtb-XXXXXX)
cleanup() {
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
ip netns add "$ns"
ip -n "$ns" link add eth7 type veth peer name eth7p
ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0
ip -n "$ns" addr add 10.64.0.1/10 dev eth7
ip -n "$ns" addr add 2001:db8:77::1/64 dev eth7 nodad
for l in lo eth7p eth7; do ip -n "$ns" link set "$l" up; done
sleep 1
leases=$dir/leases
expiry=$(($(date +%s) + 86400))
{
    echo "duid 00:01:00:01:2c:aa:bb:cc:02:00:00:00:00:01"
    awk -v n="$n" -v e="$expiry" 'BEGIN {
        for (i = 0; i < n; i++) {
            mac = sprintf("02:cc:00:%02x:%02x:%02x", int(i / 65536), int(i / 256) % 256, i % 256)
            j = i + 256
            printf("%d %s 10.%d.%d.%d * 01:%s\n", e, mac, 64 + int(j / 65536), int(j / 256) % 256, j % 256, mac)
        }
        for (i = 0; i < 200; i++)
            printf("%d %d 2001:db8:77::%x * 00:01:00:01:2a:00:00:%02x:02:dd:00:00:00:%02x\n", e, 1000 + i, 256 + i, i, i)
    }'
} >"$leases"
cat >"$dir/conf" <<EOF
interface=eth7
port=0
dhcp-range=10.64.1.0,10.127.255.254,255.192.0.0,86400
dhcp-range=2001:db8:77::100,2001:db8:77::1ff,64,86400
dhcp-leasefile=$leases
dhcp-lease-max=300000
EOF
ip netns exec "$ns" dnsmasq --conf-file="$dir/conf" --pid-file="$dir/pid"
pid=$(cat "$dir/pid")
last=x
while :; do
    now=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.5
done
ms() { date +%s%3N; }
# Waits until the lease file holds none of the addresses of pattern $1, at most 60 s.
gone() {
    end=$(($(ms) + 60000))
    while grep -qE " ($1) " "$leases" && [ "$(ms)" -lt $end ]; do sleep 0.001; done
    left=$(grep -cE " ($1) " "$leases" || true)
}
v4() { awk -v from="$1" -v k="$2" '$3 !~ /:/ && NF == 5 { if (i >= from && i < from + k) print; i++ }' "$leases.start"; }
v6() { awk -v from="$1" -v k="$2" '$3 ~ /:/ && NF == 5 { if (i >= from && i < from + k) print; i++ }' "$leases.start"; }
cp "$leases" "$leases.start"
sduid=$(sed -n 's/^duid //p' "$leases")
at=0
for k in 10 100; do
    v4 $at $k >"$dir/set"
    pattern=$(awk '{ print $3 }' "$dir/set" | paste -sd'|' | sed 's/\./\\./g')
    t0=$(ms)
    while read -r _ mac ip _ clid; do ip netns exec "$ns" dhcp_release eth7 "$ip" "$mac" "$clid"; done <"$dir/set"
    gone "$pattern"
    echo "N=$n IPv4, $k leases: dhcp_release $(($(ms) - t0)) ms ($left still held)"
    at=$((at + k))
    v4 $at $k | awk '{ print "4 eth7", $3, $2, $5 }' >"$dir/req"
    t0=$(ms)
    ip netns exec "$ns" "$build/bin/lease-release" --pid "$pid" --wait-ms 60000 "$dir/req" "$leases"
    echo "N=$n IPv4, $k leases: lease-release $(($(ms) - t0)) ms"
    at=$((at + k))
done
# IPv6: lease-release first, since dnsmasq is still answering the retransmissions of
# dhcp_release6 (half a second each) long after that tool gave up.
at=0
k=10
v6 $at $k | awk -v s="$sduid" '{ print "6 eth7", $3, $5, $2, s }' >"$dir/req"
t0=$(ms)
ip netns exec "$ns" "$build/bin/lease-release" --pid "$pid" --wait-ms 60000 "$dir/req" "$leases"
echo "N=$n IPv6, $k leases: lease-release $(($(ms) - t0)) ms"
at=$((at + k))
v6 $at $k >"$dir/set"
pattern=$(awk '{ print $3 }' "$dir/set" | paste -sd'|')
t0=$(ms)
while read -r _ iaid ip _ duid; do
    ip netns exec "$ns" dhcp_release6 --iface eth7 --client-id "$duid" --server-id "$sduid" \
        --iaid "$iaid" --ip "$ip" >>"$dir/release6.out" 2>&1 || true
done <"$dir/set"
gone "$pattern"
echo "N=$n IPv6, $k leases: dhcp_release6 $(($(ms) - t0)) ms ($left still held; its messages: $(sort "$dir/release6.out" | uniq -c | tr -s ' \n' ' '))"
