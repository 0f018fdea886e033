#!/usr/bin/python3
"""Holds N logged-in FTP control connections open and idle.

idle_clients.py HOST PORT USER PASSWORD N
Prints "ready" once all N are logged in, then sleeps until killed. Towards
127.0.0.1 they come from 127.0.0.2, 127.0.0.3... eight from each, as from a
crowd of cameras: the server limits the connections of one address.
"""
import socket
import sys
import time

host, port, user, password, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])


def reply(f):
    line = f.readline()
    while len(line) > 3 and line[3:4] == b"-":
        line = f.readline()
    return line


held = []
for i in range(n):
    source = ("127.0.0.%d" % (2 + i // 8), 0) if host == "127.0.0.1" else None
    s = socket.create_connection((host, port), timeout=30, source_address=source)
    f = s.makefile("rb")
    reply(f)
    s.sendall(b"USER " + user.encode() + b"\r\n")
    reply(f)
    s.sendall(b"PASS " + password.encode() + b"\r\n")
    if not reply(f).startswith(b"230"):
        sys.exit("login refused")
    held.append((s, f))
print("ready", flush=True)
while True:
    time.sleep(60)
