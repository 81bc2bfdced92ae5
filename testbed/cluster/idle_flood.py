#!/usr/bin/env python3
"""Holds COUNT idle TCP connections to HOST:PORT for SECS seconds.

Each connection sends nothing. When the server drops one, it is opened again
after --reopen-pause seconds, so the server keeps facing COUNT connections
however it sheds them. Bounded in count and time: it stops by itself after
SECS seconds, closes everything and prints one summary line:
    opened=N dropped=N failed=N
"""
import argparse
import errno
import resource
import selectors
import socket
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--secs", type=float, default=30)
    ap.add_argument("--reopen-pause", type=float, default=1.0)
    a = ap.parse_args()
    if a.count > 20000 or a.secs > 600:
        raise SystemExit("idle_flood: at most 20000 connections for 600 s")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, a.count + 64)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    sel = selectors.DefaultSelector()
    stats = {"opened": 0, "dropped": 0, "failed": 0}
    due = [0.0] * a.count  # when slot i is to be opened; None while open

    def open_slot(i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((a.host, a.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            stats["failed"] += 1
            due[i] = time.monotonic() + a.reopen_pause
            return
        sel.register(s, selectors.EVENT_READ, i)
        stats["opened"] += 1
        due[i] = None

    end = time.monotonic() + a.secs
    while time.monotonic() < end:
        now = time.monotonic()
        for i in range(a.count):
            if due[i] is not None and due[i] <= now:
                open_slot(i)
        for key, _ in sel.select(timeout=0.05):
            s, i = key.fileobj, key.data
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue  # the server said something; stay idle
            sel.unregister(s)
            s.close()
            stats["dropped"] += 1
            due[i] = time.monotonic() + a.reopen_pause
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    print("opened={opened} dropped={dropped} failed={failed}".format(**stats), flush=True)


if __name__ == "__main__":
    main()
