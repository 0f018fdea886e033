#!/usr/bin/python3
"""A viewer station for the tests: pyftpdlib on 127.0.0.1.

station.py PORT ROOT [USER PASSWORD]   (no user: anonymous may write)
Prints "ready" once it listens; runs until killed.
With STATION_DROP_RATE=P in the environment, each upload's data connection is
cut half-way with probability P (a flaky network, on a real server).
With STATION_TLS_CERT=FILE (a PEM file with the certificate and its key) it
requires FTPS on the control and the data connections.
With STATION_REPORT=1 it prints "received NAME BYTES" once each upload is
complete (NAME relative to ROOT), so a benchmark can wait for the station
instead of polling its folder.
"""
import logging
import os
import random
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

port, root = int(sys.argv[1]), sys.argv[2]
auth = DummyAuthorizer()
if len(sys.argv) > 4:
    auth.add_user(sys.argv[3], sys.argv[4], root, perm="elradfmwMT")
else:
    auth.add_anonymous(root, perm="elradfmwMT")
logging.basicConfig(level=logging.WARNING)
FTPHandler.authorizer = auth
FTPHandler.passive_ports = range(52000, 53000)
drop_rate = float(os.environ.get("STATION_DROP_RATE", "0"))


class FlakyDTP(DTPHandler):
    """Cuts an upload once some bytes have arrived, now and then."""

    def __init__(self, sock, cmd_channel):
        super().__init__(sock, cmd_channel)
        self.cut_after = random.randint(1, 60000) if random.random() < drop_rate else None

    def handle_read(self):
        super().handle_read()
        if self.cut_after is not None and self.tot_bytes_received >= self.cut_after and not self._closed:
            self.cut_after = None
            self._resp = ("426 Connection closed; transfer aborted.", logging.getLogger().debug)
            self.close()

    handle_read_event = handle_read  # the base class binds its own under this name


handler = FTPHandler
if os.environ.get("STATION_TLS_CERT"):
    from pyftpdlib.handlers import TLS_FTPHandler

    handler = TLS_FTPHandler
    handler.certfile = os.environ["STATION_TLS_CERT"]
    handler.tls_control_required = True
    handler.tls_data_required = True
if drop_rate > 0:
    handler.dtp_handler = FlakyDTP
if os.environ.get("STATION_REPORT") == "1":

    def report_received(self, file):
        print("received", os.path.relpath(file, root), os.path.getsize(file), flush=True)

    handler.on_file_received = report_received
server = FTPServer(("127.0.0.1", port), handler)
print("ready", flush=True)
server.serve_forever(handle_exit=True)
