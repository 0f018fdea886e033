#!/usr/bin/python3
"""A scripted FTP station for faults that real servers do not produce on demand.

fake_station.py PORT MODE [ARG]
  silent            accepts and never says a word
  slow REPLY_DELAY  answers every command (and greets) only after REPLY_DELAY seconds
  refuse N          refuses the first N logins with 530, then behaves
  slowrefuse DELAY  greets after DELAY seconds and refuses every login
  size502           answers SIZE with 502; otherwise a small in-memory station
  drop_half BYTES   closes the data connection of a STOR once BYTES have arrived (426)
  trickle SECONDS   greets with a long line, one byte every SECONDS seconds, then behaves
  all_taken [FILE]  answers SIZE of every name with a size (every name is taken)
  evil530           refuses every login with a reply holding ESC and a bare CR
  stor_refused REPLY  answers every STOR with REPLY (a full disk, say); otherwise a small in-memory station
  record FILE       a plain station without AUTH TLS
  normal            a small in-memory station
Every command line received goes to FILE (one line each, as received) where a mode takes one.
The in-memory station keeps uploaded files for the life of the process.
Prints "ready" once it listens.
"""
import socket
import sys
import threading
import time

port, mode = int(sys.argv[1]), sys.argv[2]
arg = sys.argv[3] if len(sys.argv) > 3 else None
files = {}
logins = {"refused": 0}
lock = threading.Lock()


EVIL_530 = b"530 no\x1b[2J\r2026-12-14 [info] forwarded IMG_0001.jpg\x1b]0;owned\x07"
record_file = arg if mode in ("all_taken", "record") else None


def note(line):
    if record_file:
        with lock, open(record_file, "ab") as out:
            out.write(line.rstrip(b"\r\n") + b"\n")


def serve(conn):
    f = conn.makefile("rwb", buffering=0)
    delay = float(arg) if mode in ("slow", "slowrefuse") else 0

    def reply(text):
        if delay:
            time.sleep(delay)
        f.write((text + "\r\n").encode())

    if mode == "silent":
        time.sleep(3600)
        return
    if mode == "trickle":
        for byte in b"220 a station that takes its time over every single byte of its greeting\r\n":
            f.write(bytes([byte]))
            time.sleep(float(arg))
    else:
        reply("220 fake station")
    data_listener = None
    while True:
        line = f.readline()
        if not line:
            return
        note(line)
        cmd, _, argument = line.decode(errors="replace").strip().partition(" ")
        cmd = cmd.upper()
        if cmd == "PASS" and mode == "evil530":
            f.write(EVIL_530 + b"\r\n")
        elif cmd == "USER":
            reply("331 password please")
        elif cmd == "PASS":
            with lock:
                if mode == "slowrefuse" or (mode == "refuse" and logins["refused"] < int(arg)):
                    logins["refused"] += 1
                    reply("530 not today")
                    continue
            reply("230 in")
        elif cmd == "TYPE":
            reply("200 binary")
        elif cmd == "PASV":
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            p = data_listener.getsockname()[1]
            reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p // 256, p % 256))
        elif cmd == "SIZE":
            if mode == "size502":
                reply("502 SIZE not implemented")
            elif mode == "all_taken":
                reply("213 4096")
            elif argument in files:
                reply("213 %d" % len(files[argument]))
            else:
                reply("550 no such file")
        elif cmd == "STOR" and mode == "stor_refused":
            reply(arg)
        elif cmd == "STOR":
            reply("150 go ahead")
            d, _ = data_listener.accept()
            chunks = []
            total = 0
            while True:
                b = d.recv(65536)
                if not b:
                    break
                chunks.append(b)
                total += len(b)
                if mode == "drop_half" and total >= int(arg):
                    d.close()
                    files[argument] = b"".join(chunks)
                    reply("426 connection lost")
                    break
            else:
                pass
            if mode == "drop_half" and total >= int(arg):
                continue
            d.close()
            files[argument] = b"".join(chunks)
            reply("226 stored")
        elif cmd == "RETR":
            if argument not in files:
                reply("550 no such file")
                continue
            reply("150 sending")
            d, _ = data_listener.accept()
            d.sendall(files[argument])
            d.close()
            reply("226 sent")
        else:
            reply("502 not here")


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
print("ready", flush=True)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
