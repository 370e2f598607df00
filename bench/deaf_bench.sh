#!/bin/sh
# How long clients go unanswered while the DHCP service changes: a serve-mode root with a real
# dnsmasq and N leases, every change made through `varo-webapi serve`, against ISC Kea's DHCPv4
# server (memfile, lease_cmds hook) holding the same leases, the same prober asking both.
#
#   bench/deaf_bench.sh BUILD_DIR N...      (as root; makes and removes its own namespaces)
#   KEA=0 bench/deaf_bench.sh ...           without Kea
#   SEED=packed|no-names bench/deaf_bench.sh ...   the leases packed at the range's start
#                                           without names (as the benchmarks seeded them
#                                           before), or spread but without host names
#   PROBE_MS=X                              the prober's interval (20 ms, 50 from 100,000 on)
#   BURST_SECONDS=S                         the bound of the burst's probe run (400)
#   IDLE_ONLY=1                             dnsmasq's start and idle rows only, no Kea
#
# Two namespaces: the server's (eth7 10.64.0.1/14, range 10.64.1.0-10.67.255.254) and a
# client network's (eth7p 10.64.0.2/14), where bench/dhcp_prober.py sends a DHCPDISCOVER from
# a new MAC every interval. For each N, bench/seed_leases.py writes N leases with host names
# at the addresses dnsmasq's own hash gives their clients, in dnsmasq's files and in Kea's
# memfile. Each change runs under a prober run of its own: the prober starts, the change is
# made a second later, and the prober stops two seconds after the change returned, once two
# seconds have passed with no stretch of three intervals without an OFFER (or at its bound).
# One row per change: the request's time and the prober's report (deaf_ms: the longest
# stretch without an OFFER, and when it lay relative to the change's start).
#
# Changes, in this order, dnsmasq first started on the seeded files by nat-restart-dhcp:
#   start        the first start on the N leases (no dnsmasq ran before)
#   idle         nothing changes, 5 s (an OFFER's own latency at N leases)
#   server set   the lease time changed (rewrites the interface's fragment: a restart)
#   reservation  one reservation set, edited each time
#   wpad set     WPAD on, then its URL changed
#   delete 10 / delete 100   delete_devices of seeded clients
#   burst        a server set, 2 s after its start a removal of 10 devices, 2 s after that
#                a reservation set, each request on its own
# Kea, before dnsmasq at each N: config-set of the whole configuration for a server, a
# reservation (in the subnet, since host_cmds is not free) and a WPAD change, lease4-del by
# hardware address for removals, one connection per command.
set -eu
build=$(cd "$1" && pwd -P)
shift
src=$(cd "$(dirname "$0")/.." && pwd -P)
ns=varo-db-$$
cns=varo-dbc-$$
dir=$(mktemp -d /tmp/varo-db-XXXXXX)
# dnsmasq reads the hosts and options files after it dropped root: its user must reach them.
chmod 755 "$dir"
root=$dir/root
serve=""
kea=""
probe_pid=""
. "$src/bench/service_lib.sh"
cleanup() {
    for pid in $serve $kea $probe_pid; do kill "$pid" 2>/dev/null || true; done
    kill_dnsmasq "$root"
    one_ns_cleanup
}
trap cleanup EXIT INT TERM

use_kea=${KEA:-1}
[ "${IDLE_ONLY:-0}" = 0 ] || use_kea=0
if [ "$use_kea" = 1 ] && ! command -v kea-dhcp4 >/dev/null; then
    apt-get install -y kea-dhcp4-server >/dev/null ||
        { echo "kea-dhcp4 is missing (apt-get install kea-dhcp4-server, or KEA=0)" >&2; exit 2; }
fi
hook=""
[ "$use_kea" = 1 ] && hook=$(find /usr/lib -name libdhcp_lease_cmds.so 2>/dev/null | head -n1)
[ "$use_kea" = 0 ] || [ -n "$hook" ] || { echo "Kea's lease_cmds hook is missing" >&2; exit 2; }
seed=${SEED:-spread}
case "$seed" in
spread) seed_flags="" ;;
packed) seed_flags="--packed --no-names" ;;
no-names) seed_flags="--no-names" ;;
*) echo "SEED must be spread, packed or no-names" >&2; exit 2 ;;
esac

begin=10.64.1.0
end=10.67.255.254
one_ns 10.64.0.1/14
client_ns 10.64.0.2/14
"$src/system/install-root.sh" --root "$root" --bin "$build/bin" --mode serve --dns-port 0 \
    --no-ping yes --dnsmasq-log "$root/var/log/dnsmasq.log"
mkdir -p "$root/var/log"
serve_in "$ns" "$build" "$root" "$dir/serve.err"
serve=$!

