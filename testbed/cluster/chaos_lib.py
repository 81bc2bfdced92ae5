#!/usr/bin/env python3
"""Helpers of the chaos test (chaos_test.sh).

  chaos_lib.py writer SOCKET WORKER RATE LOG STOPFILE
      Writes alert lines into a relay socket at RATE per second, each
      carrying WORKER and a sequence number, until STOPFILE exists. Every
      line whose write succeeded is noted in LOG as "SEQ TIME". A failed
      write or connect drops the connection; the writer connects again
      (the relay ends with its node and is started again) and goes on with
      the next number.

  chaos_lib.py compare STATE_DIR MASTER_ROOT WORKER_ROOT...
      Compares every worker with the master: key file lines, agent groups
      (database and group files), the shared tree, the listed files and the
      replicated inventory tables. Prints one JSON object: kind -> list of
      differences (empty when equal).

  chaos_lib.py unkept-groups STATE_DIR MASTER_ROOT
      Prints the group changes made in the master's database that the
      master's database does not hold at the end.

  chaos_lib.py alerts STATE_DIR ALERT_FILE WORKER...
      Matches the alerts each worker's writer wrote against the master's
      alert file and the fault log; prints the verdict per worker and the
      totals as name=value lines. Exits 1 when an alert was duplicated, out
      of order, or lost outside a kill's allowance (see classify()).
"""
import hashlib
import json
import os
import re
import socket
import sys
import time

import wdb_query

GROUP_AGENTS = range(1, 11)
INVENTORY_AGENTS = {901: 1, 902: 2, 903: 3}  # agent -> index of the worker serving it
FIM_COLUMNS = "full_path, file, type, size, md5"
# A lost alert counts as in flight only when a kill on its road came at most
# this long after it was written (it waited that long in a queue at most:
# the longest link cut, pause or downtime of the schedule is shorter).
IN_FLIGHT_HORIZON_S = 120.0


# --- alert writer -----------------------------------------------------------

def writer(sock_path, worker, rate, log_path, stop_path):
    period = 1.0 / float(rate)
    seq = 0
    conn = None
    next_due = time.monotonic()
    with open(log_path, "a", buffering=1) as log:
        while not os.path.exists(stop_path):
            now = time.monotonic()
            if now < next_due:
                time.sleep(next_due - now)
            next_due += period
            if conn is None:
                try:
                    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    conn.settimeout(2.0)
                    conn.connect(sock_path)
                    # Blocking writes: a write cut by a time-out would leave
                    # half a line, which the relay takes for a whole one.
                    conn.settimeout(None)
                except OSError:
                    conn.close()
                    conn = None
                    next_due = time.monotonic() + 0.2
                    continue
            line = '--json_data:{"chaos_w":"%s","chaos_seq":%d,"rule":{"level":3}}\n' % (worker, seq)
            try:
                conn.sendall(line.encode())
                log.write("%d %.6f\n" % (seq, time.time()))
            except OSError:
                conn.close()
                conn = None
            seq += 1


# --- node comparison --------------------------------------------------------

def wdb(root, *commands):
    """Replies of the host's database daemon; None when it cannot be asked."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(root, "queue/db/wdb"))
            return [wdb_query.ask(s, command) for command in commands]
    except (OSError, ConnectionError):
        return None


def rows(reply):
    if reply is None or not reply.startswith("ok "):
        return None
    return json.loads(reply[3:])


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def key_lines(root):
    text = read(os.path.join(root, "etc/client.keys")) or b""
    return sorted(l for l in text.decode(errors="replace").split("\n") if l.strip())


# A removal from a key file never reaches a node that was down when it was
# passed on (a node reads its file afresh at start, and the reconciliation
# after each link never removes an entry), nor any other node when the one
# it was made on is killed before its watcher (once a second) sent it on.
# Agents removed from KEY_WATCH_MARGIN_S before a kill until
# KEY_WATCH_MARGIN_S after the killed node was back may stay on some nodes
# for good: a difference in their lines alone is reported, not failed.
KEY_WATCH_MARGIN_S = 5.0


def removals_near_kills(state_dir):
    kills = [(start, end) for start, end, kind, _ in fault_log(state_dir) if kind in ("kill9", "term")]
    ids = set()
    for line in (read(os.path.join(state_dir, "registry.log")) or b"").decode().splitlines():
        t, op, n, _ = line.split()
        if op == "remove" and any(start - KEY_WATCH_MARGIN_S <= float(t) <= end + KEY_WATCH_MARGIN_S
                                  for start, end in kills):
            ids.add("%03d" % int(n))
    return ids


def group_table(root):
    reply = wdb(root, 'global sql SELECT id, "group" FROM agent ORDER BY id;')
    got = rows(reply[0] if reply else None)
    return None if got is None else {r["id"]: r["group"] for r in got if r["id"] in GROUP_AGENTS}


def group_changes(state_dir):
    """The group changes made in the master's database: (agent, time, group)."""
    text = (read(os.path.join(state_dir, "groups_changed")) or b"").decode()
    return [(int(f[0]), float(f[1]), f[2]) for f in (l.split(" ", 2) for l in text.splitlines())]


