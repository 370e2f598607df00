#!/usr/bin/env python3
"""The attacks of lockout_bench.sh against serve on 127.0.0.1:PORT (pid PID, token in
TOKEN_FILE), each beside the administrator on 127.0.0.1, who asks for `DHCPServer 1 get`
with the token and for the page's index.html, each on a new connection, every 0.25 s.
Prints one line: the administrator's latencies (median, max, answers other than 200) and
serve's resident memory idle, at its highest during the attack, and 30 s after it ended.

  lockout.py PORT PID TOKEN_FILE nobody SECONDS   nobody's 32 keep-alive connections, each
                                                  asking for the page every 5 s, reopened
                                                  when closed (needs root, to become nobody)
  lockout.py PORT PID TOKEN_FILE bodies SECONDS   31 connections from each of 127.0.0.2-34
                                                  announce a 1 MiB body to the API, send
                                                  about 1 MB without the token and stall;
                                                  closed ones are reopened every 2 s
  lockout.py PORT PID TOKEN_FILE streams SECONDS  22 event streams (with the token) from
                                                  each of 127.0.0.2-4; the administrator
                                                  also opens a stream of its own each round
"""
import ctypes
import os
import select
import socket
import statistics
import sys
import threading
import time

port, pid, token_file, kind, seconds = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                        sys.argv[4], float(sys.argv[5]))
token = open(token_file).read().strip()
AUTH = b"Authorization: Bearer " + token.encode() + b"\r\n"
GET = (b"GET /webapi/VARO.Core.Network.DHCPServer/1/get HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH
       + b"Connection: close\r\n\r\n")
PAGE = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
STREAM = b"GET /webapi/facts/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH + b"\r\n"
TIMEOUT = 5.0


def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def connect(source="127.0.0.1", blocking=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(TIMEOUT if blocking else 0)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def ask(request):
    """Status and seconds of one request on its own connection (status 0: none in time)."""
    start = time.monotonic()
    data = b""
    try:
        s = connect()
        s.sendall(request)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        pass
    status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, time.monotonic() - start


def stream_status():
    """The status of a stream the administrator opens (0: none in time); closed at once."""
    try:
        s = connect()
        s.sendall(STREAM)
        head = s.recv(12)
        s.close()
        return int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        return 0


def nobody_flood():
    """In a child that became nobody: 32 keep-alive connections, the page every 5 s each."""
    child = os.fork()
    if child:
        return child
    ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: it goes with the bench
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    socks = [None] * 32
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    while True:
        for i, s in enumerate(socks):
            try:
                if s is None:
                    s = socks[i] = connect(blocking=True)
                    s.setblocking(False)
                try:
                    while s.recv(65536):
                        pass
                    raise OSError("closed")
                except BlockingIOError:
                    pass
                s.send(request)
            except OSError:
                if s is not None:
                    s.close()
                socks[i] = None
        time.sleep(5)


def bodies_flood(stop):
    head = (b"POST /webapi/VARO.Core.Network.DHCPServer/1/set HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n")
    body = b"x" * 1000000
    slots = {}
    while not stop.is_set():
        for a in range(2, 35):
            for i in range(31):
                s = slots.get((a, i))
                if s is not None:
                    try:
                        if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                            raise OSError("closed")
                        continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        s.close()
                try:
                    s = connect(f"127.0.0.{a}")
                    s.sendall(head)
                    s.setblocking(False)
                    try:
                        s.send(body)
                    except OSError:
                        pass
                    slots[(a, i)] = s
                except OSError:
                    slots.pop((a, i), None)
        stop.wait(2)
    for s in slots.values():
        s.close()


def streams_flood(stop):
    socks = []
    for a in range(2, 5):
        for _ in range(22):
            try:
                s = connect(f"127.0.0.{a}")
                s.sendall(STREAM)
                socks.append(s)
            except OSError:
                pass
    stop.wait()
    for s in socks:
        s.close()


for _ in range(5):  # warm up, then idle
    ask(GET), ask(PAGE)
time.sleep(1)
idle = rss_mib()
stop = threading.Event()
flood, child = None, None
if kind == "nobody":
    child = nobody_flood()
elif kind == "bodies":
    flood = threading.Thread(target=bodies_flood, args=(stop,))
elif kind == "streams":
    flood = threading.Thread(target=streams_flood, args=(stop,))
if flood:
    flood.start()
time.sleep(1)
gets, pages, streams, peak = [], [], [], 0.0
end = time.monotonic() + seconds
while time.monotonic() < end:
    gets.append(ask(GET))
    pages.append(ask(PAGE))
    if kind == "streams":
        streams.append(stream_status())
    peak = max(peak, rss_mib())
    time.sleep(0.25)
stop.set()
if flood:
    flood.join()
if child:
    os.kill(child, 9)
    os.waitpid(child, 0)
time.sleep(30)
after = rss_mib()


def figures(name, results):
    times = [t * 1000 for _, t in results]
    bad = sum(1 for s, _ in results if s != 200)
    return (f"{name} median {statistics.median(times):.1f} ms, max {max(times):.1f} ms, "
            f"{bad} of {len(results)} not 200")


line = (f"{kind}: " + figures("get", gets) + "; " + figures("page", pages)
        + f"; RSS idle {idle:.1f} MiB, during (max) {peak:.1f} MiB, 30 s after {after:.1f} MiB")
if streams:
    line += f"; administrator's stream {sum(1 for s in streams if s == 200)} of {len(streams)} 200"
print(line, flush=True)
