#!/usr/bin/python3
"""A camera for the tests, on Python's ftplib: logs in and runs a list of steps.

camera.py HOST PORT USER PASSWORD STEP...
  cwd:DIR  mkd:DIR  stor:LOCAL:REMOTE  slowstor:LOCAL:REMOTE:SECONDS  rename:FROM:TO  size:REMOTE
  abortstor:LOCAL:REMOTE:BYTES  (the first BYTES of LOCAL; once the server holds them, as SIZE on
  a second connection says, ftplib's abort() and the data connection closed; the reply is the
  abort's and the one after it)
  resume:LOCAL:REMOTE  goes on with an upload as cameras do: SIZE, then REST and STOR of the rest
  cutstor:LOCAL:REMOTE:BYTES  (the first BYTES of LOCAL, then the data connection closed in
  order, as a camera switched off mid-transfer does: FIN, not a reset)
Prints one line per step: "<step> <reply>" or "<step> ERROR <reply>"; a refused login
prints "login ERROR <reply>" and ends with exit code 2.
"""
import ftplib
import socket
import sys
import time

host, port, user, password, *steps = sys.argv[1:]
ftp = ftplib.FTP()
print("greeting", ftp.connect(host, int(port), timeout=30), flush=True)
try:
    print("login", ftp.login(user, password), flush=True)
except ftplib.all_errors as e:
    print("login ERROR", e, flush=True)
    sys.exit(2)
ftp.voidcmd("TYPE I")
for step in steps:
    kind, *args = step.split(":")
    try:
        if kind == "cwd":
            reply = ftp.cwd(args[0])
        elif kind == "mkd":
            reply = ftp.mkd(args[0])
        elif kind == "stor":
            with open(args[0], "rb") as f:
                reply = ftp.storbinary("STOR " + args[1], f)
        elif kind == "slowstor":
            seconds = float(args[2])

            class Slow:
                def __init__(self, path):
                    self.f = open(path, "rb")

                def read(self, n):
                    time.sleep(seconds)
                    return self.f.read(min(n, 65536))

            reply = ftp.storbinary("STOR " + args[1], Slow(args[0]), blocksize=65536)
        elif kind == "abortstor":
            size = int(args[2])
            with open(args[0], "rb") as f:
                part = f.read(size)
            conn = ftp.transfercmd("STOR " + args[1])
            conn.sendall(part)
            watcher = ftplib.FTP()
            watcher.connect(host, int(port), timeout=30)
            watcher.login(user, password)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    if watcher.size(args[1]) == size:
                        break
                except ftplib.all_errors:
                    pass
                time.sleep(0.02)
            watcher.quit()
            reply = ftp.abort() + " / " + ftp.getresp()
            conn.close()
        elif kind == "resume":
            offset = ftp.size(args[1])
            with open(args[0], "rb") as f:
                f.seek(offset)
                reply = "from %d %s" % (offset, ftp.storbinary("STOR " + args[1], f, rest=offset))
        elif kind == "cutstor":
            with open(args[0], "rb") as f:
                head = f.read(int(args[2]))
            conn = ftp.transfercmd("STOR " + args[1])
            conn.sendall(head)
            conn.shutdown(socket.SHUT_WR)
            conn.close()
            reply = ftp.voidresp()
        elif kind == "rename":
            reply = ftp.rename(args[0], args[1])
        elif kind == "size":
            reply = str(ftp.size(args[0]))
        else:
            raise SystemExit("unknown step " + kind)
        print(step, reply, flush=True)
    except (BrokenPipeError, ConnectionResetError) as e:
        # The server closed the data connection while we were still sending:
        # its reason is waiting on the control connection.
        try:
            ftp.getresp()
            print(step, "ERROR", e, flush=True)
        except ftplib.all_errors as reply:
            print(step, "ERROR", reply, flush=True)
    except ftplib.all_errors as e:
        print(step, "ERROR", e, flush=True)
try:
    ftp.quit()
except ftplib.all_errors:
    pass