ms() { date +%s%3N; }

# post API METHOD JSON: one request to serve; prints its milliseconds (curl's), and the
# answer too when it is not a success.
post() {
    req=$(mktemp "$dir/request.XXXXXX")
    printf '%s' "$3" >"$req"
    ip netns exec "$ns" curl -s -m 900 -o "$req.answer" -w '%{time_total}' -X POST \
        --data-binary @"$req" "http://127.0.0.1:$port/webapi/$1/1/$2" |
        awk '{ printf("%.0f", $1 * 1000) }'
    grep -q '"success":true' "$req.answer" 2>/dev/null || printf ' (answer: %s)' "$(cat "$req.answer" 2>/dev/null)"
    rm -f "$req" "$req.answer"
}
server_set() {
    post VARO.Core.Network.DHCPServer set '{"ifname": "eth7", "ipv4": {"enable": true,
        "begin": "'$begin'", "end": "'$end'", "prefix": 14, "gateway": "10.64.0.1",
        "dns1": "10.64.0.1", "dns2": "", "domain": "", "lease": '"$1"', "use_host_dns": false}}'
}
reservation_set() {
    post VARO.Core.Network.DHCPServer.Reservation set \
        '{"reservationData": [{"mac": "02:ee:00:00:00:01", "ip": "'"$1"'", "hostname": "reserved-1"}]}'
}
wpad_set() { post VARO.Core.Network.DHCPServer.WPAD set '{"ifname": "eth7", "enable": true, "url": "'"$1"'"}'; }
# delete_set FIRST COUNT: seeded clients FIRST .. FIRST+COUNT-1.
delete_set() {
    list=$(i=$1; sep=""; while [ $i -lt $(($1 + $2)) ]; do printf '%s"%s"' "$sep" "$(client_mac $i)"; sep=,; i=$((i + 1)); done)
    post VARO.Core.Network.DHCPServer.ClientList delete_devices "{\"ipv4\": [$list]}"
}

# Kea: its whole Dhcp4 configuration, with valid lifetime $1, reservation address $2 (none
# when empty) and WPAD URL $3 (none when empty).
kea_dhcp4() {
    res="" opt=""
    [ -z "$2" ] || res='{"hw-address": "02:ee:00:00:00:01", "ip-address": "'"$2"'", "hostname": "reserved-1"}'
    [ -z "$3" ] || opt='{"name": "wpad", "code": 252, "space": "dhcp4", "data": "'"$3"'"}'
    printf '%s' '{"Dhcp4": {"interfaces-config": {"interfaces": ["eth7"]},
  "control-socket": {"socket-type": "unix", "socket-name": "'"$dir/kea.sock"'"},
  "lease-database": {"type": "memfile", "persist": true, "name": "'"$dir/leases4.csv"'", "lfc-interval": 0},
  "hooks-libraries": [{"library": "'"$hook"'"}],
  "valid-lifetime": '"$1"',
  "option-def": [{"name": "wpad", "code": 252, "type": "string", "space": "dhcp4"}],
  "subnet4": [{"id": 1, "subnet": "10.64.0.0/14", "pools": [{"pool": "'"$begin - $end"'"}],
    "option-data": [{"name": "routers", "data": "10.64.0.1"}, {"name": "domain-name-servers", "data": "10.64.0.1"}'"${opt:+, $opt}"'],
    "reservations": ['"$res"']}],
  "loggers": [{"name": "kea-dhcp4", "output_options": [{"output": "'"$dir/kea.log"'"}], "severity": "WARN"}]}}'
}
# kea_config LIFETIME RES WPAD: one config-set to Kea; prints its milliseconds.
kea_config() {
    cmd=$(mktemp "$dir/kea.cmd.XXXXXX")
    { printf '{"command": "config-set", "arguments": '; kea_dhcp4 "$@" | tr -d '\n'; printf '}\n'; } >"$cmd"
    python3 "$src/bench/kea_send.py" "$dir/kea.sock" "$cmd"
}
# kea_delete FIRST COUNT: lease4-del by hardware address of seeded clients FIRST on.
kea_delete() {
    cmd=$(mktemp "$dir/kea.cmd.XXXXXX")
    i=$1
    while [ $i -lt $(($1 + $2)) ]; do
        printf '{"command": "lease4-del", "arguments": {"identifier-type": "hw-address", "identifier": "%s", "subnet-id": 1}}\n' "$(client_mac $i)"
        i=$((i + 1))
    done >"$cmd"
    python3 "$src/bench/kea_send.py" "$dir/kea.sock" "$cmd"
}

