"""A real FTP server for tests (pyftpdlib) on a loopback port: one user whose login
folder is FOLDER, passive and active mode both served.

usage: ftp_server.py PORT FOLDER USER   (password in FTP_TEST_PASSWORD)
"""
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, folder, user = int(sys.argv[1]), sys.argv[2], sys.argv[3]
authorizer = DummyAuthorizer()
authorizer.add_user(user, os.environ.get("FTP_TEST_PASSWORD", ""), folder, perm="elradfmwMT")
handler = FTPHandler
handler.authorizer = authorizer
handler.passive_ports = None
handler.auth_failed_timeout = 0.1  # no need to slow a refused login down in tests
server = FTPServer(("127.0.0.1", port), handler)
server.serve_forever()
