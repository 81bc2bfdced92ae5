#!/usr/bin/env python3
"""Times changes made on one node until they show on another (test hosts).

Usage:
  propagation.py keys AUTH_SOCKET KEYS_FILE SPACING_S < lines
      asks the registration daemon at AUTH_SOCKET to add each key-file line
      read from standard input, one every SPACING_S seconds, and times each
      from its request until the line is in KEYS_FILE
  propagation.py groups WDB_SOCKET GROUP_DIR COUNT TAG
      sets the group of agents 1..COUNT in the global database at WDB_SOCKET
      to "TAG-gN", one after the other, and times each until GROUP_DIR/NNN
      holds the name

Prints n=, p50= and p99= (seconds, nearest rank). Exits 1 when a change did
not arrive within 30 s.
"""
import json
import math
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "testbed", "cluster"))
from wdb_query import ask  # noqa: E402

POLL_S = 0.005
GIVE_UP_S = 30.0


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def report(latencies):
    print(f"n={len(latencies)}")
    print(f"p50={percentile(latencies, 50):.4f}")
    print(f"p99={percentile(latencies, 99):.4f}")


def authd_add(socket_path, line):
    agent_id, name, ip, key = line.split(" ")
    body = json.dumps({"arguments": {"id": agent_id, "ip": ip, "key": key, "name": name},
                       "function": "add"}, separators=(",", ":")).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(socket_path)
        s.sendall(struct.pack("<I", len(body)) + body)
        reply = s.recv(1 << 20).decode()
    if not reply.startswith('{"error":0'):
        sys.exit(f"registration daemon refused agent {agent_id}: {reply}")


def file_lines(path):
    try:
        with open(path) as f:
            return set(f.read().splitlines())
    except OSError:
        return set()


def time_keys(auth_socket, keys_file, spacing):
    lines = [line.rstrip("\n") for line in sys.stdin if line.strip()]
    pending = {}  # line -> request time
    latencies = []
    start = time.monotonic()
    asked = 0
    while len(latencies) < len(lines):
        if asked < len(lines) and time.monotonic() >= start + asked * spacing:
            pending[lines[asked]] = time.monotonic()
            authd_add(auth_socket, lines[asked])
            asked += 1
        held = file_lines(keys_file)
        for line in [l for l in pending if l in held]:
            latencies.append(time.monotonic() - pending.pop(line))
        if pending and time.monotonic() - min(pending.values()) > GIVE_UP_S:
            sys.exit(f"{len(pending)} additions did not arrive")
        time.sleep(POLL_S)
    return latencies


def time_groups(wdb_socket, group_dir, count, tag):
    latencies = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(wdb_socket)
        for n in range(1, count + 1):
            name = f"{tag}-g{n}"
            path = os.path.join(group_dir, f"{n:03d}")
            began = time.monotonic()
            reply = ask(s, f"global sql UPDATE agent SET \"group\" = '{name}' WHERE id = {n};")
            if not reply.startswith("ok"):
                sys.exit(f"database refused the change: {reply}")
            while True:
                try:
                    with open(path) as f:
                        if f.read() == name + "\n":
                            break
                except OSError:
                    pass
                if time.monotonic() - began > GIVE_UP_S:
                    sys.exit(f"group of agent {n} did not arrive")
                time.sleep(POLL_S)
            latencies.append(time.monotonic() - began)
            time.sleep(0.37)  # the next change falls at another phase of the period
    return latencies


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "keys":
        report(time_keys(sys.argv[2], sys.argv[3], float(sys.argv[4])))
    elif len(sys.argv) == 6 and sys.argv[1] == "groups":
        report(time_groups(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
