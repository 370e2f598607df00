#!/usr/bin/env python3
"""Asks a DHCPv4 server for an address, over and over, as new clients would, and reports how
long it went unanswered.

    bench/dhcp_prober.py IFNAME [--interval MS] [--seconds S] [--until FILE] [--settle S]
                         [--mac-prefix XX:XX]

Run it in the namespace of a client link whose interface IFNAME has an address of its own
(the socket sends from port 68 to 255.255.255.255:67 on that interface). Every INTERVAL ms
(20 by default) it sends a DHCPDISCOVER from a MAC address not used before (MAC-PREFIX, then
four bytes scattered over their range as a network's MAC addresses are: a server that picks
addresses by a hash of the MAC would put consecutive ones next to each other), with the
broadcast flag set, so the server's OFFER comes back to
255.255.255.255:68 whatever address it offers. Nothing else is sent: no REQUEST, so no lease
is granted and the server's lease count stays as it is.

It stops after S seconds (300 by default), on SIGINT or SIGTERM, or, with --until, once FILE
exists, at least SETTLE seconds (2 by default) have passed since it appeared and no stretch
of three intervals without an OFFER ended the last SETTLE seconds (the server answers again).
Then it prints one line:

    sent=N offers=N missed=N median_ms=X max_ms=X deaf_ms=X deaf_from=T deaf_to=T first_offer=T
    interval_ms=X

offers counts the DISCOVERs answered (an OFFER with a known transaction id, late ones
included), missed the ones never answered, median_ms and max_ms the time from a DISCOVER to
its OFFER, deaf_ms the longest stretch in which no OFFER arrived (the run's start and end
count as bounds), from deaf_from to deaf_to, and first_offer when the first OFFER came (Unix
time in milliseconds; 0 when none came). A server that
answers everything shows a deaf stretch of about one interval.
"""
import argparse
import os
import select
import signal
import socket
import struct
import sys
import time

MAGIC = b"\x63\x82\x53\x63"
BOOTP_LEN = 236  # the fixed part up to the magic cookie
DHCPDISCOVER, DHCPOFFER = 1, 2


def discover(mac, xid):
    """The DHCPDISCOVER of client MAC (6 bytes) with transaction id XID."""
    fixed = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 0, 0x8000,
                        bytes(4), bytes(4), bytes(4), bytes(4), mac, b"", b"")
    options = bytes([53, 1, DHCPDISCOVER])
    options += bytes([61, 7, 1]) + mac
    options += bytes([55, 5, 1, 3, 6, 15, 252])
    options += bytes([255])
    return fixed + MAGIC + options


def offer_xid(packet):
    """The transaction id of PACKET when it is a DHCPOFFER, else None; every read is checked
    against the packet's length."""
    if len(packet) < BOOTP_LEN + len(MAGIC) or packet[0] != 2:
        return None
    if packet[BOOTP_LEN:BOOTP_LEN + 4] != MAGIC:
        return None
    xid = struct.unpack_from("!I", packet, 4)[0]
    i = BOOTP_LEN + 4
    while i < len(packet):
        code = packet[i]
        if code == 255:
            break
        if code == 0:
            i += 1
            continue
        if i + 1 >= len(packet):
            return None
        length = packet[i + 1]
        if i + 2 + length > len(packet):
            return None
        if code == 53:
            return xid if length == 1 and packet[i + 2] == DHCPOFFER else None
        i += 2 + length
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("ifname")
    parser.add_argument("--interval", type=float, default=20.0, help="ms between DISCOVERs")
    parser.add_argument("--seconds", type=float, default=300.0, help="bound of the run")
    parser.add_argument("--until", help="stop once this file exists and answers came back")
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--mac-prefix", default="02:dd", help="first two bytes of the MACs")
    args = parser.parse_args()
    if not 1 <= args.interval <= 10000:
        parser.error("--interval must be 1 to 10000 ms")
    prefix = bytes(int(b, 16) for b in args.mac_prefix.split(":"))
    if len(prefix) != 2:
        parser.error("--mac-prefix must be two bytes")

    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.ifname.encode())
    sock.bind(("0.0.0.0", 68))
    sock.setblocking(False)

    interval = args.interval / 1000.0
    # Transaction ids start from the pid, so that two runs in a row do not take each other's
    # late OFFERs for their own; the MACs count on from a random start for the same reason.
    xid_base = (os.getpid() << 16) & 0xFFFFFFFF
    mac_base = int.from_bytes(os.urandom(4), "big")
    sent_at = {}        # xid -> monotonic send time of the unanswered DISCOVERs
    latencies = []
    sent = 0
    start = time.monotonic()
    wall_offset = time.time() - start
    last_offer = start
    first_offer = None
    deaf, deaf_from, deaf_to = 0.0, start, start
    recent_gap_end = start  # when the last stretch of three intervals without OFFER ended
    until_seen = None
    next_send = start
    while not stop:
        now = time.monotonic()
        if now - start >= args.seconds:
            break
        if args.until and until_seen is None and os.path.exists(args.until):
            until_seen = now
        if (until_seen is not None and now - until_seen >= args.settle
                and now - recent_gap_end >= args.settle and now - last_offer < 3 * interval):
            break
        if now >= next_send:
            xid = (xid_base + sent) & 0xFFFFFFFF
            mac = prefix + (((mac_base + sent) * 2654435761) & 0xFFFFFFFF).to_bytes(4, "big")
            try:
                sock.sendto(discover(mac, xid), ("255.255.255.255", 67))
                sent_at[xid] = now
                sent += 1
            except OSError as e:
                print("dhcp_prober: send: %s" % e, file=sys.stderr)
            next_send += interval
            if next_send < now:  # the prober itself was held up: do not send a burst
                next_send = now + interval
        try:
            ready, _, _ = select.select([sock], [], [], max(0.0, next_send - time.monotonic()))
        except InterruptedError:
            continue
        if not ready:
            continue
        while True:
            try:
                packet = sock.recv(2048)
            except (BlockingIOError, InterruptedError):
                break
            got = time.monotonic()
            xid = offer_xid(packet)
            if xid is None or xid not in sent_at:
                continue
            latencies.append(got - sent_at.pop(xid))
            if first_offer is None:
                first_offer = got
            if got - last_offer > deaf:
                deaf, deaf_from, deaf_to = got - last_offer, last_offer, got
            if got - last_offer >= 3 * interval:
                recent_gap_end = got
            last_offer = got
    end = time.monotonic()
    if end - last_offer > deaf:
        deaf, deaf_from, deaf_to = end - last_offer, last_offer, end
    latencies.sort()
    median = latencies[len(latencies) // 2] * 1000 if latencies else float("nan")
    worst = latencies[-1] * 1000 if latencies else float("nan")
    print("sent=%d offers=%d missed=%d median_ms=%.1f max_ms=%.1f deaf_ms=%.0f deaf_from=%d "
          "deaf_to=%d first_offer=%d interval_ms=%g" % (
              sent, len(latencies), len(sent_at), median, worst, deaf * 1000,
              (deaf_from + wall_offset) * 1000, (deaf_to + wall_offset) * 1000,
              (first_offer + wall_offset) * 1000 if first_offer is not None else 0,
              args.interval))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
