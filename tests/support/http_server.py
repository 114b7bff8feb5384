"""A real HTTP server for tests: the central command server and the download server of
the update agent, on a loopback port.

usage: http_server.py PORT FOLDER [CERT KEY]   (with CERT and KEY: HTTPS)

FOLDER/files     served by GET and HEAD, with Last-Modified and Content-Length; 404 when
                 missing. Under /drop/NAME the body stops half-way and the connection
                 closes; under /nolength/NAME no Content-Length is sent; under /half/NAME
                 a GET sends the first half as if it were all; under /moved/NAME the
                 answer is a 302 to /NAME with a small page.
FOLDER/reply-read, FOLDER/reply-write
                 the bytes answered to POST /vupdate/vupdateRead.php and
                 /vupdate/vupdateWrite.php (empty when missing); FOLDER/reply-read-once
                 and FOLDER/reply-write-once are answered once, before them, and removed.
FOLDER/trickle   when present, a number: the replies to POST are sent at that many bytes
                 a second, as a server that hangs in the middle of its reply does.
FOLDER/stall     when present, a number: each reply to POST waits that many seconds before
                 it begins, as a server that is slow to answer does.
FOLDER/signer    when present, lines: the varchive-sign program, a private key file and, if
                 given, a nonce: each reply to POST is signed for the form's nonce (or for the
                 nonce given, as an old reply replayed is), in an X-VArchive-Signature header.
FOLDER/forms.log every form received: the path, a tab, the raw body, a line each.
"""
import email.utils
import os
import subprocess
import urllib.parse
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, folder = int(sys.argv[1]), sys.argv[2]
files = os.path.join(folder, "files")
REPLIES = {"/vupdate/vupdateRead.php": "reply-read", "/vupdate/vupdateWrite.php": "reply-write"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(os.path.join(folder, "forms.log"), "ab") as log:
            log.write(self.path.encode() + b"\t" + body + b"\n")
        name = REPLIES.get(self.path)
        if name is None:
            self.send_error(404)
            return
        reply = b""
        once = os.path.join(folder, name + "-once")
        try:
            with open(once, "rb") as f:
                reply = f.read()
            os.remove(once)
        except FileNotFoundError:
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    reply = f.read()
            except FileNotFoundError:
                pass
        try:
            with open(os.path.join(folder, "stall")) as f:
                time.sleep(float(f.read()))
        except FileNotFoundError:
            pass
        signature = None
        try:
            with open(os.path.join(folder, "signer")) as f:
                signer = f.read().split("\n")
            fields = urllib.parse.parse_qs(body.decode("latin-1"))
            nonce = signer[2] if len(signer) > 2 and signer[2] else fields.get("nonce", [""])[0]
            signature = subprocess.run([signer[0], "sign-reply", signer[1], nonce, "-"],
                                       input=reply, capture_output=True,
                                       check=True).stdout.decode().strip()
        except FileNotFoundError:
            pass
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if signature:
            self.send_header("X-VArchive-Signature", signature)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        try:
            with open(os.path.join(folder, "trickle")) as f:
                rate = float(f.read())
        except FileNotFoundError:
            rate = 0
        if rate <= 0:
            self.wfile.write(reply)
            return
        try:
            for i in range(len(reply)):
                self.wfile.write(reply[i:i + 1])
                self.wfile.flush()
                time.sleep(1 / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def serve_file(self, with_body):
        mode, name = "", self.path.lstrip("/")
        for prefix in ("drop/", "nolength/", "half/", "moved/"):
            if name.startswith(prefix):
                mode, name = prefix[:-1], name[len(prefix):]
        path = os.path.join(files, name)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        if mode == "moved":
            page = b"<html><body>Moved to /" + name.encode() + b"</body></html>"
            self.send_response(302)
            self.send_header("Location", "/" + name)
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            if with_body:
                self.wfile.write(page)
            return
        size = os.path.getsize(path)
        if mode == "half" and with_body:
            size //= 2
        self.send_response(200)
        self.send_header("Last-Modified",
                         email.utils.formatdate(os.path.getmtime(path), usegmt=True))
        if mode != "nolength":
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        if not with_body:
            return
        with open(path, "rb") as f:
            if mode == "drop":
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
            # Streamed: a file of gigabytes never sits in memory.
            self.wfile.flush()
            os.sendfile(self.connection.fileno(), f.fileno(), 0, size)
        if mode == "nolength":
            self.close_connection = True

    def do_GET(self):
        self.serve_file(True)

    def do_HEAD(self):
        if self.path in REPLIES:  # the calls' scripts are there, as on a real server
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.serve_file(False)


os.makedirs(files, exist_ok=True)
server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
