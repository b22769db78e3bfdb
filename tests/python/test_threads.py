"""Many Python threads at once on one store.

Writers (every write kind), readers, lazy query iterators walked both ways,
blocking polls and their pushers, wake callbacks that call back into the
dataset and the store that woke them, a writer that works at the edge of a
retention window, one that uses a dataset that is dropped and made again
under it, and a chaos thread that closes a queue, a consumer group, the
journal queue, a dataset or its files, or the whole store while the others
are mid-call, and reopens what it closed. Every thread runs a seeded,
bounded number of operations; every wait is bounded.

What is checked:
  - nothing crashes or hangs (a watchdog dumps every thread's stack and ends
    the run if the threads do not finish in time);
  - every exception is one that the operation may give in that situation (a
    closed store, dataset, queue or group; a borrowed object while a
    callback runs; a refused append), never a SystemError, an internal fault
    or anything else;
  - every record read back is one that the owner of its timestamp wrote for
    that timestamp (the bytes carry the timestamp, the writer and a
    sequence number), and every length matches such a record;
  - after the threads join and the store reopens, every timestamp holds what
    its owner was last told succeeded, and every push that succeeded is at
    the timestamp that push returned.

Python calls hold the interpreter lock except while a poll waits and while a
wake callback runs, so an engine call is atomic with respect to the other
threads; that keeps the model of every timestamp exact. A very short switch
interval makes the threads change hands often, also inside callbacks.

KELVARAN_THREADS_ROUNDS (default 4) and KELVARAN_THREADS_OPS (operations per
thread and round, default 200) make a longer local run; KELVARAN_THREADS_SEED
picks the seed (default fixed); KELVARAN_THREADS_GC=1 runs the cycle
collector at nearly every allocation.
"""

import faulthandler
import gc
import itertools
import os
import random
import re
import shutil
import sys
import threading
import time

import pytest

import _kelvaran_testhooks as hooks
import kelvaran
from kelvaran import Store, StoreConfig

ROUNDS = int(os.environ.get("KELVARAN_THREADS_ROUNDS", "4"))
OPS = int(os.environ.get("KELVARAN_THREADS_OPS", "200"))
SEED = int(os.environ.get("KELVARAN_THREADS_SEED", "20261216"))
GC_STRESS = os.environ.get("KELVARAN_THREADS_GC") == "1"

# Generous: a round takes well under a second here. Only a hang gets near.
JOIN_TIMEOUT = 300.0

MAIN, QUEUED, CLOCK = ("main", "raw"), ("queued", "raw"), ("clock", "raw")
# Dropped and created again while a thread writes, reads and walks it.
SCRATCH = ("scratch", "raw")
# Keeps the last RETENTION timestamp units below its latest timestamp.
RETAINED, RETENTION = ("retained", "raw"), 30
GROUPS = ("g1", "g2")

# (exception class, pattern of its message) that an operation may meet.
DS_CLOSED = (kelvaran.KvarInvalidDataError, r"^invalid data: dataset \w+/\w+ is closed$")
STORE_CLOSED = (RuntimeError, r"^Store is closed$")
BORROWED = (RuntimeError, r"^Already (mutably )?borrowed$")
QUEUE_CLOSED = (kelvaran.KvarQueueClosedError,
                r"^queue closed: (queue is closed|queue consumer is closed|journal queue is closed)$")
ITER_CLOSED = (RuntimeError, r"^invalid data: dataset \w+/\w+ is closed$")
APPEND_OLDER = (kelvaran.KvarInvalidDataError,
                r"^invalid data: append timestamp is older than latest_written_timestamp$")
NOT_PENDING = (kelvaran.KvarNotFoundError, r"^not found: pending entry for timestamp -?\d+$")
# Appending extends the latest record in place only while it is the last
# record of the open block; a hole filled later, a sealed block or a full one
# refuses it, with no fallback.
APPEND_IN_PLACE = (kelvaran.KvarInvalidDataError,
                   r"^invalid data: append: (target record is not the last in block|"
                   r"target block is not pending|target block is not the last in segment|"
                   r"target block is sealed or compressed|final record exceeds pending block capacity|"
                   r"aggregated block payload exceeds pending block capacity)$")
ALREADY_OPEN = (kelvaran.KvarQueueAlreadyOpenError, r"^queue already open: ")
GROUP_GONE = (kelvaran.KvarConsumerGroupNotFoundError, r"^consumer group not found: ")
ID_UNKNOWN = (ValueError, r"^dataset_id \d+ not found$")
EXPIRED = (kelvaran.KvarExpiredError, r"^expired: timestamp \d+ is older than retention threshold \d+$")
# Deleting where there is nothing, or only a deleted or filler entry.
NOTHING_TO_DELETE = (kelvaran.KvarNotFoundError,
                     r"^not found: (no entry (to delete )?at timestamp \d+|no real data at timestamp \d+)")

