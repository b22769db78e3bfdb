"""bench/compare.py's kelvaran reads, comparing module builds side by side.

Each round runs, for every build in turn (the starter rotating), one child
process that loads compare.py's workload (200 000 records of 100 bytes) into
a fresh store and times the first forward scan after the load, the forward
scan after a close and reopen, the backward scan (which, as in compare.py,
finds every block the reopen scan decoded in the cache), point reads of
every key in random order, and a backward scan after one more close and
reopen (decoding every block, as the forward scans do: the one to set beside
them for the direction alone). Prints the median ns per record of each build
and the ratio to the first build, on the wall clock and as the CPU time of
the thread that reads (helper threads not counted: it shows what the reader
itself still does), and how often the system took the processor from the
reading thread while it could run (involuntary switches per scan: helpers
woken onto its processor on a machine with none idle). A machine shared with
other work weighs on every build alike this way; compare medians of several
rounds.

Run: /usr/bin/python3 bench/scan_phases.py [--records N] [--rounds R] DIR [DIR...]
(DIR: a directory holding a built module; none: build/python)
"""

import argparse
import os
import statistics
import subprocess
import sys

PHASES = ("first scan", "reopen scan", "backward scan", "point reads", "cold backward")

CHILD = r"""
import os, resource, shutil, sys, tempfile, time
import kelvaran
from workload import make_records, shuffled_keys, write_all
n = int(sys.argv[1])
records = make_records(n)
keys = shuffled_keys(n)
path = tempfile.mkdtemp(prefix="scan_phases_")
try:
    store = kelvaran.Store.open(path)
    ds = store.create_dataset("bench", "records")
    write_all(ds, records)

    def scan(backward):
        it = ds.query(0, n - 1)
        if backward:
            it.reverse()
        count = 0
        for _ts, _data in it:
            count += 1
        assert count == n

    def timed(fn):
        s = resource.getrusage(resource.RUSAGE_THREAD).ru_nivcsw
        t, c = time.perf_counter(), time.thread_time()
        fn()
        wall, cpu = (time.perf_counter() - t) * 1e9 / n, (time.thread_time() - c) * 1e9 / n
        return wall, cpu, resource.getrusage(resource.RUSAGE_THREAD).ru_nivcsw - s

    print("first scan", *timed(lambda: scan(False)))
    store.close()
    store = kelvaran.Store.open(path)
    ds = store.open_dataset("bench", "records")
    print("reopen scan", *timed(lambda: scan(False)))
    print("backward scan", *timed(lambda: scan(True)))
    read = ds.read
    def point_reads():
        for k in keys:
            assert read(k) is not None

    print("point reads", *timed(point_reads))
    store.close()
    store = kelvaran.Store.open(path)
    ds = store.open_dataset("bench", "records")
    print("cold backward", *timed(lambda: scan(True)))
    store.close()
finally:
    shutil.rmtree(path, ignore_errors=True)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("builds", nargs="*", default=["build/python"])
    args = ap.parse_args()
    samples = {b: {p: [] for p in PHASES} for b in args.builds}
    cpu = {b: {p: [] for p in PHASES} for b in args.builds}
    switches = {b: {p: [] for p in PHASES} for b in args.builds}
    for r in range(args.rounds):
        turn = args.builds[r % len(args.builds):] + args.builds[: r % len(args.builds)]
        for b in turn:
            here = os.path.dirname(os.path.abspath(__file__))
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(b), here]))
            out = subprocess.run([sys.executable, "-c", CHILD, str(args.records)], check=True,
                                 env=env, capture_output=True, text=True).stdout
            for line in out.splitlines():
                name, wall, thread, switched = line.rsplit(" ", 3)
                samples[b][name].append(float(wall))
                cpu[b][name].append(float(thread))
                switches[b][name].append(float(switched))
    base = args.builds[0]
    for title, table in (
        ("ns/record, wall clock", samples),
        ("ns/record, CPU time of the reading thread", cpu),
        ("involuntary switches of the reading thread per phase", switches),
    ):
        print(f"{title}, median of {args.rounds}")
        print(f"{'':40s}" + "".join(f"{p:>15}" for p in PHASES))
        for b in args.builds:
            med = {p: statistics.median(table[b][p]) for p in PHASES}
            print(f"{b:40s}" + "".join(f"{med[p]:>15.0f}" for p in PHASES))
            if b != base and table is not switches:
                ratio = {p: statistics.median(table[base][p]) / med[p] for p in PHASES}
                print(f"{'  speed-up vs ' + base:40s}"
                      + "".join(f"{ratio[p]:>14.2f}x" for p in PHASES))

if __name__ == "__main__":
    main()
