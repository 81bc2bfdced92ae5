#!/usr/bin/env python3
"""Timing helpers for bench/file_sync.sh.

  tree DIR FILES BIG_FILES        write FILES files under DIR (ten group
                                  directories): BIG_FILES of 1 MiB, the rest
                                  of 20 KiB, text that does not compress away
  until-same SRC DST SINCE LIMIT  wait until every file under SRC is under DST
                                  with the same digest; print the seconds
                                  from SINCE (epoch seconds) until then
  edits SRC DST COUNT             COUNT times: replace SRC with new content,
                                  time until DST has the same digest; print
                                  p50= and p99= (seconds, nearest rank)
"""
import base64
import hashlib
import os
import random
import sys
import time

POLL_S = 0.02


def digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).digest()
    except OSError:
        return None


def text(size, seed):
    rnd = random.Random(seed)
    raw = base64.b64encode(rnd.randbytes(size))
    return raw[:size]


def write_replace(path, data):
    tmp = path + ".bench-tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def tree(root, files, big):
    for n in range(files):
        group = os.path.join(root, f"group{n % 10:02d}")
        os.makedirs(group, exist_ok=True)
        size = 1 << 20 if n < big else 20 << 10
        with open(os.path.join(group, f"file{n:04d}.conf"), "wb") as f:
            f.write(text(size, n))


def until_same(src, dst, since, limit):
    pending = {}
    for top, _, names in os.walk(src):
        for name in names:
            path = os.path.join(top, name)
            pending[os.path.relpath(path, src)] = digest(path)
    deadline = time.time() + limit
    while pending:
        for rel in [r for r, d in pending.items() if digest(os.path.join(dst, r)) == d]:
            del pending[rel]
        if not pending:
            break
        if time.time() > deadline:
            sys.exit(f"until-same: {len(pending)} files still differ after {limit} s")
        time.sleep(POLL_S)
    print(f"{time.time() - since:.3f}")


def nearest_rank(values, q):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * q // 100) - 1)]


def edits(src, dst, count):
    took = []
    for n in range(count):
        data = text(8 << 10, 1000 + n) + f"\n<!-- edit {n} -->\n".encode()
        want = hashlib.md5(data).digest()
        start = time.time()
        write_replace(src, data)
        while digest(dst) != want:
            if time.time() - start > 120:
                sys.exit(f"edits: edit {n} did not arrive in 120 s")
            time.sleep(POLL_S)
        took.append(time.time() - start)
        # Start the next edit at another point of the sync period.
        time.sleep(random.uniform(0, 1))
    print(f"p50={nearest_rank(took, 50):.3f}")
    print(f"p99={nearest_rank(took, 99):.3f}")
    print("edits (s): " + " ".join(f"{t:.2f}" for t in took), file=sys.stderr)


def main(argv):
    if len(argv) == 4 and argv[0] == "tree":
        tree(argv[1], int(argv[2]), int(argv[3]))
    elif len(argv) == 5 and argv[0] == "until-same":
        until_same(argv[1], argv[2], float(argv[3]), float(argv[4]))
    elif len(argv) == 4 and argv[0] == "edits":
        edits(argv[1], argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
