#!/bin/sh
# Seeds a demo system root: a check-mode root (the service script assembles and checks the
# dnsmasq configuration but never starts a DHCP server), the server switched on for eth0
# (IPv4 and stateful IPv6) and for eth1 (IPv4, a small range nearly full), reservations of both
# families, a WPAD URL, and leases in both dnsmasq's lease file and the lease log: running ones,
# a reserved client's, one that ended a few minutes ago, and an IPv6 one.
#
#   demo-seed.sh --root DIR --bin DIR
#
# Everything goes through the programs a device runs: varo-webapi call for the web-API
# changes and the lease recorder, as dnsmasq would run it, for the lease log. The root must
# not exist yet or be an earlier demo root (it holds the marker .varo-demo-root).
set -eu

usage() {
    echo "usage: $0 --root DIR --bin DIR" >&2
    exit 2
}
root="" bin=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
    --root) root=$2 ;;
    --bin) bin=$2 ;;
    *) usage ;;
    esac
    shift 2
done
[ -n "$root" ] && [ -n "$bin" ] || usage
here=$(cd "$(dirname "$0")" && pwd -P)

if [ -e "$root" ]; then
    if [ ! -f "$root/.varo-demo-root" ]; then
        echo "$0: $root exists and is not a demo root; not touching it" >&2
        exit 1
    fi
    # The demo never starts dnsmasq, but a root switched to serve mode by hand might have.
    "$root/etc/rc.network" nat-stop-dhcp 2>/dev/null || true
    rm -rf "$root"
fi
mkdir -p "$root"
touch "$root/.varo-demo-root"
"$here/install-root.sh" --root "$root" --bin "$bin" --mode check --dns-port 0
root=$(cd "$root" && pwd -P)
bin=$(cd "$bin" && pwd -P)

calls_log="$root/var/lib/varo-dhcp/demo-seed.log"
call() {
    if ! "$bin/varo-webapi" call --root "$root" "$@" >>"$calls_log" 2>&1; then
        echo "$0: varo-webapi call $* failed:" >&2
        tail -n 20 "$calls_log" >&2
        exit 1
    fi
}

call VARO.Core.Network.DHCPServer 1 set '{"ifname": "eth0",
  "ipv4": {"enable": true, "begin": "192.168.50.100", "end": "192.168.50.199", "prefix": 24,
           "gateway": "192.168.50.1", "dns1": "192.168.50.1", "dns2": "", "domain": "demo.lan",
           "lease": 86400, "use_host_dns": false},
  "ipv6": {"enable": true, "type": "stateful", "prefix": "fd00:50::",
           "begin": "fd00:50::100", "end": "fd00:50::1ff", "gateway": "fd00:50::1",
           "dns1": "fd00:50::1", "dns2": "", "prefer_life_time": 3600,
           "valid_life_time": 7200, "use_host_dns": false}}'

call VARO.Core.Network.DHCPServer 1 set '{"ifname": "eth1",
  "ipv4": {"enable": true, "begin": "10.0.1.10", "end": "10.0.1.19", "prefix": 24,
           "gateway": "10.0.1.1", "dns1": "10.0.1.1", "dns2": "", "domain": "lab.lan",
           "lease": 3600, "use_host_dns": false}}'

call VARO.Core.Network.DHCPServer.Reservation 1 set '{"reservationData": [
  {"mac": "02:00:00:50:00:20", "ip": "192.168.50.20", "hostname": "nas-backup"},
  {"clid": "00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:30", "ip": "fd00:50::30",
   "hostname": "printer"}]}'

call VARO.Core.Network.DHCPServer.WPAD 1 set \
    '{"ifname": "eth0", "enable": true, "url": "http://192.168.50.1/wpad.dat"}'

# Leases: dnsmasq's lease file as dnsmasq writes it, and the lease log as the lease recorder
# fills it when dnsmasq reports the same leases.
now=$(date +%s)
leases="$root/etc/dhcpd/dhcpd.conf.leases"
record() { # action expiry identifier address hostname [interface]
    DNSMASQ_LEASE_EXPIRES=$2 DNSMASQ_INTERFACE=${6:-eth0} VARO_SYSROOT="$root" \
        "$bin/lease-recorder" "$1" "$3" "$4" ${5:+"$5"}
}
e1=$((now + 86000)) e2=$((now + 3 * 3600 + 120)) e3=$((now + 86400)) e6=$((now + 7000))
gone=$((now - 600))
{
    echo "$e1 02:00:00:50:01:01 192.168.50.101 laptop 01:02:00:00:50:01:01"
    echo "$e2 02:00:00:50:01:02 192.168.50.102 phone *"
    echo "$e3 02:00:00:50:00:20 192.168.50.20 nas-backup *"
    echo "$gone 02:00:00:50:01:50 192.168.50.150 old-tv *"
    for i in 0 1 2 3 4 5 6 7 8; do
        echo "$((now + 600 + i * 300)) 02:00:00:01:00:1$i 10.0.1.1$i lab-$i *"
    done
    echo "duid 00:01:00:01:2c:3d:4e:5f:02:00:00:50:00:01"
    echo "$e6 1234 fd00:50::130 tablet 00:01:00:01:2c:3d:4e:60:02:00:00:50:01:30"
} >"$leases"
record add "$e1" 02:00:00:50:01:01 192.168.50.101 laptop
record add "$e2" 02:00:00:50:01:02 192.168.50.102 phone
record add "$e3" 02:00:00:50:00:20 192.168.50.20 nas-backup
record add "$gone" 02:00:00:50:01:50 192.168.50.150 old-tv
for i in 0 1 2 3 4 5 6 7 8; do
    record add "$((now + 600 + i * 300))" "02:00:00:01:00:1$i" "10.0.1.1$i" "lab-$i" eth1
done
record add "$e6" 00:01:00:01:2c:3d:4e:60:02:00:00:50:01:30 fd00:50::130 tablet

echo "demo root ready: $root" >&2
