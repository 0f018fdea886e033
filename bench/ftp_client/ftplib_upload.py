#!/usr/bin/python3
"""The yardstick: Python's ftplib uploading files, a new session per file.
ftplib_upload.py HOST PORT FOLDER [USER PASSWORD] -> prints the seconds it took."""
import ftplib
import os
import sys
import time

host, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
user, password = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else ("anonymous", "")
names = sorted(os.listdir(folder))
start = time.perf_counter()
for name in names:
    ftp = ftplib.FTP()
    ftp.connect(host, port)
    ftp.login(user, password)
    with open(os.path.join(folder, name), "rb") as f:
        ftp.storbinary("STOR ftplib-" + name, f, blocksize=1 << 20)
    ftp.close()
print("%.6f" % (time.perf_counter() - start), flush=True)
