#!/usr/bin/python3
"""A webhook receiver for tests.

    webhook_receiver.py DIR MODE [SECRET]

MODE ok: answers 200 and writes each POST to DIR/req-N.json (path, headers,
body, and whether X-Kivo-Signature is the HMAC-SHA256 of the body under
SECRET). MODE redirect: answers 302 to DIR's "ok" address, writing the
request the same way. MODE hang: takes each connection, writes DIR/conn-N,
never answers, and writes DIR/closed-N once the client gives up.
MODE ok:PORT listens on PORT rather than on a free port (a receiver that
was refusing and now takes notices). Writes DIR/port once it listens; runs
until killed.
"""
import hashlib
import hmac
import http.server
import json
import os
import socket
import sys
import threading
import time

folder, mode = sys.argv[1:3]
mode, _, fixed_port = mode.partition(":")
fixed_port = int(fixed_port or 0)
secret = sys.argv[3] if len(sys.argv) > 3 else ""
lock = threading.Lock()


def end_with_parent():
    """A test killed before it could stop this receiver must not leave it behind."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=end_with_parent, daemon=True).start()
count = [0]


def put(name, value):
    tmp = os.path.join(folder, "." + name)
    with open(tmp, "w") as f:
        f.write(value)
    os.rename(tmp, os.path.join(folder, name))


def number():
    with lock:
        count[0] += 1
        return count[0]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        expected = "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
        put(f"req-{number()}.json", json.dumps({
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "signature_ok": hmac.compare_digest(
                self.headers.get("X-Kivo-Signature", ""), expected),
        }))
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:1/elsewhere")
        else:
            self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def hang(conn):
    n = number()
    put(f"conn-{n}", "")
    while conn.recv(4096):
        pass
    put(f"closed-{n}", "")


if mode == "hang":
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    put("port", str(listener.getsockname()[1]))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=hang, args=(conn,), daemon=True).start()
else:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", fixed_port), Handler)
    put("port", str(server.server_address[1]))
    server.serve_forever()
