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
# dnsmasq reads the hosts and options files after it dropped root: its user must reach them.
chmod 755 "$dir"
root=$dir/root
. "$src/bench/service_lib.sh"
trap relay_cleanup EXIT INT TERM
command -v perfdhcp >/dev/null || { echo "perfdhcp is needed (apt-get install kea-admin)" >&2; exit 2; }
relay_testbed "$build"
log=$root/etc/dhcpd/dhcpd-leases.log

serve_in "$sns" "$build" "$root" "$dir/serve.err"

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
