#!/usr/bin/env python3
"""A DHCPv4 client of any hardware type, for the end-to-end tests.

    dhcp_client_of_hardware.py IFNAME HTYPE CHADDR HOSTNAME

Sends DISCOVER and REQUEST through IFNAME with the given hardware type (a number) and
client hardware address (hexadecimal pairs joined by ":", 1 to 16 bytes) and the broadcast
flag set, so the server answers by broadcast whatever the hardware; prints the address it
was given and exits 0. Exits 1 when no answer came within 10 s. Uses plain UDP sockets: the interface needs no address, and the kernel sends from
0.0.0.0 until it has one.
"""
import os
import socket
import struct
import sys
import time

MAGIC = b"\x63\x82\x53\x63"


def message(kind, xid, htype, chaddr, hostname, requested=None, server=None):
    header = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, htype, len(chaddr), 0, xid, 0,
                         0x8000, b"\0" * 4, b"\0" * 4, b"\0" * 4, b"\0" * 4,
                         chaddr, b"", b"")
    options = bytes([53, 1, kind])
    options += bytes([61, 1 + len(chaddr), htype]) + chaddr
    options += bytes([12, len(hostname)]) + hostname.encode()
    if requested:
        options += bytes([50, 4]) + socket.inet_aton(requested)
    if server:
        options += bytes([54, 4]) + socket.inet_aton(server)
    return header + MAGIC + options + b"\xff"


def answer(sock, xid, kinds, deadline):
    """The (message type, your address, server id) of the next answer to `xid` of one of
    the message types `kinds` (an OFFER to an earlier DISCOVER may still come in)."""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(1500)
        except socket.timeout:
            break
        if len(data) < 240 or struct.unpack("!I", data[4:8])[0] != xid or data[236:240] != MAGIC:
            continue
        yiaddr = socket.inet_ntoa(data[16:20])
        kind, server, i = None, None, 240
        while i < len(data) and data[i] != 255:
            if data[i] == 0:
                i += 1
                continue
            code, size = data[i], data[i + 1]
            value = data[i + 2:i + 2 + size]
            if code == 53:
                kind = value[0]
            elif code == 54:
                server = socket.inet_ntoa(value)
            i += 2 + size
        if kind in kinds:
            return kind, yiaddr, server
    return None, None, None


def main():
    args = sys.argv[1:]
    if len(args) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    ifname, htype, hostname = args[0], int(args[1]), args[3]
    chaddr = bytes.fromhex(args[2].replace(":", ""))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    sock.bind(("0.0.0.0", 68))
    deadline = time.monotonic() + 10
    xid = struct.unpack("!I", os.urandom(4))[0]
    while time.monotonic() < deadline:
        sock.sendto(message(1, xid, htype, chaddr, hostname), ("255.255.255.255", 67))
        kind, offered, server = answer(sock, xid, (2,), min(deadline, time.monotonic() + 1))
        if kind == 2:
            break
    else:
        print("no OFFER", file=sys.stderr)
        return 1
    sock.sendto(message(3, xid, htype, chaddr, hostname, requested=offered, server=server),
                ("255.255.255.255", 67))
    kind, yiaddr, _ = answer(sock, xid, (5, 6), deadline)
    if kind != 5:
        print("no ACK", file=sys.stderr)
        return 1
    print(yiaddr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
