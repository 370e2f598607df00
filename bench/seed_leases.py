#!/usr/bin/env python3
"""Fills a root's lease files with N leases that look like a real network's: every client has a
host name, and each address is the one dnsmasq itself would have offered that client.

    bench/seed_leases.py DHCPD_DIR N BEGIN END IFNAME [--packed] [--no-names] [--kea CSV]

DHCPD_DIR is the root's /etc/dhcpd: dhcpd.conf.leases gets dnsmasq's lease lines
("EXPIRY MAC IP HOSTNAME CLIENTID") and dhcpd-leases.log the lease log's records
("EXPIRY MAC IP HOSTNAME IFNAME"), a day long. Client i has the MAC address 02:cc:XX:XX:XX:XX
whose last four bytes are i * 2654435761 modulo 2^32 (big-endian; the benchmarks' shell
scripts compute the same to name the clients they remove): a network's MAC addresses are
scattered, and consecutive ones would hash to consecutive addresses, so that the leases
would lie in blocks of 256 a new client's hash walks through one by one. dnsmasq
picks a new client's first address from a hash of its hardware address (sdbm over the six
bytes, taken modulo the range's size, counted from BEGIN) and walks up from there, wrapping
at END, past addresses that are taken; this does the same, so the leases lie spread over the
range as a dnsmasq that granted them would have spread them, and the addresses a prober's
new clients hash to are as often free or taken as on such a network.

--packed: the addresses BEGIN, BEGIN+1, ... in client order instead (what the benchmarks
seeded before). --no-names: no host names ("*"). --kea CSV: the same leases also as an ISC
Kea memfile (subnet id 1).
"""
import argparse
import ipaddress
import time

NAMES = ("laptop", "phone", "tablet", "printer", "tv", "camera", "desktop", "watch")


def client_mac(i):
    return bytes([2, 0xCC]) + ((i * 2654435761) & 0xFFFFFFFF).to_bytes(4, "big")


def sdbm(data):
    h = 0
    for b in data:
        h = (b + (h << 6) + (h << 16) - h) & 0xFFFFFFFF
    return h


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dhcpd_dir")
    parser.add_argument("n", type=int)
    parser.add_argument("begin")
    parser.add_argument("end")
    parser.add_argument("ifname")
    parser.add_argument("--packed", action="store_true")
    parser.add_argument("--no-names", action="store_true")
    parser.add_argument("--kea")
    args = parser.parse_args()
    begin = int(ipaddress.IPv4Address(args.begin))
    size = int(ipaddress.IPv4Address(args.end)) - begin + 1
    if not 0 <= args.n <= size:
        parser.error("N must fit in the range (%d addresses)" % size)

    lease_time = 86400
    expiry = int(time.time()) + lease_time
    taken = set()
    dns, log, kea = [], [], []
    for i in range(args.n):
        hw = client_mac(i)
        mac = ":".join("%02x" % b for b in hw)
        if args.packed:
            offset = i
        else:
            offset = sdbm(hw) % size
            while offset in taken:
                offset = (offset + 1) % size
        taken.add(offset)
        ip = str(ipaddress.IPv4Address(begin + offset))
        name = "" if args.no_names else "%s-%d" % (NAMES[i % len(NAMES)], i)
        dns.append("%d %s %s %s 01:%s\n" % (expiry, mac, ip, name or "*", mac))
        log.append("%d %s %s %s %s\n" % (expiry, mac, ip, name, args.ifname))
        kea.append("%s,%s,01:%s,%d,%d,1,0,0,%s,0,\n" % (ip, mac, mac, lease_time, expiry, name))
    with open(args.dhcpd_dir + "/dhcpd.conf.leases", "w") as f:
        f.write("".join(dns))
    with open(args.dhcpd_dir + "/dhcpd-leases.log", "w") as f:
        f.write("".join(log))
    if args.kea:
        with open(args.kea, "w") as f:
            f.write("address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,"
                    "hostname,state,user_context\n")
            f.write("".join(kea))


if __name__ == "__main__":
    main()
