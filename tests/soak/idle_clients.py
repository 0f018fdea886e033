#!/usr/bin/python3
"""Holds N logged-in FTP control connections open and idle.

idle_clients.py HOST PORT USER PASSWORD N
Prints "ready" once all N are logged in, then sleeps until killed.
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
for _ in range(n):
    s = socket.create_connection((host, port), timeout=30)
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
