#!/usr/bin/env python3
"""One attack on a kivo server over TLS, from a loopback address of its own.

    attack.py KIND PORT SECONDS [SOURCE...]

Kinds: drip (chunked login bodies, a byte every 10 s), expect (logins that
wait for 100 Continue and send nothing), refused-drip (a refused status
request whose body drips), held (wrong logins, one at a time on each of many
kept connections), budget (as many kept-alive connections as each source
gets, one request a minute each), naive (a 33 MiB upload sent whole before
the answer is read), logout (logouts without a session, 8 kept connections
per source), stale-devices (60 device cookies made with the password
ATTACK_PASSWORD, the password changed away and back, then wrong passwords
through every one of them), hosts (the stand-in in ATTACK_SANDBOX reports a
new 64 KiB host name five times a second), drip-budget (ATTACK_CONNECTIONS
connections, 896 by default, each sending 4,000 bytes of a 64 KiB chunked login body and then one
byte every ATTACK_STEP seconds, 5 by default; a closed one is opened again a
second later). Runs for SECONDS, then closes everything; prints what it saw on
standard error.
"""
import asyncio
import json
import os
import signal
import ssl
import sys

KIND, PORT, SECONDS = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
SOURCES = sys.argv[4:] or ["127.0.0.2"]
CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE
stats = {"opened": 0, "failed": 0, "answers": {}}
expected = 0  # connections to open before the attack is in place


def settled():
    # Tells the runner (through the file named by ATTACK_READY) that every
    # first connection has been opened or refused.
    ready = os.environ.get("ATTACK_READY")
    if ready and stats["opened"] + stats["failed"] == expected:
        open(ready, "w").close()


_handshakes = None


def handshaking():
    # At most 64 handshakes at a time from one script, as a client would
    # pace them: thousands at once only time out on a busy machine.
    global _handshakes
    if _handshakes is None:
        _handshakes = asyncio.Semaphore(64)
    return _handshakes


async def connect(source):
    try:
        async with handshaking():
            r, w = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", PORT, ssl=CTX, local_addr=(source, 0)), 60)
        stats["opened"] += 1
        settled()
        return r, w
    except Exception:
        stats["failed"] += 1
        settled()
        return None, None


def ready():
    # For attacks that are in place after steps of their own, not once their
    # connections are open.
    if os.environ.get("ATTACK_READY"):
        open(os.environ["ATTACK_READY"], "w").close()


def note(line):
    status = line.split(b" ")[1].decode() if line.count(b" ") >= 1 else "?"
    stats["answers"][status] = stats["answers"].get(status, 0) + 1


async def read_answer(r):
    head = await r.readuntil(b"\r\n\r\n")
    note(head.split(b"\r\n")[0])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    if length:
        await r.readexactly(length)
    return head


def request(method, path, body=b"", cookie=b""):
    return (b"%s %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n%sContent-Length: %d"
            b"\r\n\r\n%s" % (method, path, b"Cookie: " + cookie + b"\r\n" if cookie else b"",
                               len(body), body))


def cookie_of(head, name):
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"set-cookie: " + name + b"="):
            return line[12:].split(b";")[0]
    return b""


async def drip(source, head, step):
    r, w = await connect(source)
    if not w:
        return
    try:
        w.write(head)
        while True:
            await asyncio.sleep(step)
            w.write(b"x")
            await w.drain()
    except Exception:
        pass


async def drip_forever(source, head, step):
    # Holds a connection with a half body; when the server closes it, comes
    # back a second later with a fresh one.
    first = True
    while True:
        r, w = await connect(source) if first else await reconnect(source)
        first = False
        if w:
            try:
                w.write(head)
                while True:
                    await asyncio.sleep(step)
                    w.write(b"x")
                    await w.drain()
            except Exception:
                stats["closed"] = stats.get("closed", 0) + 1
            w.close()
        await asyncio.sleep(1)


async def reconnect(source):
    try:
        async with handshaking():
            r, w = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", PORT, ssl=CTX, local_addr=(source, 0)), 60)
        stats["reopened"] = stats.get("reopened", 0) + 1
        return r, w
    except Exception:
        stats["failed again"] = stats.get("failed again", 0) + 1
        return None, None


