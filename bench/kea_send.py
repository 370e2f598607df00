#!/usr/bin/env python3
"""Sends the commands of FILE (one JSON object a line) to ISC Kea's control socket SOCKET, each
on a connection of its own, in order, and prints the milliseconds from the first connection
to the last answer. Exits 1 when an answer's result is not 0 (the answers on stderr).

    bench/kea_send.py SOCKET FILE
"""
import json
import socket
import sys
import time


def command(path, text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(text.encode())
    answer, reply = b"", {"result": -1, "text": "no answer"}
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
        try:
            reply = json.loads(answer)
            break
        except ValueError:
            continue
    s.close()
    return reply


def main():
    path, file = sys.argv[1], sys.argv[2]
    with open(file) as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    start = time.perf_counter()
    replies = [command(path, line) for line in lines]
    took = (time.perf_counter() - start) * 1000
    print("%.1f" % took)
    bad = [r for r in replies if r.get("result") != 0]
    if bad:
        print("kea_send: %d of %d commands failed: %s" % (len(bad), len(replies), bad[0]),
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
