#!/bin/sh
# Restart settle time of a serve-mode root holding N leases, and the time of one
# "delete_devices" at that size.
#
#   bench/restart_bench.sh BUILD_DIR N...      (as root; makes and removes its own namespace)
#   SCRIPT_FLOOR=1 bench/restart_bench.sh ...    also each N with a program that does nothing
#                                               (static, built with cc) as dnsmasq's script
#
# For each N: dnsmasq's lease file and the lease log are filled with N leases of a /16 range
# by bench/seed_leases.py (host names, addresses where dnsmasq's hash puts them; SEED=packed
# for the old seeding: no names, packed at the range's start), then `rc.network
# nat-restart-dhcp` starts dnsmasq, which reads them and runs the lease recorder once per
# lease ("old"). bench/dhcp_prober.py in a client namespace sends a DHCPDISCOVER from a new
# MAC every 20 ms (50 ms from 100,000 leases on, PROBE_MS to choose) around the start:
# "answers" is when the first OFFER came back, counted from the start's beginning (the
# prober's report follows on a line of its own). Settled is when dnsmasq's script helper has run the repeats (its
# CPU time stops growing): dnsmasq answers meanwhile, so settle is CPU time, not a gap. Then a stop right after a restart, and one device removed through `varo-webapi
# call` right after a restart (inside the running dnsmasq since the removal releases leases;
# bench/removal_bench.sh times removals), both meeting the new dnsmasq's repeats, and
# another removal once the helper is quiet. "kills" counts the stop's bound being
# reached, "repeats_cut" the stops that ended the repeats at once.
set -eu
build=$(cd "$1" && pwd -P)
shift
src=$(cd "$(dirname "$0")/.." && pwd -P)
ns=varo-rb-$$
cns=varo-rbc-$$
dir=$(mktemp -d /tmp/varo-rb-XXXXXX)
# dnsmasq reads the hosts and options files after it dropped root: its user must reach them.
chmod 755 "$dir"
root=$dir/root
. "$src/bench/service_lib.sh"
probe_pid=""
cleanup() {
    [ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true
    kill_dnsmasq "$root"
    one_ns_cleanup
}
trap cleanup EXIT INT TERM
case "${SEED:-spread}" in
spread) seed_flags="" ;;
packed) seed_flags="--packed --no-names" ;;
*) echo "SEED must be spread or packed" >&2; exit 2 ;;
esac
one_ns 10.77.0.1/16
client_ns 10.77.0.2/16
"$src/system/install-root.sh" --root "$root" --bin "$build/bin" --mode serve --dns-port 0 \
    --no-ping yes --dnsmasq-log "$root/var/log/dnsmasq.log"
mkdir -p "$root/var/log"
if [ "${SCRIPT_FLOOR:-0}" = 1 ]; then noop_bin "$build/bin" "$dir/floor"; fi
call() { ip netns exec "$ns" "$build/bin/varo-webapi" call --root "$root" "$@"; }
call VARO.Core.Network.DHCPServer 1 set '{"ifname": "eth7", "ipv4": {"enable": true,
    "begin": "10.77.0.10", "end": "10.77.250.250", "prefix": 16, "gateway": "10.77.0.1",
    "dns1": "10.77.0.1", "dns2": "", "domain": "", "lease": 86400, "use_host_dns": false}}' >/dev/null
ms() { date +%s%3N; }
# Returns once dnsmasq's script helper (the child of the dnsmasq in the pid file) has used
# no CPU time for 0.5 s: its script runs are too short to be seen as processes.
wait_idle() {
    main=$(cat "$root/var/run/varo-dhcp/dnsmasq.pid")
    helper=$(pgrep -P "$main" | head -n1)
    cpu() { awk '{ print $14 + $15 }' "/proc/$helper/stat" 2>/dev/null || echo gone; }
    last=$(cpu) quiet=0
    while [ $quiet -lt 5 ]; do
        sleep 0.1
        now=$(cpu)
        if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; fi
        last=$now
    done
}
run() {
    n=$1
    ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp
    # shellcheck disable=SC2086 # the flags are words
    python3 "$src/bench/seed_leases.py" "$root/etc/dhcpd" "$n" 10.77.0.10 10.77.250.250 eth7 $seed_flags
    rm -f "$dir/until"
    probe_start "$dir/probe" --interval "$(probe_interval "$n")" --seconds 600 --until "$dir/until"
    sleep 1
    t0=$(ms)
    ip netns exec "$ns" "$root/etc/rc.network" nat-restart-dhcp 2>"$dir/restart.err"
    t1=$(ms)
    touch "$dir/until"
    probe_wait
    answers=$(probe_field first_offer "$dir/probe")
    answers=$((answers - t0))
    # Settled: the helper has run every repeat (the quiet half second not counted).
    wait_idle
    t2=$(($(ms) - 500))
    # A stop, then the removal, each right after a restart, while the repeats still run and
    # no lease has changed: both end the repeats at once.
    ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp 2>"$dir/stop.err"
    ip netns exec "$ns" "$root/etc/rc.network" nat-restart-dhcp 2>>"$dir/restart.err"
    tstop=$(ms)
    ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp 2>>"$dir/stop.err"
    tstopped=$(ms)
    ip netns exec "$ns" "$root/etc/rc.network" nat-restart-dhcp 2>>"$dir/restart.err"
    t3=$(ms)
    call VARO.Core.Network.DHCPServer.ClientList 1 delete_devices "{\"ipv4\": [\"$(client_mac 5)\"]}" >/dev/null
    t4=$(ms)
    # And once dnsmasq's script helper has run everything the restart queued.
    wait_idle
    t5=$(ms)
    call VARO.Core.Network.DHCPServer.ClientList 1 delete_devices "{\"ipv4\": [\"$(client_mac 6)\"]}" >/dev/null
    t6=$(ms)
    killed=$(cat "$dir/restart.err" "$dir/stop.err" | grep -c killing || true)
    cut=$(cat "$dir/restart.err" "$dir/stop.err" | grep -c "no lease had changed" || true)
    echo "$2 leases=$n restart=$((t1 - t0))ms answers=+${answers}ms settle=$((t2 - t0))ms stop_after_restart=$((tstopped - tstop))ms delete_devices=$((t4 - t3))ms delete_devices_idle=$((t6 - t5))ms kills=$killed repeats_cut=$cut log_lines=$(wc -l <"$root/etc/dhcpd/dhcpd-leases.log")"
    echo "  prober around the start: $(probe_report "$dir/probe" "$t0")"
}
for n in "$@"; do
    use_bin "$root" "$build/bin"
    run "$n" recorder
    if [ "${SCRIPT_FLOOR:-0}" = 1 ]; then
        use_bin "$root" "$dir/floor"
        run "$n" no-op
    fi
done
