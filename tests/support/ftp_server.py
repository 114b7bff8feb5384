"""A real FTP server for tests (pyftpdlib) on a loopback port: one user whose login
folder is FOLDER, passive and active mode both served.

usage: ftp_server.py PORT FOLDER USER [PERM]   (password in FTP_TEST_PASSWORD)

PERM is the user's pyftpdlib permission string (default: everything). With
FTP_TEST_NO_REPLACE=1 a rename onto an existing name is refused, as some servers do.
With FTP_TEST_CERT (a PEM file holding the certificate and its key) the server offers
explicit TLS and requires it for
the login and every data connection. With FTP_TEST_UPLOAD_LIMIT (bytes per second) every
upload is received no faster than that, as over a real line.
"""
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

port, folder, user = int(sys.argv[1]), sys.argv[2], sys.argv[3]
perm = sys.argv[4] if len(sys.argv) > 4 else "elradfmwMT"
no_replace = os.environ.get("FTP_TEST_NO_REPLACE") == "1"
#With FTP_TEST_KEEP_HALF = 1 every stored file is cut to half its size once received, as a
#broken server or disk would, while the client is told the transfer is complete.
keep_half = os.environ.get("FTP_TEST_KEEP_HALF") == "1"
cert = os.environ.get("FTP_TEST_CERT", "")
upload_limit = int(os.environ.get("FTP_TEST_UPLOAD_LIMIT", "0") or "0")


class DataHandler(TLS_DTPHandler):
#pyftpdlib takes a data connection that is polled before its transfer command for a
#closed one.A client that makes the TLS handshake as soon as it connects(libcurl
#does) is polled then, so that rule is kept for plain data connections only.
    def readable(self):
        if not self.receive and not self._initialized:
            return self._ssl_accepting or self._ssl_want_read
        return super().readable()


def throttled(base):
    """The data handler base, receiving no more than upload_limit bytes a second: after each
    read that gets ahead of the rate, the connection is not read until the rate catches up."""

    class Throttled(base):
        def __init__(self, sock, cmd_channel):
            super().__init__(sock, cmd_channel)
            self._first_read = None
            self._received = 0
            self._pause = None

        def recv(self, buffer_size):
            chunk = super().recv(buffer_size)
            now = time.monotonic()
            if self._first_read is None:
                self._first_read = now
            self._received += len(chunk)
            ahead = self._first_read + self._received / upload_limit - now
            if ahead > 0 and chunk and self._pause is None:
                self.del_channel()
                self._pause = self.ioloop.call_later(ahead, self._resume,
                                                     _errback=self.handle_error)
            return chunk

        def _resume(self):
            self._pause = None
            if not self._closed:
                self.add_channel(events=self.ioloop.READ)

        def close(self):
            if self._pause is not None and not self._pause.cancelled:
                self._pause.cancel()
            self._pause = None
            super().close()

    return Throttled


class Handler(TLS_FTPHandler if cert else FTPHandler):
    def on_file_received(self, file):
        if keep_half:
            os.truncate(file, os.path.getsize(file) // 2)

    def ftp_RNTO(self, path):
        if no_replace and self._rnfr and self.fs.lexists(path):
            self._rnfr = None
            self.respond("550 File exists.")
            return None
        return super().ftp_RNTO(path)


authorizer = DummyAuthorizer()
authorizer.add_user(user, os.environ.get("FTP_TEST_PASSWORD", ""), folder, perm=perm)
Handler.authorizer = authorizer
if cert:
    Handler.certfile = cert
    Handler.dtp_handler = DataHandler
    Handler.tls_control_required = True
    Handler.tls_data_required = True
if upload_limit > 0:
    Handler.dtp_handler = throttled(Handler.dtp_handler)
Handler.passive_ports = None
Handler.auth_failed_timeout = 0.1  # no need to slow a refused login down in tests
server = FTPServer(("127.0.0.1", port), Handler)
server.serve_forever()
