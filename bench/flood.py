#!/usr/bin/env python3
"""The floods of flood_bench.sh against serve on 127.0.0.1:PORT. Each flood comes from
127.0.0.1 while a normal client on 127.0.0.2 makes requests one after the other (a new
connection each); every loopback address stands for another host. Prints one line of
figures per flood.

  flood.py PORT idle SECONDS        1,000 sockets, half idle, half trickling a byte a second
  flood.py PORT reconnect SECONDS   1,000 sockets reopened as soon as the server closes them
  flood.py PORT unread SECONDS PID  200 clients ask for the list of all leases, never read
  flood.py PORT loops SECONDS       8 clients asking for the list in a loop
"""
import os
import select
import socket
import sys
import threading
import time

port, kind, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
PAGE = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
GET = (b"GET /webapi/VARO.Core.Network.DHCPServer/1/get HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       b"Connection: close\r\n\r\n")
LIST_BODY = b'{"ifname":"all"}'
LIST = (b"POST /webapi/VARO.Core.Network.DHCPServer.ClientList/2/list HTTP/1.1\r\n"
        b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (len(LIST_BODY), LIST_BODY))


def connect(source, blocking=True, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.setblocking(blocking)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def ask(request, source="127.0.0.2", timeout=10.0):
    """Status and seconds of one request on its own connection (status 0: none came)."""
    start = time.monotonic()
    try:
        s = connect(source)
        s.settimeout(timeout)
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        s.close()
        status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        status = 0
    return status, time.monotonic() - start


def normal_client(stop, results, request=GET, pause=0.2):
    while not stop.is_set():
        results.append(ask(request))
        stop.wait(pause)


def summary(name, results):
    ok = [t for s, t in results if s == 200]
    times = sorted(t for _, t in results)
    median = times[len(times) // 2] * 1000 if times else 0
    worst = times[-1] * 1000 if times else 0
    return f"{name}: {len(ok)} of {len(results)} answered 200, median {median:.1f} ms, worst {worst:.1f} ms"


def rss(pid):
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        fields[key] = value.split()[0] if value.split() else ""
    return int(fields["VmRSS"]) // 1024, int(fields["VmHWM"]) // 1024


def run_normal(seconds, request=GET, pause=0.2):
    stop, results = threading.Event(), []
    t = threading.Thread(target=normal_client, args=(stop, results, request, pause))
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join()
    return results


if kind == "idle":
    socks = [connect("127.0.0.1", blocking=False) for _ in range(1000)]
    stop = threading.Event()

    def trickle():
        at = 0
        while not stop.is_set():
            for s in socks[1::2]:
                try:
                    s.send(GET[at % len(GET):at % len(GET) + 1])
                except OSError:
                    pass
            at += 1
            stop.wait(1)

    t = threading.Thread(target=trickle)
    t.start()
    results = run_normal(seconds)
    stop.set()
    t.join()
    refused = closed = 0
    for s in socks:
        try:
            data = s.recv(64)
            refused += data.startswith(b"HTTP/1.1 503")
            closed += data == b""
        except OSError:
            pass
    print(summary(f"1,000 idle/trickling sockets for {seconds:.0f} s", results)
          + f"; flood: {refused} refused 503, {closed} closed silently")
elif kind == "reconnect":
    stop = threading.Event()
    opened = [0]

    def reconnect():
        socks = {}
        poller = select.epoll()
        while len(socks) < 1000:
            s = connect("127.0.0.1", blocking=False)
            socks[s.fileno()] = s
            poller.register(s, select.EPOLLIN)
            opened[0] += 1
        while not stop.is_set():
            for fd, _ in poller.poll(0.01):
                s = socks.pop(fd)
                poller.unregister(s)
                s.close()
                s = connect("127.0.0.1", blocking=False)
                socks[s.fileno()] = s
                poller.register(s, select.EPOLLIN)
                opened[0] += 1
        for s in socks.values():
            s.close()

    t = threading.Thread(target=reconnect)
    t.start()
    time.sleep(0.5)
    results = run_normal(seconds - 0.5, pause=(seconds - 0.5) / 50)
    stop.set()
    t.join()
    print(summary(f"one client reopening 1,000 connections for {seconds:.0f} s", results)
          + f"; flood opened {opened[0]} connections")
elif kind == "unread":
    pid = int(sys.argv[4])
    before = rss(pid)[0]
    socks = []
    for _ in range(200):
        s = connect("127.0.0.1", rcvbuf=4096)
        s.sendall(LIST)
        socks.append(s)
    results = run_normal(seconds, PAGE)
    lists = [ask(LIST) for _ in range(3)]
    during, peak = rss(pid)
    for s in socks:
        s.close()
    time.sleep(1)
    after = rss(pid)[0]
    print(summary(f"200 clients not reading the list, page of another client", results))
    print(summary(f"  list of another client meanwhile", lists)
          + f"; RSS before {before} MiB, during {during} MiB, peak {peak} MiB, "
            f"1 s after the flood {after} MiB")
elif kind == "loops":
    stop = threading.Event()
    done = [0]

    def loop(source):
        while not stop.is_set():
            if ask(LIST, source)[0] == 200:
                done[0] += 1

    loops = [threading.Thread(target=loop, args=(f"127.0.0.{3 + i}",)) for i in range(8)]
    for t in loops:
        t.start()
    time.sleep(0.5)
    results = run_normal(seconds, PAGE, pause=0.1)
    stop.set()
    for t in loops:
        t.join()
    print(summary(f"8 loops of the list for {seconds:.0f} s ({done[0]} lists), page of another client",
                  results))
