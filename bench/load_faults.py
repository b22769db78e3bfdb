"""What compare.py's load costs the thread that writes: page faults and kernel time.

Loads the workload's records (bench/workload.py) into a fresh store at each
compress level and reports, per load, the writer thread's minor page faults
and its user and kernel CPU time (getrusage of the thread), the whole
process's faults (the helpers that compress ahead included), and the wall
time per record. The records are built before the load, so their memory is
not counted. Each figure is the median of the repeats; every repeat opens a
store of its own in a fresh directory, after a warm-up load that leaves the
allocator and the helpers as a long-running writer has them.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/load_faults.py [records] [repeats]
"""

import resource
import shutil
import statistics
import sys
import tempfile
import time

import kelvaran
from workload import make_records, write_all

LEVELS = (6, 1)


def usage(who):
    r = resource.getrusage(who)
    return r.ru_minflt, r.ru_utime, r.ru_stime


def one_load(records, level):
    path = tempfile.mkdtemp(prefix="kelvaran-load-faults-")
    try:
        store = kelvaran.Store.open(path)
        ds = store.create_dataset("bench", "records", compress_level=level)
        t_flt, t_user, t_sys = usage(resource.RUSAGE_THREAD)
        p_flt = usage(resource.RUSAGE_SELF)[0]
        start = time.perf_counter()
        write_all(ds, records)
        wall = time.perf_counter() - start
        t_flt2, t_user2, t_sys2 = usage(resource.RUSAGE_THREAD)
        p_flt2 = usage(resource.RUSAGE_SELF)[0]
        store.close()
    finally:
        shutil.rmtree(path, ignore_errors=True)
    n = len(records)
    return {
        "ns/record": wall * 1e9 / n,
        "writer faults": t_flt2 - t_flt,
        "writer user ms": (t_user2 - t_user) * 1e3,
        "writer sys ms": (t_sys2 - t_sys) * 1e3,
        "process faults": p_flt2 - p_flt,
    }


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    records = make_records(n)
    for level in LEVELS:
        one_load(records, level)
        runs = [one_load(records, level) for _ in range(repeats)]
        print(f"compress_level={level}, {n} records, median of {repeats}:")
        for key in runs[0]:
            print(f"  {key:15} {statistics.median(r[key] for r in runs):10.1f}")


if __name__ == "__main__":
    main()
