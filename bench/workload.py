"""The workload the Python benchmarks share: compare.py's records and keys.

Records are 100 bytes, half random and half a repeating pattern, keyed by
ascending integers from 0; point reads visit every key in one fixed random
order. Each benchmark builds them the same way, so their figures speak of
the same blocks.
"""

import random
import time

RECORD_SIZE = 100


def make_records(n):
    rng = random.Random(7)
    pattern = bytes(range(RECORD_SIZE // 2))
    return [rng.randbytes(RECORD_SIZE - len(pattern)) + pattern for _ in range(n)]


def shuffled_keys(n):
    keys = list(range(n))
    random.Random(11).shuffle(keys)
    return keys


def write_all(ds, records):
    """Writes `records` at timestamps 0, 1, ... and flushes, as compare.py's load does;
    returns the seconds the flush took."""
    write = ds.write
    for ts, data in enumerate(records):
        write(ts, data)
    start = time.perf_counter()
    ds.flush()
    return time.perf_counter() - start
