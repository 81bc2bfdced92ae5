#!/usr/bin/env python3
"""A fleet of agents for the test bed's hosts, laid out fast.

Usage:
  fleet_layout.py keys N           key-file lines of agents 1..N (as `line`
                                   of agent_registry_lib.sh prints them)
  fleet_layout.py agents N NAME    agent_control's state file: agents 1..N
                                   active on manager NAME
  fleet_layout.py settled DBDIR N ROWS SECS
                                   waits until every agent 1..N has at least
                                   ROWS fim_entry rows in its database under
                                   DBDIR (the stand-in's files, read in place);
                                   prints the seconds it waited, or exits 1
                                   after SECS with the count reached
"""
import hashlib
import json
import os
import sqlite3
import sys
import time


def key(n):
    return hashlib.sha256(f"agent-key-{n}".encode()).hexdigest()


def keys(count):
    for n in range(1, count + 1):
        print(f"{n:03d} agent{n} 10.{n // 65536}.{n // 256 % 256}.{n % 256} {key(n)}")


def agents(count, manager):
    listed = [{"id": f"{n:03d}", "name": f"agent{n}", "ip": f"10.{n // 65536}.{n // 256 % 256}.{n % 256}",
               "state": "Active", "groups": ["default"]} for n in range(1, count + 1)]
    json.dump({"manager": manager, "agents": listed}, sys.stdout)


def fim_rows(path):
    """The agent's fim_entry rows, 0 while its file or table is missing."""
    if not os.path.exists(path):
        return 0
    try:
        # mode=rw: never create a file the stand-in has not made.
        db = sqlite3.connect(f"file:{path}?mode=rw", uri=True, timeout=5)
    except sqlite3.Error:
        return 0
    try:
        return db.execute("SELECT count(*) FROM fim_entry").fetchone()[0]
    except sqlite3.Error:
        return 0
    finally:
        db.close()


def settled(db_dir, count, rows, secs):
    start = time.monotonic()
    waiting = set(range(1, count + 1))
    last_report = start
    while True:
        began = time.monotonic()
        waiting = {n for n in waiting if fim_rows(f"{db_dir}/{n:03d}.db") < rows}
        now = time.monotonic()
        # The bed shares the machine: a pass over thousands of files may use
        # a quarter of a core at most.
        pause = max(1.0, 3 * (now - began))
        if not waiting:
            print(f"{now - start:.1f}")
            return 0
        if now - start > secs:
            print(f"settled: {count - len(waiting)} of {count} agents after {secs} s", file=sys.stderr)
            return 1
        if now - last_report >= 30:
            print(f"settled: {count - len(waiting)} of {count} agents after {now - start:.0f} s",
                  file=sys.stderr)
            last_report = now
        time.sleep(pause)


def main():
    args = sys.argv[1:]
    if args[:1] == ["keys"] and len(args) == 2:
        return keys(int(args[1]))
    if args[:1] == ["agents"] and len(args) == 3:
        return agents(int(args[1]), args[2])
    if args[:1] == ["settled"] and len(args) == 5:
        return settled(args[1], int(args[2]), int(args[3]), float(args[4]))
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
