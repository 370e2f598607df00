#!/usr/bin/env python3
"""Writes N leases, a day long, into the lease log and dnsmasq's lease file of DIR (a root's
/etc/dhcpd), as the benchmarks of serve fill a root: 02:00:00:xx:xx:xx in 10.x.x.x, host N.

    bench/write_leases.py DIR N
"""
import sys
import time

d, n = sys.argv[1], int(sys.argv[2])
end = int(time.time()) + 86400
log, dns = [], []
for i in range(n):
    mac = "02:00:00:%02x:%02x:%02x" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
    ip = "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
    log.append(f"{end} {mac} {ip} host{i} eth0\n")
    dns.append(f"{end} {mac} {ip} host{i} *\n")
with open(d + "/dhcpd-leases.log", "w") as f:
    f.write("".join(log))
with open(d + "/dhcpd.conf.leases", "w") as f:
    f.write("".join(dns))
