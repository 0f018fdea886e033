#!/usr/bin/python3
"""A camera that does not give up: uploads every file of a folder, in name order,
and retries a file (on a new connection) until the server has acknowledged it
with 226, as cameras do when the computer goes away for a moment.

persistent_camera.py HOST PORT FOLDER [PAUSE]
Waits PAUSE seconds between files (default 0). Prints "done" when every file
was acknowledged, with the number of attempts that had to be repeated.
"""
import ftplib
import os
import sys
import time

host, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pause = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
repeated = 0
for name in sorted(os.listdir(folder)):
    time.sleep(pause)
    while True:
        try:
            ftp = ftplib.FTP()
            ftp.connect(host, port, timeout=10)
            ftp.login("camera", "camera")
            with open(os.path.join(folder, name), "rb") as f:
                ftp.storbinary("STOR " + name, f, blocksize=16384)
            try:
                ftp.quit()
            except ftplib.all_errors:
                pass
            break
        except (ftplib.all_errors + (OSError,)):
            repeated += 1
            time.sleep(0.1)
print("done", repeated, flush=True)
