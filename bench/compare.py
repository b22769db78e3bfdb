"""The same workload on kelvaran and on the embedded stores Python has here.

Each repeat gives every store a fresh directory, the stores taking turns, and
times on each: loading 200 000 records of 100 bytes (half random, half a
repeating pattern) keyed by ascending integers, made durable; the first
forward scan after the load; the forward scan after a close and reopen; the
backward scan; point reads of every key in random order. It then counts the
disk bytes as allocated blocks (st_blocks). The table holds the median of 5
repeats, records/s (disk: bytes), and kelvaran's ratio to each peer; the whole
run is made at the default options and again with compress_level=1 (the
option is kelvaran's; the peers run as they are). Peers that are not
installed are left out (`make bench` installs python3-lmdb, python3-plyvel
and python3-zstandard).

The floors come with each table: zstd's own compress (at the run's level,
with a content checksum, as the store writes blocks) and decompress of the
same raw block bytes kelvaran builds from the records, and a plain copy of
them, per record; the interpreter's own loops, timed on plain Python objects
(the load's loop calling a function that does nothing, the scan's loop
unpacking a list of (int, bytes) tuples); and, from the same repeats,
kelvaran's own split: the CPU time of the thread that loads or scans against
its wall time (the rest is waiting, on the helpers or the disk), and the
load's durable flush on its own.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/compare.py [records] [repeats]
"""

import os
import shutil
import sqlite3
import statistics
import struct
import sys
import tempfile
import time

import kelvaran
from workload import RECORD_SIZE, make_records, shuffled_keys, write_all

DEFAULT_LEVEL = 6
# What kelvaran's data blocks hold: a raw payload of at most this many bytes,
# each record as (u32 length, i64 timestamp, data) padded to 4 bytes.
BLOCK_PAYLOAD = 256 << 10
RECORD_HEADER = struct.Struct("<Iq")

OPS = ("load", "forward scan", "reopen scan", "backward scan", "point reads", "disk bytes")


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

    def __init__(self, path, level):
        self.path = path
        self.level = level
        self.store = kelvaran.Store.open(path)
        self.ds = self.store.create_dataset("bench", "records", compress_level=level)
        # Seconds of the calling thread's CPU per timed operation, and of the
        # load's flush: what kelvaran itself does, beside the wall clock.
        self.cpu = {}

    def reopen(self):
        self.store = kelvaran.Store.open(self.path)
        self.ds = self.store.open_dataset("bench", "records")

    def load(self, records):
        start = time.thread_time()
        self.cpu["flush"] = write_all(self.ds, records)
        self.cpu["load"] = time.thread_time() - start

    def scan(self, n, backward):
        start = time.thread_time()
        it = self.ds.query(0, n - 1)
        if backward:
            it.reverse()
        count = 0
        for _ts, _data in it:
            count += 1
        assert count == n, count
        self.cpu["scan"] = time.thread_time() - start

    def point_reads(self, keys):
        read = self.ds.read
        for ts in keys:
            assert read(ts) is not None

    def close(self):
        self.store.close()


class Sqlite:
    name = "sqlite3"

    def __init__(self, path, _level):
        self.file = os.path.join(path, "bench.db")
        self.reopen()
        self.db.execute("CREATE TABLE records (ts INTEGER PRIMARY KEY, data BLOB NOT NULL)")

    def reopen(self):
        self.db = sqlite3.connect(self.file)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")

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

    def __init__(self, path, _level):
        self.file = os.path.join(path, "bench.lmdb")
        self.reopen()

    def reopen(self):
        import lmdb

        self.env = lmdb.open(self.file, map_size=1 << 30, sync=True)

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

    def __init__(self, path, _level):
        self.file = os.path.join(path, "bench.ldb")
        import plyvel

        self.db = plyvel.DB(self.file, create_if_missing=True)

    def reopen(self):
        import plyvel

        self.db = plyvel.DB(self.file)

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


def measure(cls, records, keys, level):
    """One repeat on a fresh directory: records/s per operation, disk bytes;
    for kelvaran also ns/record of its own thread's CPU ("cpu <op>") and of
    the load's flush."""
    path = tempfile.mkdtemp(prefix=f"compare-{cls.name}-")
    try:
        store = cls(path, level)
        n = len(records)
        result = {}
        cpu = getattr(store, "cpu", None)

        def run(op, fn, count):
            result[op] = count / timed(fn)
            if cpu is not None:
                for key, seconds in cpu.items():
                    result[f"cpu {op}" if key != "flush" else "flush"] = seconds * 1e9 / count
                cpu.clear()

        run("load", lambda: store.load(records), n)
        run("forward scan", lambda: store.scan(n, backward=False), n)
        store.close()
        result["disk bytes"] = disk_bytes(path)
        store.reopen()
        run("reopen scan", lambda: store.scan(n, backward=False), n)
        run("backward scan", lambda: store.scan(n, backward=True), n)
        run("point reads", lambda: store.point_reads(keys), len(keys))
        store.close()
        return result
    finally:
        shutil.rmtree(path, ignore_errors=True)


