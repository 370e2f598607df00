#!/bin/sh
# The peer's figure for a device removal: ten `lease4-del` commands to ISC Kea's DHCPv4
# server (Debian package kea-dhcp4-server, its lease_cmds hook) holding N leases in its
# memfile, each command on a connection of its own to Kea's control socket, timed from the
# first connection to the last answer (python3, so no process start is counted).
#
#   bench/kea_lease_del_bench.sh N...      (as root; makes and removes its own namespace)
#
# Kea answers no client here (no interface is configured); it runs in a namespace of its own.
set -eu
command -v kea-dhcp4 >/dev/null || { echo "kea-dhcp4 is needed (apt-get install kea-dhcp4-server)" >&2; exit 2; }
hook=$(find /usr/lib -name libdhcp_lease_cmds.so 2>/dev/null | head -n1)
[ -n "$hook" ] || { echo "Kea's lease_cmds hook is needed" >&2; exit 2; }
ns=varo-kea-$$
dir=$(mktemp -d /tmp/varo-kea-XXXXXX)
kea=""
cleanup() {
    [ -n "$kea" ] && kill "$kea" 2>/dev/null || true
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
ip netns add "$ns"
ip -n "$ns" link set lo up

run() {
    n=$1
    expiry=$(($(date +%s) + 86400))
    awk -v n="$n" -v e="$expiry" 'BEGIN {
        print "address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context"
        for (i = 0; i < n; i++) {
            j = i + 256
            printf("10.%d.%d.%d,02:cc:%02x:%02x:%02x:%02x,,86400,%d,1,0,0,,0,\n", 64 + int(j / 65536), int(j / 256) % 256, j % 256,
                   int(i / 16777216), int(i / 65536) % 256, int(i / 256) % 256, i % 256, e)
        }
    }' >"$dir/leases4.csv"
    cat >"$dir/kea.conf" <<EOF
{"Dhcp4": {
  "interfaces-config": {"interfaces": []},
  "control-socket": {"socket-type": "unix", "socket-name": "$dir/kea.sock"},
  "lease-database": {"type": "memfile", "persist": true, "name": "$dir/leases4.csv", "lfc-interval": 0},
  "hooks-libraries": [{"library": "$hook"}],
  "subnet4": [{"id": 1, "subnet": "10.64.0.0/10", "pools": [{"pool": "10.64.1.0 - 10.127.255.254"}]}],
  "loggers": [{"name": "kea-dhcp4", "output_options": [{"output": "$dir/kea.log"}], "severity": "WARN"}]
}}
EOF
    rm -f "$dir/kea.sock"
    KEA_PIDFILE_DIR=$dir KEA_LOCKFILE_DIR=$dir ip netns exec "$ns" kea-dhcp4 -c "$dir/kea.conf" \
        >"$dir/kea.out" 2>&1 &
    kea=$!
    for _ in $(seq 600); do [ -S "$dir/kea.sock" ] && break; sleep 0.1; done
    [ -S "$dir/kea.sock" ] || { echo "Kea did not start: $(tail -5 "$dir/kea.out")" >&2; exit 1; }
    python3 - "$dir/kea.sock" "$n" <<'EOF'
import json, socket, sys, time
path, n = sys.argv[1], int(sys.argv[2])
def command(text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(text.encode())
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
        try:
            reply = json.loads(answer)
            break
        except ValueError:
            continue
    s.close()
    return reply
def address(i):
    j = i + 256
    return "10.%d.%d.%d" % (64 + j // 65536, j // 256 % 256, j % 256)
for round_, first in enumerate((0, 10, 20)):
    start = time.perf_counter()
    results = [command(json.dumps({"command": "lease4-del", "arguments": {"ip-address": address(i)}}))["result"]
               for i in range(first, first + 10)]
    took = (time.perf_counter() - start) * 1000
    print("N=%d: ten lease4-del to Kea in %.1f ms (results %s)" % (n, took, sorted(set(results))))
EOF
    kill "$kea"
    wait "$kea" 2>/dev/null || true
    kea=""
}
for n in "$@"; do run "$n"; done
