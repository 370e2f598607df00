#!/bin/sh
# Lays out a system root for the module and its programs: the directories they write, the
# service script as <root>/etc/rc.network (with its assembly program rc.network-assemble.awk
# beside it) and its settings <root>/etc/rc.network.conf.
#
#   install-root.sh --root DIR --bin DIR [--mode check|serve] [--dns-port N]
#                   [--dnsmasq PATH] [--dnsmasq-user USER] [--dnsmasq-log FILE]
#                   [--no-ping yes|no] [--stop-wait-per-lease MS] [--service-pid-file PATH]
#
# --bin names the directory of varo-webapi, dhcp-apply and lease-recorder (build/bin).
# --mode check (the default) only assembles and checks the dnsmasq configuration; serve also
# runs dnsmasq. The other options become the settings that rc.network describes. An existing
# root keeps its files; the script and its settings are replaced.
# --service-pid-file: systemd runs the root's dnsmasq (varo-dnsmasq.service, DHCP_SERVICE=systemd)
# and PATH is its pid file, outside the root (systemd reads it only from a folder of root's);
# the root's own pid file becomes a link to it, so that whoever reads the root's finds it.
set -eu

usage() {
    echo "usage: $0 --root DIR --bin DIR [--mode check|serve] [--dns-port N]" \
        "[--dnsmasq PATH] [--dnsmasq-user USER] [--dnsmasq-log FILE] [--no-ping yes|no]" \
        "[--stop-wait-per-lease MS] [--service-pid-file PATH]" >&2
    exit 2
}

root="" bin="" mode=check dns_port="" dnsmasq="" dnsmasq_user="" dnsmasq_log="" no_ping="" stop_wait=""
service_pid=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
    --root) root=$2 ;;
    --bin) bin=$2 ;;
    --mode) mode=$2 ;;
    --dns-port) dns_port=$2 ;;
    --dnsmasq) dnsmasq=$2 ;;
    --dnsmasq-user) dnsmasq_user=$2 ;;
    --dnsmasq-log) dnsmasq_log=$2 ;;
    --no-ping) no_ping=$2 ;;
    --stop-wait-per-lease) stop_wait=$2 ;;
    --service-pid-file) service_pid=$2 ;;
    *) usage ;;
    esac
    shift 2
done
{ [ -n "$root" ] && [ -n "$bin" ]; } || usage
case "$mode" in check | serve) ;; *) usage ;; esac
case "$no_ping" in '' | yes | no) ;; *) usage ;; esac
case "$stop_wait" in *[!0-9]*) usage ;; esac
# These values become lines of the settings file and of dnsmasq's configuration.
for value in "$root" "$bin" "$dns_port" "$dnsmasq" "$dnsmasq_user" "$dnsmasq_log" "$service_pid"; do
    case "$value" in
    *[!A-Za-z0-9._/+-]*)
        echo "$0: refusing a value with unusual characters: $value" >&2
        exit 2
        ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd -P)
mkdir -p "$root"
root=$(cd "$root" && pwd -P)
bin=$(cd "$bin" && pwd -P)
[ "$root" != "/" ] || {
    echo "$0: refusing to lay out the real root" >&2
    exit 2
}

mkdir -p "$root/etc/dhcpd" "$root/etc.defaults" "$root/tmp" "$root/var/lib/varo-dhcp" \
    "$root/var/run/varo-dhcp"
# The script finds its assembly program beside itself: that goes first, so a script never
# runs without the program it was written with.
cp "$here/rc.network-assemble.awk" "$root/etc/rc.network-assemble.awk.new"
chmod 0644 "$root/etc/rc.network-assemble.awk.new"
mv -f "$root/etc/rc.network-assemble.awk.new" "$root/etc/rc.network-assemble.awk"
cp "$here/rc.network" "$root/etc/rc.network.new"
chmod 0755 "$root/etc/rc.network.new"
mv -f "$root/etc/rc.network.new" "$root/etc/rc.network"

{
    echo "# Settings of /etc/rc.network (see the script's header)."
    echo "VARO_BIN=$bin"
    echo "DHCP_MODE=$mode"
    [ -z "$dnsmasq" ] || echo "DNSMASQ=$dnsmasq"
    [ -z "$dns_port" ] || echo "DNS_PORT=$dns_port"
    [ -z "$dnsmasq_user" ] || echo "DNSMASQ_USER=$dnsmasq_user"
    [ -z "$dnsmasq_log" ] || echo "DNSMASQ_LOG=$dnsmasq_log"
    [ -z "$no_ping" ] || echo "DHCP_NO_PING=$no_ping"
    [ -z "$stop_wait" ] || echo "DHCP_STOP_WAIT_MS=$stop_wait"
    [ -z "$service_pid" ] || echo "DHCP_SERVICE=systemd"
} >"$root/etc/rc.network.conf.new"
mv -f "$root/etc/rc.network.conf.new" "$root/etc/rc.network.conf"
pidfile="$root/var/run/varo-dhcp/dnsmasq.pid"
if [ -n "$service_pid" ]; then
    [ "$(readlink "$pidfile" 2>/dev/null)" = "$service_pid" ] || ln -sfn "$service_pid" "$pidfile"
elif [ -L "$pidfile" ]; then
    rm -f "$pidfile"
fi
