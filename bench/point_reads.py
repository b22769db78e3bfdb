"""bench/compare.py's kelvaran point reads on their own, for profiling.

Loads compare.py's workload (200 000 records of 100 bytes) into a fresh
store, reopens it and scans it forward and backward as compare.py does (so
that every sealed block is in the block cache, as it is there), then reads
every key in random order, `passes` times over. Prints the median ns per
read over the passes on the wall clock and as the reading thread's CPU time.
Under perf, start it disabled and let the reads enable it, so that the
profile holds the reads alone:

  mkfifo /tmp/ctl /tmp/ack; PERF_CTL_FIFO=/tmp/ctl PERF_ACK_FIFO=/tmp/ack \
    perf record -e cpu-clock -g -D -1 --control fifo:/tmp/ctl,/tmp/ack ... point_reads.py

Run: PYTHONPATH=build/python /usr/bin/python3 bench/point_reads.py [records] [passes]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

import kelvaran
from workload import make_records, shuffled_keys, write_all


def profile(on):
    """Turns a waiting perf record (--control fifo) on or off."""
    ctl, ack = os.environ.get("PERF_CTL_FIFO"), os.environ.get("PERF_ACK_FIFO")
    if not ctl:
        return
    with open(ctl, "w") as f:
        f.write("enable\n" if on else "disable\n")
    if ack:
        with open(ack) as f:
            f.readline()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    records = make_records(n)
    keys = shuffled_keys(n)
    path = tempfile.mkdtemp(prefix="point_reads_")
    try:
        store = kelvaran.Store.open(path)
        ds = store.create_dataset("bench", "records")
        write_all(ds, records)
        store.close()
        store = kelvaran.Store.open(path)
        ds = store.open_dataset("bench", "records")
        for backward in (False, True):
            it = ds.query(0, n - 1)
            if backward:
                it.reverse()
            assert sum(1 for _ in it) == n

        read = ds.read
        profile(True)
        wall, cpu = [], []
        for _ in range(passes):
            t, c = time.perf_counter(), time.thread_time()
            for ts in keys:
                assert read(ts) is not None
            wall.append((time.perf_counter() - t) * 1e9 / n)
            cpu.append((time.thread_time() - c) * 1e9 / n)
        profile(False)
        # The same loop with nothing read: what the Python loop costs.
        t = time.perf_counter()
        for ts in keys:
            assert ts is not None
        loop = (time.perf_counter() - t) * 1e9 / n
        print(f"point reads: {statistics.median(wall):.0f} ns/read wall, "
              f"{statistics.median(cpu):.0f} ns/read cpu, {1e9 / statistics.median(wall):,.0f}/s "
              f"(loop alone {loop:.0f} ns)")
        store.close()
    finally:
        shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
