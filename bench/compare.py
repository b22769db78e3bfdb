"""The same workload on kelvaran and on the embedded stores Python has here.

Loads 200 000 records of 100 bytes (half random, half a repeating pattern)
keyed by ascending integers, makes them durable, then scans them forward and
backward, reads them back one by one in random order and counts the bytes on
disk. Prints records/s for each store and operation and kelvaran's ratio to
each peer. Peers that are not installed are left out (`make bench` installs
python3-lmdb and python3-plyvel).

Run: PYTHONPATH=build/python /usr/bin/python3 bench/compare.py [records]
"""

import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

import kelvaran

RECORD_SIZE = 100


def make_records(n):
    rng = random.Random(7)
    pattern = bytes(range(RECORD_SIZE // 2))
    return [rng.randbytes(RECORD_SIZE - len(pattern)) + pattern for _ in range(n)]


def disk_bytes(path):
    total = 0
    for root, _dirs, files in os.walk(path):
        for name in files:
            total += os.lstat(os.path.join(root, name)).st_blocks * 512
    return total


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class Kelvaran:
    name = "kelvaran"

    def __init__(self, path):
        self.store = kelvaran.Store.open(path)
        self.ds = self.store.create_dataset("bench", "records")

    def load(self, records):
        write = self.ds.write
        for ts, data in enumerate(records):
            write(ts, data)
        self.ds.flush()

    def scan(self, n, backward):
        it = self.ds.query(0, n - 1)
        if backward:
            it.reverse()
        count = 0
        for _ts, _data in it:
            count += 1
        assert count == n, count

    def point_reads(self, keys):
        read = self.ds.read
        for ts in keys:
            assert read(ts) is not None

    def close(self):
        self.store.close()


class Sqlite:
    name = "sqlite3"

    def __init__(self, path):
        self.db = sqlite3.connect(os.path.join(path, "bench.db"))
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE records (ts INTEGER PRIMARY KEY, data BLOB NOT NULL)")

    def load(self, records):
        with self.db:
            self.db.executemany("INSERT INTO records VALUES (?, ?)", enumerate(records))
        self.db.execute("PRAGMA wal_checkpoint(FULL)")

    def scan(self, n, backward):
        order = "DESC" if backward else "ASC"
        count = 0
        for _ts, _data in self.db.execute(f"SELECT ts, data FROM records ORDER BY ts {order}"):
            count += 1
        assert count == n, count

    def point_reads(self, keys):
        cur = self.db.cursor()
        for ts in keys:
            assert cur.execute("SELECT data FROM records WHERE ts = ?", (ts,)).fetchone()

    def close(self):
        self.db.close()


def be_key(ts):
    return ts.to_bytes(8, "big")


class Lmdb:
    name = "lmdb"

    def __init__(self, path):
        import lmdb

        self.env = lmdb.open(os.path.join(path, "bench.lmdb"), map_size=1 << 30, sync=True)

    def load(self, records):
        with self.env.begin(write=True) as txn:
            put = txn.put
            for ts, data in enumerate(records):
                put(be_key(ts), data, append=True)
        self.env.sync(True)

    def scan(self, n, backward):
        count = 0
        with self.env.begin() as txn:
            cur = txn.cursor()
            if backward:
                cur.last()
                items = cur.iterprev()
            else:
                cur.first()
                items = cur.iternext()
            for _k, _v in items:
                count += 1
        assert count == n, count

    def point_reads(self, keys):
        with self.env.begin() as txn:
            get = txn.get
            for ts in keys:
                assert get(be_key(ts)) is not None

    def close(self):
        self.env.close()


class Plyvel:
    name = "leveldb"

    def __init__(self, path):
        import plyvel

        self.db = plyvel.DB(os.path.join(path, "bench.ldb"), create_if_missing=True)

    def load(self, records):
        with self.db.write_batch(sync=True) as batch:
            for ts, data in enumerate(records):
                batch.put(be_key(ts), data)

    def scan(self, n, backward):
        count = 0
        for _k, _v in self.db.iterator(reverse=backward):
            count += 1
        assert count == n, count

    def point_reads(self, keys):
        get = self.db.get
        for ts in keys:
            assert get(be_key(ts)) is not None

    def close(self):
        self.db.close()


def available(cls):
    module = {"lmdb": "lmdb", "leveldb": "plyvel"}.get(cls.name)
    if module is None:
        return True
    try:
        __import__(module)
        return True
    except ImportError:
        print(f"({cls.name} left out: python3-{module} is not installed)")
        return False


def measure(cls, records, keys):
    path = tempfile.mkdtemp(prefix=f"compare-{cls.name}-")
    try:
        store = cls(path)
        n = len(records)
        result = {
            "load": n / timed(lambda: store.load(records)),
            "forward scan": n / timed(lambda: store.scan(n, backward=False)),
            "backward scan": n / timed(lambda: store.scan(n, backward=True)),
            "point reads": len(keys) / timed(lambda: store.point_reads(keys)),
        }
        store.close()
        result["disk bytes"] = disk_bytes(path)
        return result
    finally:
        shutil.rmtree(path, ignore_errors=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    records = make_records(n)
    keys = list(range(n))
    random.Random(11).shuffle(keys)
    stores = [cls for cls in (Kelvaran, Sqlite, Lmdb, Plyvel) if available(cls)]
    results = {cls.name: measure(cls, records, keys) for cls in stores}

    names = [cls.name for cls in stores]
    print(f"{n} records of {RECORD_SIZE} bytes; records/s (disk: bytes)")
    print(f"{'':16}" + "".join(f"{name:>14}" for name in names))
    for op in ("load", "forward scan", "backward scan", "point reads", "disk bytes"):
        print(f"{op:16}" + "".join(f"{results[name][op]:>14,.0f}" for name in names))
    print()
    print("kelvaran / peer (disk: lower is better, the rest: higher)")
    peers = names[1:]
    print(f"{'':16}" + "".join(f"{name:>14}" for name in peers))
    own = results["kelvaran"]
    for op in ("load", "forward scan", "backward scan", "point reads", "disk bytes"):
        print(f"{op:16}" + "".join(f"{own[op] / results[p][op]:>14.2f}" for p in peers))


if __name__ == "__main__":
    main()