ALLOWED = {
    "write": [DS_CLOSED, BORROWED],
    "append": [DS_CLOSED, BORROWED, APPEND_OLDER, APPEND_IN_PLACE],
    "delete": [DS_CLOSED, BORROWED],
    "scratch delete": [DS_CLOSED, BORROWED, NOTHING_TO_DELETE],
    "retained": [DS_CLOSED, BORROWED, EXPIRED, NOTHING_TO_DELETE],
    "read": [DS_CLOSED, BORROWED],
    "iterate": [ITER_CLOSED, BORROWED],
    "store": [STORE_CLOSED, BORROWED],
    "scratch store": [STORE_CLOSED, BORROWED, (kelvaran.KvarNotFoundError, r"^not found: "),
                      (kelvaran.KvarAlreadyExistsError, r"^already exists: ")],
    "push": [QUEUE_CLOSED, DS_CLOSED],
    "poll": [QUEUE_CLOSED],
    "ack": [QUEUE_CLOSED, NOT_PENDING],
    "queue": [QUEUE_CLOSED, GROUP_GONE, DS_CLOSED],
    "open_queue": [ALREADY_OPEN, ID_UNKNOWN, DS_CLOSED],
    "idle": [DS_CLOSED, BORROWED],
}


class Refused(Exception):
    """An allowed refusal, carried out of Harness.call."""


def chunk(ts, writer, seq, pad):
    return b"%d:%s:%d:%s;" % (ts, writer.encode(), seq, b"x" * pad)


CHUNK = re.compile(rb"-?\d+:\w+:\d+:x*;")


class World:
    """One open store and the objects made from it; replaced whole on reopen."""

    def __init__(self, store):
        self.store = store
        self.main = store.open_dataset(*MAIN)
        self.main2 = store.open_dataset(*MAIN)
        self.queued = store.open_dataset(*QUEUED)
        self.clock = store.open_dataset(*CLOCK)
        self.scratch = store.open_dataset(*SCRATCH)
        self.retained = store.open_dataset(*RETAINED)
        self.queue = store.open_queue(self.queued.id)
        self.consumers = {}
        self.jqueue = store.open_journal_queue()
        self.jconsumer = self.jqueue.open_consumer("journal")


