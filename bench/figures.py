#!/usr/bin/env python3
"""Turns Google Benchmark JSON results into name=value lines.

Usage: figures.py RESULT.json...

Each figure is computed from the medians of the repetitions, in CPU time
(the machines are shared, so wall time mostly measures the neighbours),
except where several threads carry the work (the link): those benchmarks
run in real time and give items per second.
To add a figure, add a benchmark to a binary listed in bench/run and a line
to FIGURES below.
"""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def medians(paths):
    """Maps each benchmark's run name to its median aggregate."""
    found = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
                    found[b["run_name"]] = b
    return found


def cpu_ns(m, name):
    b = m[name]
    return b["cpu_time"] * UNIT_NS[b["time_unit"]]


def mbps(m, name):
    return m[name]["bytes_per_second"] / 1e6


def per_second(m, name):
    """Items per second of a benchmark timed in real time (several threads)."""
    return m[name]["items_per_second"]


FIGURES = [
    ("frame_reassembly_MBps", lambda m: mbps(m, "BM_FrameEncodeAndReassembly")),
    ("item_roundtrip_vs_raw_ratio",
     lambda m: cpu_ns(m, "BM_RawAesBase64RoundTrip") / cpu_ns(m, "BM_ItemRoundTrip")),
    ("base64_decode_MBps", lambda m: mbps(m, "BM_Base64Decode")),
    ("alert_relay_hop_us", lambda m: cpu_ns(m, "BM_AlertRelayHop") / 1e3),
    ("alert_worker_hop_us", lambda m: cpu_ns(m, "BM_AlertWorkerHop") / 1e3),
    ("alert_master_hop_us", lambda m: cpu_ns(m, "BM_AlertMasterHop") / 1e3),
    ("alert_file_write_us", lambda m: cpu_ns(m, "BM_AlertFileWrite") / 1e3),
    ("link_frames_vs_raw_tls_ratio",
     lambda m: per_second(m, "BM_LinkFrames/real_time")
     / per_second(m, "BM_RawTlsWrites/real_time")),
]


def main(paths):
    m = medians(paths)
    failed = False
    for name, compute in FIGURES:
        try:
            value = compute(m)
        except KeyError as e:
            print(f"{name}: missing benchmark {e}", file=sys.stderr)
            failed = True
            continue
        print(f"{name}={value:.2f}" if value < 100 else f"{name}={value:.0f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
