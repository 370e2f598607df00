#!/usr/bin/env python3
"""Opens COUNT connections to HOST:PORT and sends each one byte of a request header per
second for SECONDS: the slow clients of serve_bench.sh. Prints how many connections were
open at the start and how many the server had closed at the end."""
import socket
import sys
import time

host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
request = b"GET /webapi/VARO.Core.Network.DHCPServer/1/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
socks = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.setblocking(False)
    socks.append(s)
print(f"trickle: {len(socks)} connections open", flush=True)
end = time.monotonic() + seconds
sent = 0
closed = set()
while time.monotonic() < end:
    for i, s in enumerate(socks):
        if i in closed:
            continue
        try:
            s.send(request[sent % len(request):sent % len(request) + 1])
        except OSError:
            closed.add(i)
    sent += 1
    time.sleep(1)
print(f"trickle: {len(closed)} of {len(socks)} closed by the server after {seconds:.0f} s", flush=True)
