# Shell functions that restart_bench.sh and dhcp_load_bench.sh share; sourced, not run.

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