def tree(base):
    files = {}
    for d, _, names in os.walk(base):
        for n in names:
            p = os.path.join(d, n)
            files[os.path.relpath(p, base)] = hashlib.sha256(read(p) or b"").hexdigest()
    return files


def listed_files(root):
    listed = json.loads(read(os.path.join(root, "vc-cluster/etc/integrity_list.json")) or b"{}")
    return [os.path.join(d, n) for d, names in listed.items() for n in names]


def inventory(root):
    commands = ["agent %d sql SELECT %s FROM fim_entry ORDER BY full_path;" % (a, FIM_COLUMNS)
                for a in INVENTORY_AGENTS]
    replies = wdb(root, *commands)
    if replies is None:
        return None
    return {a: rows(r) for a, r in zip(INVENTORY_AGENTS, replies)}


def compare(state_dir, master, workers):
    diffs = {"keys": [], "groups": [], "shared": [], "listed": [], "inventory": []}
    excusable = removals_near_kills(state_dir)
    left_out = set()
    m_keys = key_lines(master)
    m_groups = group_table(master)
    m_tree = tree(os.path.join(master, "etc/shared"))
    changed = sorted({a for a, _, _ in group_changes(state_dir)})
    serving = {a: workers[i - 1] for a, i in INVENTORY_AGENTS.items()}
    served_rows = {a: (inventory(r) or {}).get(a) for a, r in serving.items()}
    m_inv = inventory(master)
    for a, want in served_rows.items():
        got = None if m_inv is None else m_inv.get(a)
        if not want or got != want:
            diffs["inventory"].append("master: agent %d %s rows, serving worker %s" %
                                      (a, len(got) if got else got, len(want) if want else want))
    if m_groups is None:
        diffs["groups"].append("master: group table unreadable")
    for w in workers:
        name = os.path.basename(os.path.dirname(w))
        w_keys = key_lines(w)
        differ = {l.split(" ")[0] for l in set(w_keys) ^ set(m_keys)}
        left_out |= differ & excusable
        if differ - excusable:
            diffs["keys"].append("%s: %d lines, master %d; agents %s differ" % (
                name, len(w_keys), len(m_keys), " ".join(sorted(differ - excusable))))
        w_groups = group_table(w)
        if m_groups is not None and w_groups != m_groups:
            diffs["groups"].append("%s: database %s, master %s" % (name, w_groups, m_groups))
        for a in changed:
            if m_groups is None or a not in m_groups:
                continue
            got = read(os.path.join(w, "queue/agent-groups/%03d" % a))
            # The bed's first group, "default", was never sent: no file for
            # it is right too (a change the master never kept, see
            # unkept_group_changes).
            if got is None and m_groups[a] == "default":
                continue
            if got != (m_groups[a] + "\n").encode():
                diffs["groups"].append("%s: group file %03d holds %r, master %r" % (name, a, got, m_groups[a]))
        w_tree = tree(os.path.join(w, "etc/shared"))
        for rel, digest in m_tree.items():
            if w_tree.get(rel) != digest:
                diffs["shared"].append("%s: etc/shared/%s" % (name, rel))
        for path in listed_files(master):
            rel = os.path.relpath(path, "/var/tevra")
            if read(os.path.join(w, rel)) != read(os.path.join(master, rel)):
                diffs["listed"].append("%s: %s" % (name, rel))
        w_inv = inventory(w)
        for a, want in served_rows.items():
            if serving[a] == w:
                continue
            got = None if w_inv is None else w_inv.get(a)
            if not want or got != want:
                diffs["inventory"].append("%s: agent %d %s rows, serving worker %s" % (
                    name, a, len(got) if got else got, len(want) if want else want))
    if left_out:
        diffs["keys_left_out"] = sorted(left_out)
    return diffs


def unkept_group_changes(state_dir, master):
    """Agents whose last group change in the master's database is not the
    group the master ends with: something wrote the agent's row after it."""
    last = {}
    for a, t, g in group_changes(state_dir):
        last[a] = (t, g)
    final = group_table(master) or {}
    for a, (t, g) in sorted(last.items()):
        if final.get(a) != g:
            print("group of agent %03d set to %r at %.1f; the master ends with %r" % (a, g, t, final.get(a)))


# --- alerts -----------------------------------------------------------------

def fault_log(state_dir):
    """The fault log: (start, end, kind, target) per line."""
    events = []
    for line in (read(os.path.join(state_dir, "faults.tsv")) or b"").decode().splitlines():
        start, end, kind, target = line.split("\t")[:4]
        events.append((float(start), float(end), kind, target))
    return events