class Harness:
    def __init__(self, data_dir, rng):
        self.data_dir = data_dir
        self.rng = rng
        self.manual = False
        self.errors = []  # what went wrong, as text, from any thread
        self.lock = threading.Lock()  # guards `errors` and `running`
        self.ts_counter = itertools.count(1)
        # Main dataset: ts -> every value its owner ever asked for (None for
        # deleted or not yet written), and ts -> the value it was last told.
        self.possible = {0: {b"0:seed:0:;"}}
        self.model = {0: b"0:seed:0:;"}
        # Queue: data -> timestamp its push returned; every data pushed.
        self.pushed = {}
        self.attempted_pushes = set()
        self.polled = []
        # Clock dataset: every chunk asked for; the last one that succeeded.
        self.clock_chunks = set()
        self.clock_last = None
        # Retained dataset: ts -> value (None: deleted); its latest timestamp.
        self.retained = {}
        self.retained_latest = None
        self.scratch_latest = 0  # across rounds, as the dataset lives on
        self.callback_budget = 0
        self.calls_made = 0
        self.running = 0
        self.callback_pushes = itertools.count()
        self.round = 0
        self.counts = {}
        self.world = None

    # -- store lifecycle --------------------------------------------------

    def config(self):
        # Alternates a background thread that flushes every second with
        # manual ticks, which the chaos thread then drives.
        return StoreConfig(flush_interval=1, enable_background_thread=not self.manual,
                           data_segment_size=1 << 20, initial_data_segment_size=4096,
                           index_segment_size=1 << 16, initial_index_segment_size=2048,
                           cache_max_memory=1 << 16)

    def open_world(self):
        store = Store.open(self.data_dir, self.config())
        world = World(store)
        for name in GROUPS:
            self.join_group(world, name)
        world.jconsumer.poll_callback(self.journal_callback(world))
        self.world = world
        return world

    def open_queue(self, world):
        """The queued dataset's queue opened anew, with every group joined again."""
        dataset_id = self.call("read", getattr, world.queued, "id")
        world.queue = self.call("open_queue", world.store.open_queue, dataset_id)
        world.consumers = {}
        for group in GROUPS:
            self.join_group(world, group)

    def join_group(self, world, name):
        # The queue may be a closed one that could not be replaced: the
        # group then stays away until the next reopen.
        world.consumers.pop(name, None)
        try:
            consumer = self.call("queue", world.queue.open_consumer, name)
            self.call("queue", consumer.poll_callback, self.queue_callback(world, consumer))
        except Refused:
            return
        world.consumers[name] = consumer

    # -- calls ------------------------------------------------------------

    def fail(self, text):
        with self.lock:
            self.errors.append(text)

    def count(self, key):
        self.counts[key] = self.counts.get(key, 0) + 1

    def call(self, kind, fn, *args):
        """fn(*args); an allowed refusal raises Refused, anything else is
        recorded as a failure and re-raised to end the thread."""
        self.calls_made += 1  # not atomic: a rough measure of progress
        try:
            return fn(*args)
        except StopIteration:
            raise
        except BaseException as e:  # internal faults derive from BaseException
            self.check_exception(kind, e, fn)
            self.count(f"refused {kind}: {type(e).__name__} {re.sub(r'[0-9]+', 'N', str(e))[:40]}")
            raise Refused() from e

    def check_exception(self, kind, e, where):
        for cls, pattern in ALLOWED[kind]:
            if type(e) is cls and re.search(pattern, str(e)):
                return
        text = f"{kind} via {getattr(where, '__qualname__', where)!r}: {type(e).__name__}: {e}"
        self.fail(text)
        raise AssertionError(text) from e

    # -- checks of what comes back ----------------------------------------

    def check_record(self, where, ts, item):
        if item is None:
            return
        got_ts, data = item
        if got_ts != ts:
            self.fail(f"{where}: asked for {ts}, got a record for {got_ts}")
        self.check_data(where, got_ts, data)

    def check_data(self, where, ts, data):
        if type(data) is not bytes:
            self.fail(f"{where}: data at {ts} is a {type(data).__name__}")
            return
        if data not in self.possible.get(ts, ()):
            self.fail(f"{where}: data at {ts} was never written there: {data[:80]!r}")

    def check_length(self, where, ts, length):
        if length is None:
            return
        # A copy: the owner may add to the set while this looks at it.
        if not any(v is not None and len(v) == length for v in tuple(self.possible.get(ts, ()))):
            self.fail(f"{where}: length {length} at {ts} matches no record written there")

    # -- the threads ------------------------------------------------------

    def current(self, world, rng):
        """The world to use next: now and then the newest, else the one a
        thread has held on to, which a close may have ended meanwhile."""
        if world is None or rng.random() < 0.25:
            return self.world
        return world

    def writer(self, name, rng):
        world = None
        owned = []  # timestamps this writer created
        seq = 0
        for _ in range(OPS):
            world = self.current(world, rng)
            ds = rng.choice((world.main, world.main2))
            seq += 1
            live = [t for t in owned if self.model[t] is not None]
            op = rng.choice(("new", "new", "rewrite", "append", "append", "delete"))
            if op in ("rewrite", "append", "delete") and not live:
                op = "new"
            if op == "new":
                ts = next(self.ts_counter)
                owned.append(ts)
                self.model.setdefault(ts, None)
                self.possible.setdefault(ts, {None})
                new = chunk(ts, name, seq, rng.choice((0, 0, 10, 300, 5000)))
                kind, fn, args = "write", ds.write, (ts, new)
                if rng.random() < 0.3:  # a new timestamp through append
                    kind, fn = "append", ds.append
            elif op == "rewrite":
                ts = rng.choice(live)
                new = chunk(ts, name, seq, rng.choice((0, 20, 3000)))
                kind, fn, args = "write", ds.write, (ts, new)
            elif op == "append":
                ts = max(live)
                extra = chunk(ts, name, seq, rng.choice((0, 7, 200)))
                new = self.model[ts] + extra
                kind, fn, args = "append", ds.append, (ts, extra)
            else:
                ts = rng.choice(live)
                new = None
                kind, fn, args = "delete", ds.delete, (ts,)
            self.possible[ts].add(new)
            try:
                self.call(kind, fn, *args)
            except Refused:
                continue
            self.model[ts] = new
            self.count(f"ok {kind}")

    def clock_writer(self, name, rng):
        world = None
        for seq in range(OPS):
            world = self.current(world, rng)
            ds = world.clock
            piece = chunk(0, name, seq, rng.choice((0, 50)))
            self.clock_chunks.add(piece)
            kind, fn = rng.choice((("write", ds.write_now), ("append", ds.append_now)))
            try:
                self.call(kind, fn, piece)
            except Refused:
                continue
            self.clock_last = piece
            self.count(f"ok {kind}_now")

    @staticmethod
    def scratch_value(ts):
        # Every generation of the scratch dataset holds the same bytes at a
        # timestamp, so a reader can check them whichever it meets.
        return chunk(ts, "s0", 0, ts % 50)

    def scratch_user(self, name, rng):
        """Writes, reads and walks the scratch dataset while it is dropped
        and created again."""
        world = None
        for _ in range(OPS):
            world = self.current(world, rng)
            ds = world.scratch
            ts = self.scratch_latest
            op = rng.choice(("write", "write", "read", "walk", "delete"))
            try:
                if op == "write":
                    # Always a new timestamp, also for a dataset made anew.
                    ts = self.scratch_latest = ts + 1
                    self.call("write", ds.write, ts, self.scratch_value(ts))
                elif op == "read":
                    t = rng.randint(1, ts + 1)
                    item = self.call("read", ds.read, t)
                    if item is not None and item != (t, self.scratch_value(t)):
                        self.fail(f"{name}: scratch read of {t} gave {item!r:.80}")
                elif op == "delete":
                    self.call("scratch delete", ds.delete, rng.randint(1, ts + 1))
                else:
                    it = self.call("read", ds.query, 1, ts)
                    for _ in range(rng.randint(1, 30)):
                        t, data = self.call("iterate", next, it)
                        if data != self.scratch_value(t):
                            self.fail(f"{name}: scratch iterator gave {data!r:.80} at {t}")
                self.count(f"ok scratch {op}")
            except (Refused, StopIteration):
                pass

    def retention_user(self, name, rng):
        """The only writer of the retained dataset: new records, and
        rewrites and deletes of older ones, some of them already expired,
        each refused exactly when it falls below the threshold."""
        world = None
        seq = 0
        for _ in range(OPS):
            world = self.current(world, rng)
            ds = world.retained
            seq += 1
            latest = self.retained_latest
            threshold = None if latest is None else latest - RETENTION
            op = rng.choice(("new", "new", "rewrite", "delete", "read"))
            if op != "new" and not self.retained:
                op = "new"
            if op == "new":
                ts = (latest or 0) + rng.randint(1, 6)
            else:
                written = sorted(self.retained)
                # Mostly the recent ones, which are still inside the window.
                ts = rng.choice(written[-12:] if rng.random() < 0.8 else written)
            expired = threshold is not None and ts < threshold
            value = None if op == "delete" else chunk(ts, name, seq, rng.choice((0, 40)))
            try:
                if op == "read":
                    got = self.call("retained", ds.read, ts)
                    want = None if expired or self.retained[ts] is None else (ts, self.retained[ts])
                    if got != want:
                        self.fail(f"{name}: retained read of {ts} gave {got!r:.80}, not {want!r:.80}")
                    continue
                if op == "delete":
                    self.call("retained", ds.delete, ts)
                else:
                    self.call("retained", ds.write, ts, value)
            except Refused as refused:
                error = refused.__cause__
                # A closed dataset or a borrowed object refuses first.
                gone = any(type(error) is cls and re.search(pattern, str(error))
                           for cls, pattern in (DS_CLOSED, BORROWED))
                if not gone and isinstance(error, kelvaran.KvarExpiredError) != expired:
                    self.fail(f"{name}: {op} of {ts} under threshold {threshold}: {error!r}")
                if isinstance(error, kelvaran.KvarNotFoundError) and self.retained.get(ts) is not None:
                    self.fail(f"{name}: delete of live {ts} refused: {error!r}")
                continue
            if expired:
                self.fail(f"{name}: {op} of {ts} under threshold {threshold} was not refused")
            self.retained[ts] = value
            if op == "new":
                self.retained_latest = ts
            self.count(f"ok retained {op}")

    def check_clock_record(self, where, item):
        if item is None:
            return
        ts, data = item
        pieces = CHUNK.findall(data)
        if b"".join(pieces) != data or not all(p in self.clock_chunks for p in pieces):
            self.fail(f"{where}: clock record at {ts} holds bytes nobody wrote: {data[:80]!r}")

    def reader(self, name, rng):
        world = None
        for _ in range(OPS):
            world = self.current(world, rng)
            ds = rng.choice((world.main, world.main2))
            top = max(self.model)
            ts = rng.randint(0, top + 2)
            op = rng.choice(("read", "exist", "length", "latest", "latest_ts", "query_all",
                             "lengths_all", "exist_all", "clock", "store", "inspect", "journal"))
            try:
                if op == "read":
                    self.check_record(name, ts, self.call("read", ds.read, ts))
                elif op == "exist":
                    if self.call("read", ds.read_exist, ts) and self.possible.get(ts, {None}) == {None}:
                        self.fail(f"{name}: read_exist({ts}) is true where nothing was written")
                elif op == "length":
                    self.check_length(name, ts, self.call("read", ds.read_length, ts))
                elif op == "latest":
                    item = self.call("read", ds.read_latest)
                    if item is not None:
                        self.check_data(name, item[0], item[1])
                elif op == "latest_ts":
                    latest = self.call("read", getattr, ds, "latest_timestamp")
                    if latest is not None and latest not in self.possible:
                        self.fail(f"{name}: latest_timestamp {latest} was never written")
                elif op == "query_all":
                    lo = rng.randint(0, top)
                    items = self.call("read", ds.query_all, lo, lo + rng.randint(0, 40))
                    self.check_ordered(name, [t for t, _ in items], True)
                    for t, data in items:
                        self.check_data(name, t, data)
                elif op == "lengths_all":
                    lo = rng.randint(0, top)
                    for t, n in self.call("read", ds.query_length_all, lo, lo + 40):
                        self.check_length(name, t, n)
                elif op == "exist_all":
                    bitmap = self.call("read", ds.query_exist, 0, top)
                    if type(bitmap) is not bytes or len(bitmap) > (top + 8) // 8 + 1:
                        self.fail(f"{name}: query_exist(0, {top}) gave {bitmap!r}")
                    for i in range(top + 1):
                        if i // 8 < len(bitmap) and bitmap[i // 8] >> (i % 8) & 1:
                            if self.possible.get(i, {None}) == {None}:
                                self.fail(f"{name}: query_exist says {i} exists; nothing was written")
                elif op == "inspect":
                    info = self.call("read", ds.inspect).info
                    if (info.name, info.dataset_type) != MAIN:
                        self.fail(f"{name}: inspect names {info.name}/{info.dataset_type}")
                elif op == "journal":
                    store = world.store
                    last = self.call("store", store.journal_latest_sequence)
                    if last is not None:
                        records = self.call("store", store.journal_query, max(1, last - 5), last)
                        stamps = [seq for seq, _ in records]
                        if stamps != list(range(max(1, last - 5), last + 1)):
                            self.fail(f"{name}: journal_query up to {last} gave {stamps}")
                        if self.call("store", store.journal_read, last) != records[-1]:
                            self.fail(f"{name}: journal_read({last}) differs from journal_query")
                elif op == "clock":
                    self.check_clock_record(name, self.call("read", world.clock.read_latest))
                else:
                    store = world.store
                    names = self.call("store", store.get_dataset_names)
                    if not {n for n, _ in (MAIN, QUEUED, CLOCK, RETAINED)} <= set(names) <= {
                            n for n, _ in (MAIN, QUEUED, CLOCK, RETAINED, SCRATCH)}:
                        self.fail(f"{name}: dataset names {names}")
                    info = self.call("store", store.inspect_dataset, *MAIN)
                    if info.info.index_continuous != 1:
                        self.fail(f"{name}: inspect_dataset lost the index mode")
                self.count(f"ok {op}")
            except Refused:
                pass

    def check_ordered(self, where, stamps, forward):
        want = sorted(stamps, reverse=not forward)
        if stamps != want or len(set(stamps)) != len(stamps):
            self.fail(f"{where}: query items out of order: {stamps[:20]}")

    def walker(self, name, rng):
        """Lazy iterators walked step by step while the others write."""
        world = None
        for _ in range(OPS // 10):
            world = self.current(world, rng)
            ds = rng.choice((world.main, world.main2))
            top = max(self.model)
            lo = rng.randint(0, top)
            hi = lo + rng.randint(0, 60)
            lengths = rng.random() < 0.3
            try:
                it = self.call("read", ds.query_length if lengths else ds.query, lo, hi)
            except Refused:
                continue
            forward = True
            if rng.random() < 0.4:
                it.reverse()
                forward = False
            seen = []
            for _ in range(rng.randint(1, 40)):
                what = rng.random()
                try:
                    if what < 0.08:
                        it.reverse()
                        forward = not forward
                        seen = []
                        continue
                    if what < 0.12:
                        it.skip(rng.randint(0, 3))
                        seen = []
                        continue
                    if what < 0.15:
                        items = self.call("iterate", it.collect_take, rng.randint(0, 5))
                    else:
                        items = [self.call("iterate", next, it)]
                except StopIteration:
                    break
                except Refused:
                    continue
                for t, value in items:
                    if not lo <= t <= hi:
                        self.fail(f"{name}: iterator over [{lo}, {hi}] gave {t}")
                    if lengths:
                        self.check_length(name, t, value)
                    else:
                        self.check_data(name, t, value)
                    seen.append(t)
                self.check_ordered(name, seen, forward)
                self.count("ok step")
            if rng.random() < 0.5:
                it.close()

    def pusher(self, name, rng):
        world = None
        last = None
        for seq in range(OPS):
            world = self.current(world, rng)
            data = b"%s:%d:%d;" % (name.encode(), self.round, seq)
            self.attempted_pushes.add(data)
            try:
                ts = self.call("push", world.queue.push, data)
            except Refused:
                continue
            if last is not None and ts <= last:
                self.fail(f"{name}: push returned {ts} after {last}")
            last = ts
            self.pushed[data] = ts
            self.count("ok push")

    def poller(self, name, rng):
        world = None
        for _ in range(OPS // 2):
            world = self.current(world, rng)
            group = rng.choice(GROUPS)
            consumer = world.consumers.get(group)
            if consumer is None:
                continue
            try:
                got = self.call("poll", consumer.poll, rng.choice((0, 0, 1, 5, 20, 50)))
            except Refused:
                continue
            if got is None:
                self.count("poll timeout")
                try:
                    if rng.random() < 0.3:
                        self.call("poll", consumer.flush)
                    else:
                        info = self.call("poll", consumer.inspect).info
                        if info.group_name != group:
                            self.fail(f"{name}: inspect of {group} names {info.group_name}")
                except Refused:
                    pass
                continue
            self.check_polled(name, got)
            # Always acknowledged: a group holds only so many pending
            # entries. What a close catches unacknowledged is delivered again.
            try:
                self.call("ack", consumer.ack, got[0])
            except Refused:
                pass
            self.count("ok poll")

    def check_polled(self, where, got):
        ts, data = got
        if data not in self.attempted_pushes:
            self.fail(f"{where}: polled {data!r} at {ts}, which nobody pushed")
        self.polled.append((ts, data))

    def journal_poller(self, name, rng):
        world = None
        for _ in range(OPS // 2):
            world = self.current(world, rng)
            consumer = world.jconsumer
            try:
                got = self.call("poll", consumer.poll, rng.choice((0, 1, 10)))
            except Refused:
                continue
            if got is None:
                continue
            sequence, record = got
            if type(sequence) is not int or sequence < 1 or type(record) is not bytes or not record:
                self.fail(f"{name}: journal poll gave {got!r}")
            try:
                self.call("ack", consumer.ack, sequence)
            except Refused:
                pass
            self.count("ok journal poll")

    # -- wake callbacks ---------------------------------------------------

    def queue_callback(self, world, consumer):
        """Calls back into the queue, its consumer, the queue's dataset and
        the store, and now and then pushes (which wakes it again)."""
        rng = random.Random(self.rng.random())

        def callback():
            self.count("queue callback")
            kind = "store"
            try:
                kind = "read"
                latest = world.queued.read_latest()
                if latest is not None and latest[1] not in self.attempted_pushes:
                    self.fail(f"queue callback: latest {latest!r} was never pushed")
                kind = "queue"
                world.queue.get_consumer_group_names()
                kind = "poll"
                got = consumer.poll(0) if rng.random() < 0.2 else None
                if got is not None:
                    self.check_polled("queue callback", got)
                    kind = "ack"
                    consumer.ack(got[0])
                kind = "store"
                world.store.inspect_dataset(*QUEUED)
                if self.callback_budget > 0 and rng.random() < 0.3:
                    self.callback_budget -= 1
                    data = b"cb:%d;" % next(self.callback_pushes)
                    self.attempted_pushes.add(data)
                    kind = "push"
                    self.pushed[data] = world.queue.push(data)
            except BaseException as e:
                self.check_exception(kind, e, callback)
                self.count(f"queue callback refused {kind}: {str(e)[:24]}")
        return callback

    def journal_callback(self, world):
        """Calls back into the dataset whose write woke it, through both of
        its objects (the writer's own is borrowed), and into the store."""

        def callback():
            self.count("journal callback")
            for kind, fn in (("read", world.main.read_latest), ("read", world.main2.read_latest),
                             ("store", world.store.journal_latest_sequence)):
                try:
                    item = fn()
                except BaseException as e:
                    self.check_exception(kind, e, callback)
                    self.count(f"journal callback refused {kind}: {str(e)[:24]}")
                    continue
                if kind == "read" and item is not None:
                    self.check_data("journal callback", item[0], item[1])
        return callback

    # -- chaos ------------------------------------------------------------

    def chaos(self, name, rng):
        actions = ("close_queue", "close_group", "drop_group", "close_journal_queue", "idle",
                   "flush", "reopen_dataset", "close_store", "tick", "drop_scratch",
                   "close_dataset")
        # Each blow falls once the others have made a seeded number of calls,
        # so that the blows land while they are busy, whatever the speed of
        # the machine; once they are done, the rest are dealt at once.
        start = self.calls_made
        marks = sorted(rng.randint(0, OPS * 12) for _ in range(OPS // 5))
        for mark in marks:
            while self.running > 0 and self.calls_made - start < mark:
                time.sleep(0.0001)
            world = self.world
            action = rng.choice(actions)
            self.count(f"chaos {action}")
            try:
                if action == "close_queue":
                    self.call("queue", world.queue.close)
                    self.open_queue(world)
                elif action == "close_group":
                    group = rng.choice(GROUPS)
                    if group in world.consumers:
                        self.call("queue", world.consumers[group].close)
                    self.join_group(world, group)
                elif action == "drop_group":
                    group = rng.choice(GROUPS)
                    self.call("queue", world.queue.drop_consumer, group)
                    self.join_group(world, group)
                elif action == "close_journal_queue":
                    self.call("queue", world.jqueue.close)
                elif action == "idle":
                    self.call("idle", hooks.close_idle, rng.choice((world.main, world.queued)))
                elif action == "flush":
                    self.call("read", world.main.flush)
                    self.call("read", world.queued.flush)
                elif action == "close_dataset":
                    # As the store's close does it, for one dataset: the
                    # store opens it anew for the next caller.
                    if rng.random() < 0.5:
                        self.call("idle", hooks.close_dataset, world.main)
                        world.main = self.call("store", world.store.open_dataset, *MAIN)
                        world.main2 = self.call("store", world.store.open_dataset, *MAIN)
                    else:
                        self.call("idle", hooks.close_dataset, world.queued)
                        world.queued = self.call("store", world.store.open_dataset, *QUEUED)
                        self.open_queue(world)
                elif action == "drop_scratch":
                    # A drop or a create that an earlier refusal left without
                    # its pair finds the dataset missing or present.
                    try:
                        self.call("scratch store", world.store.drop_dataset, *SCRATCH)
                    finally:
                        world.scratch = self.call("scratch store", world.store.create_dataset, *SCRATCH)
                elif action == "reopen_dataset":
                    world.main2 = self.call("store", world.store.open_dataset, *MAIN)
                elif action == "close_store":
                    self.call("store", world.store.close)
                    self.manual = rng.random() < 0.5
                    for _ in range(rng.randint(0, 100)):
                        time.sleep(0)
                    self.open_world()
                elif action == "tick":
                    if self.manual:
                        self.call("store", world.store.tick_background_tasks)
            except Refused:
                pass

    # -- a round ------------------------------------------------------------

    def run_round(self, round_rng):
        roles = [("writer", f"w{i}", self.writer) for i in range(3)]
        roles += [("clock", "k0", self.clock_writer)]
        roles += [("reader", f"r{i}", self.reader) for i in range(2)]
        roles += [("walker", f"i{i}", self.walker) for i in range(2)]
        roles += [("pusher", f"p{i}", self.pusher) for i in range(2)]
        roles += [("poller", f"c{i}", self.poller) for i in range(2)]
        roles += [("scratch", "s0", self.scratch_user), ("retention", "t0", self.retention_user)]
        roles += [("journal", "j0", self.journal_poller), ("chaos", "x0", self.chaos)]
        self.callback_budget = OPS // 5
        threads = []
        for _, name, fn in roles:
            rng = random.Random(round_rng.random())
            threads.append(threading.Thread(target=self.guard, args=(fn, name, rng), name=name,
                                            daemon=True))
        self.running = len(threads) - 1  # all but the chaos thread
        for t in threads:
            t.start()
        deadline = time.monotonic() + JOIN_TIMEOUT
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        stuck = [t.name for t in threads if t.is_alive()]
        assert not stuck, f"threads did not finish within {JOIN_TIMEOUT} s: {stuck}"

    def guard(self, fn, name, rng):
        try:
            fn(name, rng)
        except AssertionError:
            pass  # already recorded
        except BaseException as e:
            self.fail(f"{name}: {type(e).__name__}: {e}")
        finally:
            if fn != self.chaos:
                with self.lock:
                    self.running -= 1

    # -- after a round ------------------------------------------------------

    def verify_reopened(self):
        """Closes the store, opens it again and checks what was promised."""
        try:
            self.world.store.close()
        except RuntimeError as e:
            assert str(e) == "Store is already closed"
        self.world = None
        gc.collect()
        world = self.open_world()
        main = world.main
        for ts, value in sorted(self.model.items()):
            got = main.read(ts)
            want = None if value is None else (ts, value)
            assert got == want, f"after reopen, {ts} holds {got!r:.120}, expected {want!r:.120}"
        top = max(self.model)
        live = [(t, v) for t, v in sorted(self.model.items()) if v is not None]
        assert main.query_all(0, top) == live
        assert main.query_length_all(0, top) == [(t, len(v)) for t, v in live]
        backward = main.query(0, top).reverse().collect_all()
        assert backward == live[::-1]
        for data, ts in self.pushed.items():
            assert world.queued.read(ts) == (ts, data), f"push of {data!r} to {ts} is lost"
        for ts, data in self.polled:
            assert self.pushed.get(data) == ts, f"polled {data!r} at {ts}, pushed at {self.pushed.get(data)}"
        if self.retained_latest is not None:
            threshold = self.retained_latest - RETENTION
            for ts, value in sorted(self.retained.items()):
                want = None if ts < threshold or value is None else (ts, value)
                assert world.retained.read(ts) == want, f"after reopen, retained {ts} is wrong"
            kept = [(t, v) for t, v in sorted(self.retained.items()) if t >= threshold and v is not None]
            assert world.retained.query_all(0, self.retained_latest) == kept
        clock = world.clock.query_all(-(2**63), 2**63 - 1)
        for item in clock:
            self.check_clock_record("reopened clock", item)
        if self.clock_last is not None:
            assert any(self.clock_last in data for _, data in clock), "last clock write is lost"
        assert not self.errors, "\n".join(self.errors[:30])


def setup_store(data_dir):
    with Store.open(data_dir, StoreConfig(enable_background_thread=False)) as store:
        main = store.create_dataset(*MAIN, index_continuous=True, enable_journal=True,
                                    initial_data_segment_size=4096, initial_index_segment_size=2048)
        main.write(0, b"0:seed:0:;")
        store.create_dataset(*QUEUED, initial_data_segment_size=4096)
        store.create_dataset(*CLOCK, timestamp_units_per_second=1)
        store.create_dataset(*SCRATCH)
        identifier = store.create_dataset(*RETAINED).identifier
    # Python cannot give a dataset a retention window: made again in its
    # place through the test hooks, under the identifier the store gave it.
    base = os.path.join(data_dir, *RETAINED)
    shutil.rmtree(base)
    retained = hooks.create_dataset(data_dir, *RETAINED, retention_window=RETENTION)
    hooks.close_dataset(retained)
    with open(os.path.join(base, "identifier"), "w") as f:
        f.write(str(identifier))


@pytest.fixture
def stress_settings():
    interval = sys.getswitchinterval()
    thresholds = gc.get_threshold()
    faulthandler.dump_traceback_later(JOIN_TIMEOUT + 60, exit=True)
    if GC_STRESS:
        gc.set_threshold(1, 1, 1)
    yield
    faulthandler.cancel_dump_traceback_later()
    gc.set_threshold(*thresholds)
    sys.setswitchinterval(interval)


def test_threads_share_one_store_through_closes_and_reopens(tmp_path, monkeypatch, stress_settings):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    data_dir = str(tmp_path / "store")
    setup_store(data_dir)
    rng = random.Random(SEED)
    harness = Harness(data_dir, rng)
    harness.open_world()
    for round_no in range(ROUNDS):
        harness.round = round_no
        sys.setswitchinterval(rng.choice((1e-6, 1e-5, 1e-4, 5e-3)))
        harness.run_round(random.Random(rng.random()))
        sys.setswitchinterval(0.005)
        harness.verify_reopened()
    harness.world.store.close()
    # Callback failures are recorded by the callbacks themselves; anything
    # reported here escaped them.
    assert not unraisable, [f"{type(u.exc_value).__name__}: {u.exc_value}" for u in unraisable]
    assert not harness.errors, "\n".join(harness.errors[:30])
    for key in ("ok write", "ok append", "ok delete", "ok push", "ok step", "queue callback",
                "journal callback"):
        assert harness.counts.get(key, 0) > 0, f"the run never did {key!r}: {harness.counts}"