def raw_blocks(records):
    """The raw payloads kelvaran's sealed blocks hold for these records."""
    blocks, block = [], bytearray()
    for ts, data in enumerate(records):
        size = (RECORD_HEADER.size + len(data) + 3) & ~3
        if len(block) + size > BLOCK_PAYLOAD:
            blocks.append(bytes(block))
            block = bytearray()
        block += RECORD_HEADER.pack(len(data), ts) + data
        block += bytes(size - RECORD_HEADER.size - len(data))
    if block:
        blocks.append(bytes(block))
    return blocks


def floors(records, level, repeats):
    """ns per record: zstd compress and decompress of the blocks, a plain copy."""
    try:
        import zstandard
    except ImportError:
        print("(floors left out: python3-zstandard is not installed)")
        return None
    blocks = raw_blocks(records)
    cctx = zstandard.ZstdCompressor(level=level, write_checksum=True, write_content_size=False)
    dctx = zstandard.ZstdDecompressor()
    frames = [cctx.compress(b) for b in blocks]

    def compress():
        for b in blocks:
            cctx.compress(b)

    def decompress():
        for f, b in zip(frames, blocks):
            dctx.decompress(f, max_output_size=len(b))

    def copy():
        for b in blocks:
            bytearray(b)

    per_record = 1e9 / len(records)
    return {
        "zstd compress": statistics.median(timed(compress) for _ in range(repeats)) * per_record,
        "zstd decompress": statistics.median(timed(decompress) for _ in range(repeats))
        * per_record,
        "plain copy": statistics.median(timed(copy) for _ in range(repeats)) * per_record,
        "compressed bytes": sum(len(f) for f in frames),
    }


def loop_floors(records, repeats):
    """ns per record of the interpreter's own loops, on plain Python objects."""
    items = list(enumerate(records))

    def nothing(_ts, _data):
        pass

    def load_loop():
        for ts, data in enumerate(records):
            nothing(ts, data)

    def scan_loop():
        count = 0
        for _ts, _data in items:
            count += 1

    per_record = 1e9 / len(records)
    return {
        "load loop": statistics.median(timed(load_loop) for _ in range(repeats)) * per_record,
        "scan loop": statistics.median(timed(scan_loop) for _ in range(repeats)) * per_record,
    }


def run(stores, records, keys, level, repeats):
    samples = {cls.name: {} for cls in stores}
    for repeat in range(repeats):
        # Turns rotate so that no store always runs first or right after another.
        turn = stores[repeat % len(stores):] + stores[: repeat % len(stores)]
        for cls in turn:
            for op, value in measure(cls, records, keys, level).items():
                samples[cls.name].setdefault(op, []).append(value)
    return {name: {op: statistics.median(v) for op, v in ops.items()} for name, ops in samples.items()}


def report(title, names, results, floor, n):
    print(f"== {title}: {n} records of {RECORD_SIZE} bytes; records/s (disk: bytes), medians")
    print(f"{'':16}" + "".join(f"{name:>14}" for name in names))
    for op in OPS:
        print(f"{op:16}" + "".join(f"{results[name][op]:>14,.0f}" for name in names))
    print("kelvaran / peer (disk: lower is better, the rest: higher)")
    peers = names[1:]
    print(f"{'':16}" + "".join(f"{name:>14}" for name in peers))
    own = results["kelvaran"]
    for op in OPS:
        print(f"{op:16}" + "".join(f"{own[op] / results[p][op]:>14.2f}" for p in peers))
    print("kelvaran ns/record" + "".join(
        f"  {op}: {1e9 / own[op]:.0f}" for op in OPS if op != "disk bytes"))
    print("kelvaran's thread CPU ns/record" + "".join(
        f"  {op}: {own['cpu ' + op]:.0f}" for op in OPS if "cpu " + op in own)
        + f"; of the load, the flush: {own['flush']:.0f}")
    if floor:
        print("floors ns/record: " + ", ".join(
            f"{k} {v:.0f}" for k, v in floor.items() if k != "compressed bytes")
            + (f"; zstd bytes {floor['compressed bytes']:,}" if "compressed bytes" in floor else ""))
    print()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    records = make_records(n)
    keys = shuffled_keys(n)
    stores = [cls for cls in (Kelvaran, Sqlite, Lmdb, Plyvel) if available(cls)]
    names = [cls.name for cls in stores]
    for level in (DEFAULT_LEVEL, 1):
        title = "default options" if level == DEFAULT_LEVEL else f"compress_level={level}"
        results = run(stores, records, keys, level, repeats)
        floor = (floors(records, level, repeats) or {}) | loop_floors(records, repeats)
        report(title, names, results, floor, n)


if __name__ == "__main__":
    main()
