"""A real SMTP server for tests (aiosmtpd) on a loopback port, with user name and
password authentication. Each accepted message is stored in the folder as NNNN.eml,
headed by X-Envelope-From and X-Envelope-To lines.

usage: smtp_server.py PORT FOLDER USER   (password in SMTP_TEST_PASSWORD)

SMTP_TEST_TLS chooses how the server speaks: empty for plain SMTP with the login in
clear, "starttls" for a relay that refuses everything but EHLO, NOOP and QUIT until the
client said STARTTLS (and offers the login only then), "tls" for TLS from the first byte.
SMTP_TEST_CERT is then a PEM file holding the server's certificate and its key.
"""
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, folder, user = int(sys.argv[1]), sys.argv[2], sys.argv[3]
password = os.environ.get("SMTP_TEST_PASSWORD", "")
lock = threading.Lock()
count = [0]


class Store:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            count[0] += 1
            name = os.path.join(folder, "%04d.eml" % count[0])
        head = "X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (
            envelope.mail_from, ",".join(envelope.rcpt_tos))
        with open(name + ".tmp", "wb") as f:
            f.write(head.encode() + envelope.original_content)
        os.rename(name + ".tmp", name)
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    if (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
            and auth_data.password.decode() == password):
        return AuthResult(success=True)
#handled = False makes the server answer 535 at once.
    return AuthResult(success=False, handled=False)


mode = os.environ.get("SMTP_TEST_TLS", "")
context = None
if mode:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.environ["SMTP_TEST_CERT"])
if mode == "starttls":
    controller = Controller(Store(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                            auth_required=True, auth_require_tls=True, tls_context=context,
                            require_starttls=True)
elif mode == "tls":
    # The whole connection is TLS: the login needs no STARTTLS before it.
    controller = Controller(Store(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                            auth_required=True, auth_require_tls=False, ssl_context=context)
else:
    controller = Controller(Store(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                            auth_required=True, auth_require_tls=False)
controller.start()
print("ready", flush=True)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())
stop.wait()
controller.stop()
