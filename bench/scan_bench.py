"""Warm scans through the Python query iterators, comparing module builds.

Writes N records of 100 bytes into a fresh store, then times warm forward and
backward scans with Dataset.query and a forward scan with Dataset.query_length,
each repeated; prints the median records/s. Given several directories that
each hold a built module, the builds run alternately in child processes over
the same store, round after round, so a loaded machine weighs on each alike;
the time taken is the process's CPU time, which other work on the machine
disturbs less than the wall clock.

Run: /usr/bin/python3 bench/scan_bench.py [--records N] [--rounds R] DIR [DIR...]
(no DIR: build/python)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RECORD_SIZE = 100
CHILD = r"""
import sys, time
import kelvaran
path, n, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
store = kelvaran.Store.open(path)
ds = store.open_dataset("bench", "records")

def fwd():
    c = 0
    for _ts, _d in ds.query(0, n - 1):
        c += 1
    assert c == n

def bwd():
    c = 0
    for _ts, _d in ds.query(0, n - 1).reverse():
        c += 1
    assert c == n

def lengths():
    c = 0
    for _ts, _l in ds.query_length(0, n - 1):
        c += 1
    assert c == n

fwd()  # warm the cache and the mapping
for name, f in (("forward", fwd), ("backward", bwd), ("length", lengths)):
    for _ in range(reps):
        t = time.process_time()
        f()
        print(name, n / (time.process_time() - t))
store.close()
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=500_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("builds", nargs="*", default=["build/python"])
    args = ap.parse_args()
    n = args.records
    tmp = tempfile.mkdtemp(prefix="scan_bench_")
    try:
        path = os.path.join(tmp, "store")
        load = (
            "import sys, kelvaran\n"
            "s = kelvaran.Store.open(sys.argv[1])\n"
            "d = s.create_dataset('bench', 'records')\n"
            "w = d.write\n"
            f"for ts in range({n}): w(ts, (ts % 251).to_bytes(1, 'little') * {RECORD_SIZE})\n"
            "d.flush(); s.close()\n"
        )
        env = dict(os.environ, PYTHONPATH=os.path.abspath(args.builds[0]))
        subprocess.run([sys.executable, "-c", load, path], check=True, env=env)
        results = {b: {} for b in args.builds}
        for _ in range(args.rounds):
            for b in args.builds:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(b))
                out = subprocess.run(
                    [sys.executable, "-c", CHILD, path, str(n), "1"],
                    check=True, env=env, capture_output=True, text=True,
                ).stdout
                for line in out.splitlines():
                    name, rate = line.split()
                    results[b].setdefault(name, []).append(float(rate))
        for b in args.builds:
            for name, rates in results[b].items():
                med = statistics.median(rates)
                print(f"{b:40s} {name:9s} {med / 1e6:6.2f} M records/s  {1e9 / med:6.1f} ns/record")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
