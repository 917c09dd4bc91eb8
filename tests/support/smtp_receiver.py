#!/usr/bin/python3
"""A mail relay for tests: STARTTLS required, one login accepted.

    smtp_receiver.py DIR CERT KEY USER PASSWORD

Listens on a free port of 127.0.0.1 and writes DIR/port once it listens;
each message received becomes DIR/msg-N.json (envelope, text, whether TLS
and the login were used). Runs until killed.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

folder, cert, key, user, password = sys.argv[1:6]
lock = threading.Lock()


def end_with_parent():
    """A test killed before it could stop this receiver must not leave it behind."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=end_with_parent, daemon=True).start()


def put(name, value):
    tmp = os.path.join(folder, "." + name)
    with open(tmp, "w") as f:
        f.write(value)
    os.rename(tmp, os.path.join(folder, name))


class Handler:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        with lock:
            Handler.count += 1
            n = Handler.count
        put(f"msg-{n}.json", json.dumps({
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "text": envelope.content.decode("utf-8", "replace"),
            "tls": session.ssl is not None,
            "authenticated": bool(session.authenticated),
        }))
        return "250 OK"


def authenticate(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == user.encode() \
        and data.password == password.encode()
    return AuthResult(success=ok)


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=context,
                        require_starttls=True, authenticator=authenticate,
                        auth_require_tls=True)
controller.start()
put("port", str(port))
threading.Event().wait()
