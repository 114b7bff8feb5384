"""Forwards TCP connections from a loopback port to another, connecting from a given
source address, so that a server sees the clients as coming from that address.

usage: tcp_forward.py LISTEN_PORT TARGET_PORT SOURCE_ADDRESS [RECORD_FILE]

With RECORD_FILE every byte the clients send is appended to it, as a capture of the
wire would show it.
"""
import socket
import sys
import threading

listen_port, target_port, source = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
record = open(sys.argv[4], "ab", buffering=0) if len(sys.argv) > 4 else None
record_lock = threading.Lock()


def pump(a, b, recorded=False):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            if recorded:
                with record_lock:
                    record.write(data)
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen(16)
while True:
    client, _ = server.accept()
    upstream = socket.socket()
    upstream.bind((source, 0))
    upstream.connect(("127.0.0.1", target_port))
    threading.Thread(target=pump, args=(client, upstream, record is not None),
                     daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
