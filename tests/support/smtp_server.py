"""A real SMTP server for tests (aiosmtpd) on a loopback port, with user name and
password authentication over plain SMTP. Each accepted message is stored in the folder
as NNNN.eml, headed by X-Envelope-From and X-Envelope-To lines.

usage: smtp_server.py PORT FOLDER USER   (password in SMTP_TEST_PASSWORD)
"""
import os
import signal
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


controller = Controller(Store(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                        auth_required=True, auth_require_tls=False)
controller.start()
print("ready", flush=True)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())
stop.wait()
controller.stop()
