# Shell functions the service benchmarks share; sourced, not run.

# noop_bin BUILD_BIN DIR: makes DIR a bin folder with every program of BUILD_BIN, except a
# lease recorder that does nothing (static C, built with cc): run as dnsmasq's script, it
# shows dnsmasq's own cost of running a script, which no recorder can go below.
noop_bin() {
    mkdir "$2"
    for f in "$1"/*; do ln -s "$f" "$2/"; done
    rm "$2/lease-recorder"
    echo 'int main(void) { return 0; }' | cc -O2 -static -x c -o "$2/lease-recorder" -
}

# use_bin ROOT BIN: the service script of ROOT runs the programs of the bin folder BIN.
use_bin() { sed -i "s|^VARO_BIN=.*|VARO_BIN=$2|" "$1/etc/rc.network.conf"; }

# relay_testbed BUILD: the namespaces "$sns" (the server, eth7 198.18.0.1/16) and "$cns" (a
# relay agent's, relay0 198.18.0.2/16), a serve-mode root "$root" laid out with no-ping, and
# eth7's IPv4 server over 198.18.1.1-198.18.250.250. The caller sets sns, cns, dir and root
# and removes the namespaces (relay_cleanup) when it ends.
relay_testbed() {
    ip netns add "$sns"
    ip netns add "$cns"
    ip -n "$sns" link add eth7 type veth peer name relay0 netns "$cns"
    ip -n "$sns" addr add 198.18.0.1/16 dev eth7
    ip -n "$cns" addr add 198.18.0.2/16 dev relay0
    for ns in "$sns" "$cns"; do ip -n "$ns" link set lo up; done
    ip -n "$sns" link set eth7 up
    ip -n "$cns" link set relay0 up
    "$src/system/install-root.sh" --root "$root" --bin "$1/bin" --mode serve --dns-port 0 \
        --no-ping yes --dnsmasq-log "$root/var/log/dnsmasq.log"
    mkdir -p "$root/var/log"
    ip netns exec "$sns" "$1/bin/varo-webapi" call --root "$root" VARO.Core.Network.DHCPServer 1 set \
        '{"ifname": "eth7", "ipv4": {"enable": true, "begin": "198.18.1.1", "end": "198.18.250.250",
          "prefix": 16, "gateway": "198.18.0.1", "dns1": "198.18.0.1", "dns2": "", "domain": "",
          "lease": 3600, "use_host_dns": false}}' >/dev/null
}

# relay_cleanup: what relay_testbed made, and everything running in its namespaces.
relay_cleanup() {
    [ -x "$root/etc/rc.network" ] && ip netns exec "$sns" "$root/etc/rc.network" nat-stop-dhcp 2>/dev/null || true
    for ns in "$sns" "$cns"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$dir"
}

# serve_in NS BUILD ROOT ERRFILE: varo-webapi serve in namespace NS on a free loopback port
# there, in the background; sets "port" to the port it announced (exits when it does not).
serve_in() {
    ip netns exec "$1" "$2/bin/varo-webapi" serve --root "$3" --listen 127.0.0.1:0 --no-token \
        2>"$4" &
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^varo-webapi: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$4")
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "serve did not start: $(cat "$4")" >&2; exit 1; }
}

# one_ns ADDR/PREFIX: the namespace "$ns" with a veth pair whose end eth7 has ADDR/PREFIX;
# the other end, eth7p, stays in the namespace too, so that eth7 has a carrier. The caller
# sets ns, dir and root and traps one_ns_cleanup.
one_ns() {
    ip netns add "$ns"
    ip -n "$ns" link add eth7 type veth peer name eth7p
    ip -n "$ns" addr add "$1" dev eth7
    for l in lo eth7p eth7; do ip -n "$ns" link set "$l" up; done
}

# one_ns_cleanup: stops the root's dnsmasq, kills what runs in "$ns" (and in "$cns", when
# client_ns made it), deletes them and "$dir".
one_ns_cleanup() {
    [ -n "${root:-}" ] && [ -x "$root/etc/rc.network" ] &&
        ip netns exec "$ns" "$root/etc/rc.network" nat-stop-dhcp 2>/dev/null || true
    for n in "$ns" ${cns:-}; do
        for pid in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$n" 2>/dev/null || true
    done
    rm -rf "$dir"
}

# client_mac I: the MAC address of bench/seed_leases.py's client I.
client_mac() {
    x=$(($1 * 2654435761 % 4294967296))
    printf '02:cc:%02x:%02x:%02x:%02x' $((x / 16777216)) $((x / 65536 % 256)) $((x / 256 % 256)) $((x % 256))
}

# client_ns ADDR/PREFIX: moves one_ns's eth7p into the namespace "$cns" (set by the caller)
# with ADDR/PREFIX, as the link of a client network to eth7; one_ns_cleanup removes it too.
client_ns() {
    ip netns add "$cns"
    ip -n "$ns" link set eth7p netns "$cns"
    ip -n "$cns" addr add "$1" dev eth7p
    for l in lo eth7p; do ip -n "$cns" link set "$l" up; done
}

# probe_start FILE ARGS...: bench/dhcp_prober.py on eth7p in "$cns" in the background with
# ARGS, its report into FILE; sets probe_pid. probe_wait waits for the report.
probe_start() {
    probe_file=$1
    shift
    ip netns exec "$cns" python3 "$src/bench/dhcp_prober.py" eth7p "$@" >"$probe_file" &
    probe_pid=$!
}
probe_wait() {
    wait "$probe_pid" || true
    probe_pid=""
}

# probe_interval N: the prober's milliseconds between DISCOVERs at N leases (PROBE_MS, else
# 20, and 50 from 100,000 leases on, where each OFFER costs dnsmasq more).
probe_interval() {
    if [ -n "${PROBE_MS:-}" ]; then echo "$PROBE_MS"; elif [ "$1" -ge 100000 ]; then echo 50; else echo 20; fi
}

# probe_field NAME FILE: the value of NAME in the prober's report in FILE.
probe_field() { tr ' ' '\n' <"$2" | sed -n "s/^$1=//p"; }

# probe_report FILE T0: the prober's report in FILE, its deaf stretch also as milliseconds
# after T0 (Unix milliseconds).
probe_report() {
    awk -v t0="$2" '{
        for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf("%s (deaf from %+d to %+d ms)", $0, v["deaf_from"] - t0, v["deaf_to"] - t0)
    }' "$1"
}

# kill_dnsmasq ROOT: SIGKILL to the root's dnsmasq and its script helper, without the stop's
# wait for the helper's queue (a benchmark that starts over does not need what it would record).
kill_dnsmasq() {
    main=$(cat "$1/var/run/varo-dhcp/dnsmasq.pid" 2>/dev/null || true)
    [ -n "$main" ] || return 0
    for pid in $(pgrep -P "$main") "$main"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -f "$1/var/run/varo-dhcp/dnsmasq.pid"
}
