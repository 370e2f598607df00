#!/bin/sh
# Device removal ("delete_devices" through `varo-webapi serve`) against a real dnsmasq
# holding N leases: the removal of 1, 10 and 1,000 devices inside the running dnsmasq, and
# the removal of 1 and 10 by the stop-edit-start it falls back to (the only way before the
# release), with the time dnsmasq then needs before it answers again.
#
#   bench/removal_bench.sh BUILD_DIR N...      (as root; makes and removes its own namespace)
#   BEFORE_ALL=1 bench/removal_bench.sh ...    the fall-back removal of 1,000 too (N >= 5,000)
#
# For each N: dnsmasq's lease file and the lease log get N leases of 10.64.0.0/10 from
# bench/seed_leases.py (host names, addresses where dnsmasq's hash puts them; SEED=packed for
# the old seeding: no names, packed at the range's start), dnsmasq is started through
# rc.network nat-restart-dhcp, and the benchmark waits until dnsmasq has read its leases and
# its script helper has run the repeats of them (both idle). Then, with the release: each
# removal's wall-clock time as curl sees it (one HTTP request), whether the dnsmasq pid
# stayed and whether dnsmasq's file still holds a removed device; and the fall-back, forced
# by taking lease-release out of the root's bin folder: the request's time, and the time
# until the new dnsmasq's CPU time stops growing (it has read its leases and its helper runs
# the repeats: busy, not deaf). Around every removal bench/dhcp_prober.py, in a client
# namespace, sends a DHCPDISCOVER from a new MAC every 20 ms (50 ms from 100,000 leases on,
# PROBE_MS to choose): "deaf" is the longest stretch without an OFFER, from a second before
# the request until every DISCOVER of two seconds after it was answered.
set -eu
build=$(cd "$1" && pwd -P)
shift
src=$(cd "$(dirname "$0")/.." && pwd -P)
ns=varo-rmb-$$
cns=varo-rmbc-$$
dir=$(mktemp -d /tmp/varo-rmb-XXXXXX)
# dnsmasq reads the hosts and options files after it dropped root: its user must reach them.
chmod 755 "$dir"
root=$dir/root
serve=""
probe_pid=""
. "$src/bench/service_lib.sh"
cleanup() {
    for pid in $serve $probe_pid; do kill "$pid" 2>/dev/null || true; done
    kill_dnsmasq "$root"
    one_ns_cleanup
}
trap cleanup EXIT INT TERM
case "${SEED:-spread}" in
spread) seed_flags="" ;;
packed) seed_flags="--packed --no-names" ;;
*) echo "SEED must be spread or packed" >&2; exit 2 ;;
esac
one_ns 10.64.0.1/10
client_ns 10.64.0.2/10
mkdir -p "$root/var/log"
# The root's programs: links to the build's, so that taking lease-release away (rc.network
# then falls back to a restart) leaves the assembled configuration as it is.
mkdir "$dir/bin"
for f in "$build/bin"/*; do ln -s "$f" "$dir/bin/"; done
"$src/system/install-root.sh" --root "$root" --bin "$dir/bin" --mode serve --dns-port 0 \
    --no-ping yes --dnsmasq-log "$root/var/log/dnsmasq.log"
ip netns exec "$ns" "$build/bin/varo-webapi" call --root "$root" VARO.Core.Network.DHCPServer 1 set \
    '{"ifname": "eth7", "ipv4": {"enable": true, "begin": "10.64.1.0", "end": "10.127.255.254",
      "prefix": 10, "gateway": "10.64.0.1", "dns1": "10.64.0.1", "dns2": "", "domain": "",
      "lease": 86400, "use_host_dns": false}}' >/dev/null 2>&1
serve_in "$ns" "$build" "$root" "$dir/serve.err"
serve=$!

leases=$root/etc/dhcpd/dhcpd.conf.leases
pidfile=$root/var/run/varo-dhcp/dnsmasq.pid
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo gone; }
# Returns once process $1 has used no CPU time for 0.5 s.
wait_quiet() {
    last=$(cpu "$1") quiet=0
    while [ $quiet -lt 5 ]; do
        sleep 0.1
        now=$(cpu "$1")
        if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; fi
        last=$now
    done
}
# dnsmasq has read its leases, and its helper has run their repeats.
wait_settled() {
    main=$(cat "$pidfile")
    wait_quiet "$main"
    helper=$(pgrep -P "$main" | head -n1 || true)
    [ -z "$helper" ] || wait_quiet "$helper"
}
# delete_devices of devices $1 .. $1+$2-1; prints the request's milliseconds.
remove() {
    {
        printf '{"ipv4": ['
        i=$1 sep=""
        while [ $i -lt $(($1 + $2)) ]; do
            printf '%s"%s"' "$sep" "$(client_mac $i)"
            sep=,
            i=$((i + 1))
        done
        printf ']}'
    } >"$dir/request.json"
    ip netns exec "$ns" curl -s -o "$dir/answer" -w '%{time_total}' -X POST \
        --data-binary @"$dir/request.json" \
        "http://127.0.0.1:$port/webapi/VARO.Core.Network.DHCPServer.ClientList/1/delete_devices" |
        awk '{ printf("%.1f", $1 * 1000) }'
    grep -q '"success":true' "$dir/answer" || echo " (answer: $(cat "$dir/answer"))"
}
held() { grep -c " 10\.[0-9.]* [^ ]* 01:$(client_mac "$1")\$" "$leases" || true; }

# The removal of $2 devices from device $1 on, by the release or (with $3 = before) by the
# fall-back; one line of figures.
measure() {
    pid=$(cat "$pidfile")
    if [ "$3" = before ]; then rm "$dir/bin/lease-release"; fi
    rm -f "$dir/until"
    probe_start "$dir/probe" --interval "$interval" --seconds 600 --until "$dir/until"
    sleep 1
    t0=$(date +%s%3N)
    ms=$(remove "$1" "$2")
    t1=$(date +%s%3N)
    touch "$dir/until"
    ln -sf "$build/bin/lease-release" "$dir/bin/lease-release"
    main=$(cat "$pidfile")
    [ "$main" = "$pid" ] && same=yes || same=no
    if [ "$3" = before ]; then
        wait_quiet "$main"
        busy=$(($(date +%s%3N) - t1 - 500))
    fi
    probe_wait
    deaf="deaf $(probe_field deaf_ms "$dir/probe") ms ($(probe_field missed "$dir/probe") DISCOVERs unanswered)"
    if [ "$3" = before ]; then
        echo "  stop-edit-start: $2 devices in $ms ms, $deaf, then dnsmasq busy for $busy ms more; dnsmasq pid kept: $same; first device still in dnsmasq's file: $(held "$1")"
    else
        echo "  release: $2 devices in $ms ms, $deaf; dnsmasq pid kept: $same; first device still in dnsmasq's file: $(held "$1")"
    fi
    echo "    prober: $(probe_report "$dir/probe" "$t0")"
    wait_settled
}

run() {
    n=$1
    ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp
    interval=$(probe_interval "$n")
    # shellcheck disable=SC2086 # the flags are words
    python3 "$src/bench/seed_leases.py" "$root/etc/dhcpd" "$n" 10.64.1.0 10.127.255.254 eth7 $seed_flags
    t0=$(date +%s%3N)
    ip netns exec "$ns" "$root/etc/rc.network" nat-restart-dhcp 2>/dev/null
    wait_settled
    echo "N=$n: dnsmasq started and settled in $(($(date +%s%3N) - t0 - 500)) ms"
    # Devices from the start for the release, from the end for the fall-back, so each
    # removal meets devices that hold leases; the release of 1,000 comes last (at 1,000
    # leases it takes every lease left).
    measure 0 1 after
    measure 1 10 after
    measure $((n - 1)) 1 before
    measure $((n - 11)) 10 before
    if [ "${BEFORE_ALL:-0}" = 1 ] && [ "$n" -ge 5000 ]; then measure $((n - 1011)) 1000 before; fi
    measure 11 1000 after
}
for n in "$@"; do run "$n"; done