async def held(source):
    body = b'{"password":"not-the-one"}'
    req = (b"POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    r, w = await connect(source)
    while w:
        try:
            w.write(req)
            await read_answer(r)
        except Exception:
            r, w = await connect(source)


async def budget(source):
    r, w = await connect(source)
    if not w:
        return
    try:
        while True:
            w.write(b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n")
            await read_answer(r)
            await asyncio.sleep(60)
    except Exception:
        pass


def naive_blocking(source):
    # As http.client does it: the whole body first, then the answer.
    import socket
    size = 33 << 20
    try:
        raw = socket.create_connection(("127.0.0.1", PORT), timeout=60,
                                       source_address=(source, 0))
        conn = CTX.wrap_socket(raw)
        stats["opened"] += 1
        settled()
        conn.sendall(b"POST /api/licenses HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: multipart/form-data; boundary=b\r\n"
                     b"Content-Length: %d\r\n\r\n" % size)
        block = b"x" * (1 << 20)
        for _ in range(33):
            conn.sendall(block)
        note(conn.recv(4096).split(b"\r\n")[0])
        conn.close()
    except Exception as e:
        stats["answers"]["failed:" + type(e).__name__] = 1


async def naive(source):
    await asyncio.to_thread(naive_blocking, source)


async def logout(source):
    reqs = [request(b"POST", b"/auth/logout"),
            request(b"POST", b"/auth/logout", cookie=b"kivo-session=" + b"A" * 40)]
    r, w = await connect(source)
    n = 0
    while w:
        try:
            w.write(reqs[n % 2])
            n += 1
            await read_answer(r)
        except Exception:
            r, w = await connect(source)


async def stale_devices(source):
    password = os.environ["ATTACK_PASSWORD"].encode()
    login = request(b"POST", b"/auth/login", json.dumps({"password": password.decode()}).encode())
    devices, session = [], b""
    for _ in range(60):
        r, w = await connect(source)
        if not w:
            continue
        w.write(login)
        head = await read_answer(r)
        devices.append(cookie_of(head, b"kivo-device"))
        session = cookie_of(head, b"kivo-session") or session
        w.close()
    for old, new in ((password, password + b"-away"), (password + b"-away", password)):
        r, w = await connect(source)
        body = json.dumps({"old": old.decode(), "new": new.decode()}).encode()
        w.write(request(b"POST", b"/api/password", body, session))
        head = await read_answer(r)
        session = cookie_of(head, b"kivo-session") or session
        w.close()
    stats["answers"] = {}
    ready()
    guess = request(b"POST", b"/auth/login", b'{"password":"not-the-one"}')

    async def through(device):
        r, w = await connect(source)
        while w:
            try:
                w.write(guess.replace(b"Content-Type", b"Cookie: " + device + b"\r\nContent-Type"))
                await read_answer(r)
            except Exception:
                r, w = await connect(source)
    await asyncio.gather(*(through(d) for d in devices if d))


async def hosts(source):
    fault = os.path.join(os.environ["ATTACK_SANDBOX"], "usr/brivex/bin/rlmutil.rlmstat.fault")
    sep = "------------------------\\n\\n"
    head = ("\\trlm status on box (port 5053), up 0d 00:00:01\\n" + sep +
            "\\tbrivex ISV server status on box (port 5054), up 0d 00:00:01\\n" + sep +
            "pool\\n\\n\\twidget v202706.30\\n\\t\\tcount: 9, inuse: 1, exp: permanent\\n" +
            sep + "usage\\n\\n\\twidget v202706.30: ")
    try:
        n = 0
        while True:
            name = "h%08d" % n + "x" * ((64 << 10) - 9)
            with open(fault + ".new", "w") as f:
                f.write("output=" + head + name + " 1/0 at 01/02 03:04  (handle: 1)\\n\n")
            os.replace(fault + ".new", fault)
            n += 1
            stats["answers"]["names"] = n
            if n == 1:
                ready()
            await asyncio.sleep(0.2)
    finally:
        for f in (fault, fault + ".new"):
            if os.path.exists(f):
                os.remove(f)


async def main():
    tasks = []
    if KIND == "drip":
        head = (b"POST /auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"1000\r\n")
        tasks = [drip(SOURCES[0], head, 10) for _ in range(80)]
    elif KIND == "expect":
        head = (b"POST /auth/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                b"Content-Length: 30\r\n\r\n")
        tasks = [drip(SOURCES[0], head, 3600) for _ in range(80)]
    elif KIND == "refused-drip":
        head = b"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
        tasks = [drip(SOURCES[0], head, 10) for _ in range(80)]
    elif KIND == "held":
        tasks = [held(SOURCES[0]) for _ in range(1000)]
    elif KIND == "budget":
        tasks = [budget(s) for s in SOURCES for _ in range(1000)]
    elif KIND == "naive":
        tasks = [naive(SOURCES[0])]
    elif KIND == "logout":
        tasks = [logout(s) for s in SOURCES for _ in range(8)]
    elif KIND == "stale-devices":
        tasks = [stale_devices(SOURCES[0])]
    elif KIND == "hosts":
        tasks = [hosts(SOURCES[0])]
    elif KIND == "drip-budget":
        head = (b"POST /auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"10000\r\n" + b"x" * 4000)
        count = int(os.environ.get("ATTACK_CONNECTIONS", "896"))
        step = float(os.environ.get("ATTACK_STEP", "5"))
        tasks = [drip_forever(s, head, step) for s in SOURCES for _ in range(count)]
    global expected
    expected = -1 if KIND in ("stale-devices", "hosts") else len(tasks)
    running = [asyncio.ensure_future(t) for t in tasks]
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), SECONDS)
    except asyncio.TimeoutError:
        pass
    for t in running:
        t.cancel()
    print(f"{KIND}: {stats}", file=sys.stderr)


asyncio.run(main())
