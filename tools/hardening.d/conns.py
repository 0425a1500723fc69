"""Runs on the LAN side of a sandbox: /api/ping latency, alone or while idle and slow-header
connections are held open.

  python3 conns.py HOST PORT PINGS IDLE SLOW

Prints one line of figures as KEY=VALUE pairs."""

import resource
import selectors
import socket
import sys
import threading
import time

host, port, pings, idle, slow = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \
    int(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

PING = b"GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\n"
stats = {"idle_open": 0, "slow_open": 0, "closed_by_agent": 0, "connect_failures": 0}
stop = threading.Event()


def connect():
    s = socket.create_connection((host, port), timeout=10)
    s.setblocking(False)
    return s


def holder():
    sel = selectors.DefaultSelector()
    conns = {}

    def open_one(kind):
        try:
            s = connect()
        except OSError:
            stats["connect_failures"] += 1
            return
        if kind == "idle-after-request":
            s.setblocking(True)
            s.sendall(PING)
            s.recv(4096)
            s.setblocking(False)
        elif kind == "slow":
            s.send(b"GET /api/ping HTTP/1.1\r\n")
        conns[s] = kind
        sel.register(s, selectors.EVENT_READ)

    # Half of the idle connections never send anything, half went idle after one request.
    for i in range(idle):
        open_one("idle-after-request" if i % 2 else "idle")
    for _ in range(slow):
        open_one("slow")
    last_drip = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # the agent closed it (its time limits); open another of the kind
                kind = conns.pop(s)
                sel.unregister(s)
                s.close()
                stats["closed_by_agent"] += 1
                open_one(kind)
        if time.monotonic() - last_drip >= 1.0:
            last_drip = time.monotonic()
            for s, kind in list(conns.items()):
                if kind == "slow":
                    try:
                        s.send(b"X")  # one more byte of a header that never ends
                    except OSError:
                        pass
        stats["idle_open"] = sum(1 for k in conns.values() if k != "slow")
        stats["slow_open"] = sum(1 for k in conns.values() if k == "slow")
    for s in conns:
        s.close()


def ping_once():
    t0 = time.perf_counter()
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    ok = data.startswith(b"HTTP/1.1 200") and data.endswith(b"OK")
    return time.perf_counter() - t0, ok


t = None
if idle or slow:
    t = threading.Thread(target=holder)
    t.start()
    time.sleep(max(3.0, (idle + slow) / 500.0))
lat, failed = [], 0
for _ in range(pings):
    try:
        d, ok = ping_once()
        lat.append(d)
        failed += 0 if ok else 1
    except OSError:
        failed += 1
    time.sleep(0.005)
held = dict(stats)
stop.set()
if t:
    t.join()
lat.sort()


def pct(p):
    return lat[min(len(lat) - 1, int(p / 100.0 * len(lat)))] * 1000 if lat else float("nan")


print("pings=%d failed=%d p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f idle_open=%d slow_open=%d"
      " closed_by_agent=%d connect_failures=%d" % (len(lat), failed, pct(50), pct(90), pct(99),
                                                   lat[-1] * 1000 if lat else float("nan"),
                                                   held["idle_open"], held["slow_open"],
                                                   stats["closed_by_agent"],
                                                   stats["connect_failures"]))