# burst SERVER_FN REMOVAL_FN RESERVATION_FN: the three requests 2 s apart, each in the
# background; prints their milliseconds.
burst() {
    $1 >"$dir/burst.1" &
    sleep 2
    $2 >"$dir/burst.2" &
    sleep 2
    $3 >"$dir/burst.3" &
    wait
    echo "server $(cat "$dir/burst.1") / removal $(cat "$dir/burst.2") / reservation $(cat "$dir/burst.3")"
}

# measure SERVER LABEL BOUND CMD...: a prober run of at most BOUND seconds around CMD, made
# one second after the prober started; one row.
measure() {
    who=$1 label=$2 bound=$3
    shift 3
    rm -f "$dir/until"
    probe_start "$dir/probe" --interval "$interval" --seconds "$bound" --until "$dir/until"
    sleep 1
    t0=$(ms)
    took=$("$@")
    touch "$dir/until"
    probe_wait
    echo "$who n=$n $label: request ${took} ms; $(probe_report "$dir/probe" "$t0")"
}
idle() { sleep 5; echo "-"; }
dnsmasq_start() {
    t=$(ms)
    ip netns exec "$ns" "$root/etc/rc.network" nat-restart-dhcp 2>"$dir/start.err"
    echo $(($(ms) - t))
}

kea_run() {
    kea_dhcp4 86400 "" "" >"$dir/kea.conf"
    rm -f "$dir/kea.sock"
    KEA_PIDFILE_DIR=$dir KEA_LOCKFILE_DIR=$dir ip netns exec "$ns" kea-dhcp4 -c "$dir/kea.conf" \
        >"$dir/kea.out" 2>&1 &
    kea=$!
    for _ in $(seq 600); do [ -S "$dir/kea.sock" ] && break; sleep 0.1; done
    [ -S "$dir/kea.sock" ] || { echo "Kea did not start: $(tail -5 "$dir/kea.out")" >&2; exit 1; }
    measure kea idle 30 idle
    measure kea "server set" 60 kea_config 43200 "" ""
    measure kea "reservation set" 60 kea_config 43200 10.64.0.20 ""
    measure kea "reservation edit" 60 kea_config 43200 10.64.0.21 ""
    measure kea "wpad set" 60 kea_config 43200 10.64.0.21 http://wpad.example.com/wpad.dat
    measure kea "wpad change" 60 kea_config 43200 10.64.0.21 http://wpad.example.com/proxy.pac
    measure kea "delete 10" 60 kea_delete 0 10
    measure kea "delete 100" 60 kea_delete 10 100
    measure kea burst 120 burst "kea_config 86400 10.64.0.21 http://wpad.example.com/proxy.pac" \
        "kea_delete 110 10" "kea_config 86400 10.64.0.22 http://wpad.example.com/proxy.pac"
    kill "$kea"
    wait "$kea" 2>/dev/null || true
    kea=""
}

dnsmasq_run() {
    measure dnsmasq start 300 dnsmasq_start
    measure dnsmasq idle 30 idle
    [ "${IDLE_ONLY:-0}" = 0 ] || return 0
    measure dnsmasq "server set" 300 server_set 43200
    measure dnsmasq "reservation set" 300 reservation_set 10.64.0.20
    measure dnsmasq "reservation edit" 300 reservation_set 10.64.0.21
    measure dnsmasq "wpad set" 300 wpad_set http://wpad.example.com/wpad.dat
    measure dnsmasq "wpad change" 300 wpad_set http://wpad.example.com/proxy.pac
    measure dnsmasq "delete 10" 300 delete_set 0 10
    measure dnsmasq "delete 100" 300 delete_set 10 100
    measure dnsmasq burst "${BURST_SECONDS:-400}" burst "server_set 86400" "delete_set 110 10" \
        "reservation_set 10.64.0.22"
}

for n in "$@"; do
    interval=$(probe_interval "$n")
    kill_dnsmasq "$root"
    # The module's own state back to the start: no reservation, WPAD off, the first lease time.
    server_set 86400 >/dev/null
    post VARO.Core.Network.DHCPServer.Reservation set '{"reservationData": []}' >/dev/null
    post VARO.Core.Network.DHCPServer.WPAD set '{"ifname": "eth7", "enable": false, "url": ""}' >/dev/null
    kill_dnsmasq "$root"
    t=$(ms)
    # shellcheck disable=SC2086 # the flags are words
    python3 "$src/bench/seed_leases.py" "$root/etc/dhcpd" "$n" "$begin" "$end" eth7 $seed_flags \
        --kea "$dir/leases4.csv"
    echo "n=$n: seeded ($seed) in $(($(ms) - t)) ms, prober every $interval ms"
    if [ "$use_kea" = 1 ]; then kea_run; fi
    dnsmasq_run
done
