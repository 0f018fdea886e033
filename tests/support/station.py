#!/usr/bin/python3
"""A viewer station for the tests: pyftpdlib on 127.0.0.1.

station.py PORT ROOT [USER PASSWORD]   (no user: anonymous may write)
Prints "ready" once it listens; runs until killed.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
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
server = FTPServer(("127.0.0.1", port), FTPHandler)
print("ready", flush=True)
server.serve_forever(handle_exit=True)