def classify(worker, seq, t, delivered_after, events):
    """The kill that excuses the loss of alert `seq` of `worker` written at
    time t, or None. A kill (SIGKILL or SIGTERM) of the master's node or of
    the worker's own node (whose relay ends with it) loses what that process
    and the road behind it held: the alerts written before the road was back
    (the killed node running again, its relay started) and not yet in the
    file. An alert is such a loss only when the kill came after it was
    written (or it was written while the killed node was down), within
    IN_FLIGHT_HORIZON_S, and no later alert written before the kill arrived:
    the road is first in, first out, so one that did shows this alert had
    passed every process the kill could take."""
    for start, end, kind, target in events:
        if kind not in ("kill9", "term") or target not in ("mst", worker):
            continue
        if not (start - IN_FLIGHT_HORIZON_S <= t <= end):
            continue
        if delivered_after(seq, start):
            continue
        return "%s %s at %.1f" % (kind, target, start)
    return None


def alerts(state_dir, alert_file, workers):
    text = (read(alert_file) or b"").decode(errors="replace")
    pattern = re.compile(r'"chaos_w":"(\w+)","chaos_seq":(\d+)')
    arrived = {w: [] for w in workers}
    for m in pattern.finditer(text):
        if m.group(1) in arrived:
            arrived[m.group(1)].append(int(m.group(2)))
    events = fault_log(state_dir)
    totals = {"written": 0, "lost": 0, "in_flight_lost": 0, "duplicated": 0, "out_of_order": 0}
    failed = False
    for w in workers:
        written = {}
        for line in (read(os.path.join(state_dir, "written_%s" % w)) or b"").decode().splitlines():
            seq, t = line.split()
            written[int(seq)] = float(t)
        seqs = arrived[w]
        seen = set(seqs)
        dups = len(seqs) - len(seen)
        disorder = sum(1 for a, b in zip(seqs, seqs[1:]) if b <= a)
        delivered_sorted = sorted(seen)
        # Latest write time of an arrived alert, per arrived alert, to test
        # "a later alert written before the kill arrived" quickly.

        def delivered_after(seq, before, written=written, delivered=delivered_sorted):
            import bisect
            i = bisect.bisect_right(delivered, seq)
            return any(written.get(s, float("inf")) < before for s in delivered[i:])

        lost, in_flight = [], {}
        for seq, t in sorted(written.items()):
            if seq in seen:
                continue
            why = classify(w, seq, t, delivered_after, events)
            if why:
                in_flight.setdefault(why, []).append(seq)
            else:
                lost.append(seq)
        print("%s: written=%d arrived=%d duplicated=%d out_of_order=%d lost=%d in_flight_lost=%d" % (
            w, len(written), len(seen & set(written)), dups, disorder, len(lost),
            sum(len(v) for v in in_flight.values())))
        for why, seqs_lost in in_flight.items():
            print("  in flight, %s: %s" % (why, ranges(seqs_lost)))
        if lost:
            print("  LOST beyond the allowance: %s" % ranges(lost))
        totals["written"] += len(written)
        totals["lost"] += len(lost)
        totals["in_flight_lost"] += sum(len(v) for v in in_flight.values())
        totals["duplicated"] += dups
        totals["out_of_order"] += disorder
        failed = failed or bool(lost) or dups > 0 or disorder > 0 or not written
    print("chaos_alerts_written=%d" % totals["written"])
    print("chaos_alerts_duplicated=%d" % totals["duplicated"])
    print("chaos_alerts_out_of_order=%d" % totals["out_of_order"])
    print("chaos_alerts_lost=%d" % totals["lost"])
    print("chaos_alerts_in_flight_lost=%d" % totals["in_flight_lost"])
    return 1 if failed else 0


def ranges(seqs):
    out, start, prev = [], None, None
    for s in seqs:
        if start is None:
            start = prev = s
        elif s == prev + 1:
            prev = s
        else:
            out.append("%d-%d" % (start, prev) if prev != start else str(start))
            start = prev = s
    if start is not None:
        out.append("%d-%d" % (start, prev) if prev != start else str(start))
    return ",".join(out)


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "writer" and len(sys.argv) == 7:
        writer(*sys.argv[2:7])
        return 0
    if cmd == "compare" and len(sys.argv) >= 5:
        print(json.dumps(compare(sys.argv[2], sys.argv[3], sys.argv[4:])))
        return 0
    if cmd == "unkept-groups" and len(sys.argv) == 4:
        unkept_group_changes(sys.argv[2], sys.argv[3])
        return 0
    if cmd == "alerts" and len(sys.argv) >= 5:
        return alerts(sys.argv[2], sys.argv[3], sys.argv[4:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
