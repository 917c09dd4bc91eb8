#!/usr/bin/env python3
"""Holds hostile connections against a running HTTPS server on loopback and
reports what they cost it.

For a set time it keeps N idle TCP connections (connected, nothing sent) and
M slowloris TLS connections (a request head dripped one header line every
few seconds), samples the server's resident memory, threads and descriptors
from /proc, times fresh requests (a new TLS connection each) while they are
held, counts the connections the server closed by itself, and samples the
memory again a minute after the connections were let go.

    hold.py --port 5050 --pid 1234 [--idle 2000] [--slow 500] [--hold 70]

The pid's children are counted with it (nginx's workers). Loopback only;
everything is bounded in count and time.

The held connections come from many loopback source addresses (127.0.0.11
and up, --per-address each), so that each address stays within the share of
the connection budget a server grants one client; the fresh requests, the
administrator's, come from 127.0.0.1.
"""
import argparse
import http.client
import os
import resource
import selectors
import socket
import ssl
import statistics
import sys
import time

MAX_CONNECTIONS = 20000
MAX_HOLD = 600


def processes(pid):
    """The pid and its direct children."""
    out = [pid]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except OSError:
            pass
    return out


def sample(pid):
    """Resident KiB, threads and descriptors of the pid and its children."""
    rss = threads = fds = 0
    for p in processes(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads += int(line.split()[1])
            fds += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return rss, threads, fds


def source(i, per_address):
    """The loopback source address of the i-th held connection: never
    127.0.0.1, the administrator's."""
    n = 10 + i // per_address
    return f"127.0.{n // 250}.{n % 250 + 1}"


def fresh_request(port, path, timeout=10.0):
    """Seconds for one request on a new TLS connection; None when it failed."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    start = time.monotonic()
    try:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=ctx)
        conn.request("GET", path, headers={"Connection": "close"})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        if resp.status >= 500:
            return None
    except (OSError, http.client.HTTPException):
        return None
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--slow", type=int, default=500)
    ap.add_argument("--hold", type=float, default=70)
    ap.add_argument("--drip", type=float, default=5, help="seconds between header lines")
    ap.add_argument("--path", default="/api/status", help="what the fresh requests ask for")
    ap.add_argument("--label", default="server")
    ap.add_argument("--settle", type=float, default=60,
                    help="seconds after the release at which memory is sampled again")
    ap.add_argument("--per-address", type=int, default=50,
                    help="held connections per source address (a server's share is at least 64)")
    args = ap.parse_args()
    if args.idle + args.slow > MAX_CONNECTIONS or args.hold > MAX_HOLD or args.settle > MAX_HOLD:
        sys.exit(f"at most {MAX_CONNECTIONS} connections for at most {MAX_HOLD} s")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    before = sample(args.pid)
    baseline = [t for t in (fresh_request(args.port, args.path) for _ in range(10)) if t]
    base_median = statistics.median(baseline) if baseline else float("nan")

    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [kind, opened, closed_at]
    started = 0
    for _ in range(args.idle):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=10,
                                     source_address=(source(started, args.per_address), 0))
        started += 1
        s.setblocking(False)
        conns[s] = ["idle", time.monotonic(), None]
        sel.register(s, selectors.EVENT_READ)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    failed_slow = 0
    for _ in range(args.slow):
        try:
            raw = socket.create_connection(("127.0.0.1", args.port), timeout=10,
                                           source_address=(source(started, args.per_address), 0))
            started += 1
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            s.send(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
        except OSError:
            failed_slow += 1
            continue
        s.setblocking(False)
        conns[s] = ["slow", time.monotonic(), None]
        sel.register(s, selectors.EVENT_READ)
    opened = time.monotonic()

    peak = before
    latencies, failures = [], 0
    next_drip = opened + args.drip
    next_probe = opened
    line = 0
    while time.monotonic() - opened < args.hold:
        now = time.monotonic()
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except ssl.SSLWantReadError:
                continue
            except OSError:
                data = b""
            if not data:
                conns[s][2] = time.monotonic()
                sel.unregister(s)
        if now >= next_drip:
            line += 1
            for s, state in conns.items():
                if state[0] == "slow" and state[2] is None:
                    try:
                        s.send(f"X-Drip-{line}: {line}\r\n".encode())
                    except (ssl.SSLWantWriteError, BlockingIOError):
                        pass
                    except OSError:
                        state[2] = time.monotonic()
                        sel.unregister(s)
            next_drip += args.drip
        if now >= next_probe:
            t = fresh_request(args.port, args.path)
            if t is None:
                failures += 1
            else:
                latencies.append(t)
            cur = sample(args.pid)
            peak = tuple(max(a, b) for a, b in zip(peak, cur))
            next_probe += 1.0
    held = sample(args.pid)

    def closed(kind):
        times = [st[2] - st[1] for st in conns.values() if st[0] == kind and st[2] is not None]
        total = sum(1 for st in conns.values() if st[0] == kind)
        last = f", the last after {max(times):.1f} s" if times else ""
        return f"{len(times)} of {total}{last}"

    for s in conns:
        s.close()
    released = time.monotonic()
    time.sleep(2)
    after = sample(args.pid)
    # A server may hand memory back only once it has been quiet for a
    # while; what it holds a minute after the load is what it keeps.
    time.sleep(max(0.0, released + args.settle - time.monotonic()))
    settled = sample(args.pid)

    med = statistics.median(latencies) if latencies else float("nan")
    addresses = len({source(i, args.per_address) for i in range(started)})
    print(f"== {args.label}: {args.idle} idle TCP + {args.slow} slowloris TLS from {addresses} "
          f"addresses, held {args.hold:.0f} s")
    print(f"resident memory  before {before[0] / 1024:.1f} MB, peak {peak[0] / 1024:.1f} MB "
          f"(+{(peak[0] - before[0]) / 1024:.1f} MB), after release {after[0] / 1024:.1f} MB, "
          f"{args.settle:.0f} s after {settled[0] / 1024:.1f} MB "
          f"({(settled[0] - before[0]) / 1024:+.1f} MB)")
    print(f"threads          before {before[1]}, peak {peak[1]}, at the end {held[1]}")
    print(f"descriptors      before {before[2]}, peak {peak[2]}")
    print(f"closed by server idle {closed('idle')}; slowloris {closed('slow')}"
          + (f"; {failed_slow} slowloris could not start" if failed_slow else ""))
    print(f"fresh requests   median before {base_median * 1000:.1f} ms, while held "
          f"{med * 1000:.1f} ms ({len(latencies)} answered, {failures} failed), "
          f"ratio {med / base_median:.2f}")


if __name__ == "__main__":
    main()
