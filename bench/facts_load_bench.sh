#!/bin/sh
# How well serve's device facts follow dnsmasq under DHCP load: perfdhcp, as a relay agent
# from a second network namespace, asks for new clients at RATE a second for SECONDS; serve
# runs beside dnsmasq with one reader on its event stream (/webapi/facts/events) that stamps
# each "added" event as it arrives. Printed: the leases dnsmasq granted a second, the added
# events a second the stream delivered while the load ran, and how long after the load the
# stream had caught up with every record of the log.
#
#   bench/facts_load_bench.sh BUILD_DIR [SECONDS] [RATE]   (as root; default 15 s, 2000/s)
#
# Addresses come from 198.18.0.0/16 (set aside for benchmarks) and never leave the two
# namespaces, which the script makes and removes.
set -eu
build=$(cd "$1" && pwd -P)
seconds=${2:-15}
rate=${3:-2000}
src=$(cd "$(dirname "$0")/.." && pwd -P)
sns=varo-fbs-$$
cns=varo-fbc-$$
dir=$(mktemp -d /tmp/varo-fb-XXXXXX)
root=$dir/root
cleanup() {
    [ -x "$root/etc/rc.network" ] && ip netns exec "$sns" "$root/etc/rc.network" nat-stop-dhcp 2>/dev/null || true
    for ns in "$sns" "$cns"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
command -v perfdhcp >/dev/null || { echo "perfdhcp is needed (apt-get install kea-admin)" >&2; exit 2; }

ip netns add "$sns"
ip netns add "$cns"
ip -n "$sns" link add eth7 type veth peer name relay0 netns "$cns"
ip -n "$sns" addr add 198.18.0.1/16 dev eth7
ip -n "$cns" addr add 198.18.0.2/16 dev relay0
for ns in "$sns" "$cns"; do ip -n "$ns" link set lo up; done
ip -n "$sns" link set eth7 up
ip -n "$cns" link set relay0 up
"$src/system/install-root.sh" --root "$root" --bin "$build/bin" --mode serve --dns-port 0 \
    --no-ping yes --dnsmasq-log "$root/var/log/dnsmasq.log"
mkdir -p "$root/var/log"
ip netns exec "$sns" "$build/bin/varo-webapi" call --root "$root" VARO.Core.Network.DHCPServer 1 set \
    '{"ifname": "eth7", "ipv4": {"enable": true, "begin": "198.18.1.1", "end": "198.18.250.250",
      "prefix": 16, "gateway": "198.18.0.1", "dns1": "198.18.0.1", "dns2": "", "domain": "",
      "lease": 3600, "use_host_dns": false}}' >/dev/null
log=$root/etc/dhcpd/dhcpd-leases.log

ip netns exec "$sns" "$build/bin/varo-webapi" serve --root "$root" --listen 127.0.0.1:0 --no-token \
    2>"$dir/serve.err" &
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^varo-webapi: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$dir/serve.err")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "serve did not start: $(cat "$dir/serve.err")" >&2; exit 1; }

# The stream's reader: one line "<monotonic seconds>" per added event.
ip netns exec "$sns" python3 -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /webapi/facts/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
out = open(sys.argv[2], "w", buffering=1)
rest = b""
while True:
    data = s.recv(65536)
    if not data:
        break
    rest += data
    *lines, rest = rest.split(b"\n")
    now = time.monotonic()
    for line in lines:
        if line == b"event: added":
            out.write("%.6f\n" % now)
' "$port" "$dir/added" &
reader=$!
sleep 0.5

start=$(python3 -c 'import time; print(time.monotonic())')
ip netns exec "$cns" perfdhcp -4 -l 198.18.0.2 -b mac=02:fb:00:00:00:00 -R 1000000 -r "$rate" \
    -p "$seconds" -W 1000000 198.18.0.1 2>/dev/null | awk '/^Rate:/ { print $2; exit }' >"$dir/granted"
end=$(python3 -c 'import time; print(time.monotonic())')
# Caught up: as many added events as records in the log (the recorder appends one per lease).
records=0
for _ in $(seq 600); do
    records=$(wc -l <"$log")
    [ "$(wc -l <"$dir/added")" -ge "$records" ] && break
    sleep 0.05
done
caught=$(python3 -c 'import time; print(time.monotonic())')
kill "$reader" 2>/dev/null || true
awk -v start="$start" -v end="$end" -v caught="$caught" -v records="$records" \
    -v granted="$(cat "$dir/granted")" '
    $1 <= end { during++ }
    { n++ }
    END {
        printf("dnsmasq granted %s leases/s; the stream delivered %.0f added events/s during the load, %d of %d records in all; caught up %.0f ms after the load\n",
               granted, during / (end - start), n, records, (caught - end) * 1000)
    }' "$dir/added"
