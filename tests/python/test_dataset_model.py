"""Randomised differential test of Dataset and its query iterators.

Each seed drives a long random sequence of writes, corrections, rewrites of
older timestamps, appends, deletes, queue pushes, reads, range reads and
lazily walked cursors against three datasets (two in one store, sharing its
dirty-item queue and block cache; one made directly, with raw DEFLATE and
retention counted back from the latest timestamp), and checks every answer
against a plain dict of timestamp -> bytes. Flushes, idle closes and closing
and reopening the store (or the dataset) are mixed in, so the model must also
survive a reopen. Segments are kept tiny so that blocks seal, segments roll
over and index segments multiply.

KELVARAN_MODEL_SEEDS widens the run for a longer local hunt: a count (seeds
0 .. N-1) or a range "A-B"; KELVARAN_MODEL_OPS sets the operations per seed;
KELVARAN_MODEL_STATS prints what each seed exercised.
"""

import copy
import os
import random
import time

import pytest

import _kelvaran_testhooks as hooks
import kelvaran
from support import model_seeds

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


OPS = int(os.environ.get("KELVARAN_MODEL_OPS", "1500"))


class Model:
    """What one dataset must hold, with the bookkeeping that decides which
    write path a call takes."""

    def __init__(self, continuous, window=0):
        self.continuous = continuous
        self.window = window  # retention counted back from the latest timestamp
        self.records = {}
        self.entries = set()  # sparse: timestamps with an index entry, deleted ones too
        self.base = None  # continuous: the first timestamp ever written
        self.latest = None
        # The timestamp of the record written last into the data, or None when
        # the last bytes written belong to no entry: only that record can be
        # corrected in place or appended to.
        self.last_physical = None
        # Record copies and invalid records; a correction may be made in place
        # or written anew, so each is known only between two bounds.
        self.copies = [0, 0]
        self.invalid = [0, 0]

    def threshold(self):
        if self.window and self.latest is not None:
            return max(self.latest - self.window, I64_MIN)
        return None

    def expired(self, ts):
        t = self.threshold()
        return t is not None and ts < t

    def has_entry(self, ts):
        if self.continuous:
            return self.base is not None and ts >= self.base
        return ts in self.entries

    def _count(self, copies=1, invalid=0, maybe=False):
        self.copies[1] += copies
        self.invalid[1] += invalid
        if not maybe:
            self.copies[0] += copies
            self.invalid[0] += invalid

    def _new(self, ts, data):
        self.records[ts] = bytes(data)
        self.entries.add(ts)
        if self.base is None:
            self.base = ts
        self.latest = ts
        self.last_physical = ts
        self._count()

    def write(self, ts, data):
        """Applies a write; returns the exception class the engine must raise."""
        if self.expired(ts):
            return kelvaran.KvarExpiredError
        if self.latest is None or ts > self.latest:
            self._new(ts, data)
            return None
        live = ts in self.records
        if ts == self.latest and live and self.last_physical == ts:
            # In place while the block has room, else written anew.
            self._count(invalid=1, maybe=True)
        elif self.has_entry(ts):
            self._count(invalid=1 if live else 0)
        else:
            # The copy is written before the index refuses it.
            self._count()
            self.last_physical = None
            return kelvaran.KvarNotFoundError
        self.records[ts] = bytes(data)
        self.entries.add(ts)
        self.last_physical = ts
        return None

    def push(self, data):
        """Returns the timestamp pushed, or None when there is none after the latest."""
        if self.latest == I64_MAX:
            return None
        ts = 1 if self.latest is None else self.latest + 1
        self._new(ts, data)
        return ts

    def append(self, ts, data):
        """Returns (the exception class or None, whether the block may refuse it)."""
        if self.expired(ts):
            return kelvaran.KvarExpiredError, False
        if self.latest is not None and ts < self.latest:
            return kelvaran.KvarInvalidDataError, False
        if not data:
            return None, False
        if self.latest is None or ts > self.latest:
            self._new(ts, data)
            return None, False
        if ts not in self.records:
            return kelvaran.KvarNotFoundError, False
        if self.last_physical != ts:
            return kelvaran.KvarInvalidDataError, False
        # The caller applies it once it knows whether the open block took it.
        return None, True

    def delete(self, ts):
        if self.latest is None:
            return kelvaran.KvarNotFoundError
        if self.expired(ts):
            return kelvaran.KvarExpiredError
        if ts not in self.records:
            return kelvaran.KvarNotFoundError
        del self.records[ts]
        self._count(copies=0, invalid=1)
        return None

    def read(self, ts):
        if self.expired(ts) or ts not in self.records:
            return None
        return (ts, self.records[ts])

    def clamp(self, a):
        t = self.threshold()
        return a if t is None else max(a, t)

    def range(self, a, b):
        a = self.clamp(a)
        return [(t, self.records[t]) for t in sorted(self.records) if a <= t <= b]

    def exist_bitmap(self, a, b):
        if b < a:
            return b""
        bits = bytearray((b - a + 1 + 7) // 8)
        lo = self.clamp(a)
        for t in self.records:
            if lo <= t <= b:
                i = t - a
                bits[i // 8] |= 1 << (i % 8)
        return bytes(bits)


class ModelCursor:
    """The cursor walk over the model as it is at each step."""

    def __init__(self, model, a, b):
        self.model = model
        self.start, self.end = model.clamp(a), b
        self.front = self.back = 0
        self.reversed = False
        self.exhausted = b < self.start
        self.closed = False  # the Python iterator's slot

    def _real(self):
        return sorted(t for t in self.model.records if self.start <= t <= self.end)

    def _clamp(self):
        # Every step starts at the threshold as it is then: records that fell
        # below it while the walk went on are not returned.
        self.start = self.model.clamp(self.start)
        if self.end < self.start:
            self.exhausted = True
        return self.exhausted

    def _advance(self):
        if self.exhausted:
            self.front = self.back = 0
            return None
        if self.front:
            n, self.front = self.front, 0
            if self._clamp():
                return None
            real = self._real()
            if len(real) < n or real[n - 1] == I64_MAX:
                self.exhausted, self.back = True, 0
                return None
            self.start = real[n - 1] + 1
        if self.back:
            n, self.back = self.back, 0
            if self._clamp():
                return None
            real = self._real()
            if len(real) < n or real[-n] == I64_MIN:
                self.exhausted = True
                return None
            self.end = real[-n] - 1
        if self.end < self.start or self._clamp():
            self.exhausted = True
            return None
        real = self._real()
        if not real:
            self.exhausted = True
            return None
        if self.reversed:
            t = real[-1]
            self.exhausted, self.end = (True, t) if t == I64_MIN else (False, t - 1)
        else:
            t = real[0]
            self.exhausted, self.start = (True, t) if t == I64_MAX else (False, t + 1)
        return (t, self.model.records[t])

    def needs_dataset(self):
        """Whether the next step has to look at the dataset."""
        if self.closed or self.exhausted:
            return False
        return bool(self.front or self.back) or self.start <= self.end

    def next(self):
        if self.closed:
            return None
        item = self._advance()
        if item is None:
            self.closed = True
        return item

    def skip(self, n):
        if not self.closed:
            if self.reversed:
                self.back = min(self.back + n, 2**64 - 1)
            else:
                self.front = min(self.front + n, 2**64 - 1)

    def reverse(self):
        if not self.closed:
            self.reversed = not self.reversed

    def take(self, n=None):
        if self.closed:
            return []
        self.closed = True
        out = []
        while n is None or len(out) < n:
            item = self._advance()
            if item is None:
                break
            out.append(item)
        return out


class Subject:
    """One dataset under test, its model, and how to reopen it."""

    def __init__(self, name, model, rng, t0):
        self.name, self.model, self.rng, self.t0 = name, model, rng, t0
        self.ds = None
        self.queue = None
        self.reader = None  # a second Dataset object over the same dataset, or None
        self.cursor = None  # (iterator, ModelCursor, lengths)
        self.stats = {}

    def note(self, key):
        self.stats[key] = self.stats.get(key, 0) + 1

    # -- drawing arguments --

    def banded(self, bands):
        """A number from the first (below, low, high) band whose `below`
        exceeds one uniform draw: low to high inclusive."""
        r = self.rng.random()
        for below, low, high in bands:
            if r < below:
                return self.rng.randint(low, high)
        raise AssertionError("bands must end at 1.0")

    def data(self):
        n = self.banded(((0.1, 0, 0), (0.5, 1, 64), (0.85, 65, 1024), (1.0, 1025, 5000)))
        if self.rng.random() < 0.5:
            return self.rng.randbytes(n)
        unit = self.rng.randbytes(self.rng.randint(1, 8))
        return (unit * (n // len(unit) + 1))[:n]

    def new_ts(self):
        m = self.model
        if m.latest is None:
            return self.t0
        gap = self.banded(((0.6, 1, 1), (0.85, 2, 6), (0.97, 7, 80), (1.0, 81, 1500)))
        return min(m.latest + gap, I64_MAX)

    def old_ts(self):
        m = self.model
        if m.latest is None:
            return max(min(self.t0 + self.rng.randint(-5, 5), I64_MAX), I64_MIN)
        if m.entries and self.rng.random() < 0.7:
            return self.rng.choice(sorted(m.entries))
        return self.rng.randint(max(min(self.t0, m.latest) - 20, I64_MIN), m.latest)

    def write_ts(self):
        r = self.rng.random()
        if r < 0.45 or self.model.latest is None:
            return self.new_ts()
        if r < 0.65:
            return self.model.latest
        return self.old_ts()

    def span(self):
        m = self.model
        lo = max(min(self.t0, m.latest if m.latest is not None else self.t0) - 30, I64_MIN)
        hi = min((m.latest if m.latest is not None else self.t0) + 30, I64_MAX)
        r = self.rng.random()
        if r < 0.05:
            return I64_MIN, I64_MAX
        if r < 0.1:
            return self.rng.randint(lo, hi), I64_MAX
        if r < 0.15:
            return I64_MIN, self.rng.randint(lo, hi)
        a = self.rng.randint(lo, hi)
        b = min(a + self.rng.randint(-5, 400), I64_MAX)
        return a, b

    # -- checks --

    def expect_error(self, cls, call, what):
        if cls is None:
            call()
            return
        with pytest.raises(cls):
            call()
        self.note(f"{what} refused ({cls.__name__})")

    def check_point(self, ts):
        m = self.model
        ds = self.reader if self.reader is not None and self.rng.random() < 0.5 else self.ds
        want = m.read(ts)
        assert ds.read(ts) == want, f"read({ts})"
        assert ds.read_exist(ts) is (want is not None), f"read_exist({ts})"
        assert ds.read_length(ts) == (None if want is None else len(want[1])), f"read_length({ts})"

    def check_latest(self):
        m = self.model
        assert self.ds.latest_timestamp == m.latest
        want = None if m.latest is None else m.read(m.latest)
        assert self.ds.read_latest() == want

    def check_ranges(self, a, b):
        m = self.model
        ds = self.reader if self.reader is not None and self.rng.random() < 0.5 else self.ds
        want = m.range(a, b)
        assert ds.query_all(a, b) == want, f"query_all({a}, {b})"
        assert ds.query_length_all(a, b) == [(t, len(d)) for t, d in want], f"query_length_all({a}, {b})"
        if b - a < 1 << 16:
            assert ds.query_exist(a, b) == m.exist_bitmap(a, b), f"query_exist({a}, {b})"

    def check_everything(self):
        self.check_latest()
        self.check_ranges(I64_MIN, I64_MAX)
        assert list(self.ds.query(I64_MIN, I64_MAX).reverse()) == self.model.range(I64_MIN, I64_MAX)[::-1]
        state = self.ds.inspect().state
        self.segments = (state.data_segments, state.index_segments)
        assert state.latest_written_timestamp == self.model.latest
        lo, hi = self.model.copies
        assert lo <= state.total_record_count <= hi, "total_record_count"
        lo, hi = self.model.invalid
        assert lo <= state.total_invalid_record_count <= hi, "total_invalid_record_count"

    # -- operations --

    def op_write(self):
        ts, data = self.write_ts(), self.data()
        err = self.model.write(ts, data)
        self.expect_error(err, lambda: self.ds.write(ts, data), "write")
        self.note("write")
        self.check_point(ts)

    def op_write_now(self):
        # The call takes the second it starts in. One that straddles the turn
        # of a second (a busy machine can stall it) may have taken either:
        # the model is applied at each in turn, and the first the dataset
        # agrees with stands; the last is checked as any other step.
        if time.time() % 1 > 0.9:
            time.sleep(0.11)
        data = self.data()
        m = self.model
        append = self.rng.random() < 0.3
        saved = copy.deepcopy(m.__dict__)
        before = int(time.time())
        try:
            (self.ds.append_now if append else self.ds.write_now)(data)
            raised = None
        except kelvaran.KvarError as e:
            raised = type(e)
        after = int(time.time())
        for ts in range(before, after + 1):
            # In place: an open cursor's model is this object.
            m.__dict__.clear()
            m.__dict__.update(copy.deepcopy(saved))
            if append:
                err, maybe = m.append(ts, data)
            else:
                err, maybe = m.write(ts, data), False
            if ts < after:
                if maybe and raised is None:
                    m.records[ts] += data
                if (maybe or raised is err) and self.ds.read(ts) == m.read(ts):
                    break
                continue
            if maybe:
                self.settle_append(ts, data, raised)
            else:
                assert raised is err, f"{'append_now' if append else 'write_now'} at {ts}"
        if after != before:
            self.note("write_now across a second")
        self.note("append_now" if append else "write_now")
        self.check_point(ts)

    def settle_append(self, ts, data, raised):
        m = self.model
        if raised is None:
            m.records[ts] += data
            self.note("append extends")
        else:
            # A full open block or segment refuses the extension; nothing changes.
            assert raised in (kelvaran.KvarInvalidDataError, kelvaran.KvarSegmentFullError), raised
            self.note(f"append full ({raised.__name__})")

    def op_append(self):
        m = self.model
        r = self.rng.random()
        if m.latest is None or r < 0.6:
            ts = m.latest if m.latest is not None else self.t0
        elif r < 0.8:
            ts = self.new_ts()
        else:
            ts = self.old_ts()
        data = self.data()[: self.rng.choice([0, 16, 300, 2000])]
        if ts in m.records and len(m.records[ts]) + len(data) > 8000:
            data = data[:16]
        err, maybe = m.append(ts, data)
        try:
            self.ds.append(ts, data)
            raised = None
        except kelvaran.KvarError as e:
            raised = type(e)
        if maybe:
            self.settle_append(ts, data, raised)
        else:
            assert raised is err, f"append({ts}, {len(data)} bytes)"
        self.note("append")
        self.check_point(ts)

    def op_delete(self):
        m = self.model
        if m.records and self.rng.random() < 0.7:
            ts = self.rng.choice(sorted(m.records))
        else:
            ts = self.old_ts()
        err = m.delete(ts)
        self.expect_error(err, lambda: self.ds.delete(ts), "delete")
        self.note("delete")
        self.check_point(ts)

    def op_push(self):
        if self.queue is None:
            return
        data = self.data()
        ts = self.model.push(data)
        if ts is None:
            # Pushing at the last timestamp again would overwrite that record.
            with pytest.raises(kelvaran.KvarInvalidDataError, match="no timestamp after the latest"):
                self.queue.push(data)
            self.note("push refused")
            return
        assert self.queue.push(data) == ts
        self.note("push")
        self.check_point(ts)

    def op_read(self):
        ts = self.old_ts() if self.rng.random() < 0.8 else self.new_ts()
        self.check_point(ts)
        self.check_latest()

    def op_range(self):
        a, b = self.span()
        self.check_ranges(a, b)

    def op_cursor(self):
        if self.cursor is None:
            a, b = self.span()
            lengths = self.rng.random() < 0.3
            it = self.ds.query_length(a, b) if lengths else self.ds.query(a, b)
            self.cursor = (it, ModelCursor(self.model, a, b), lengths)
        it, mc, lengths = self.cursor

        def shape(items):
            return [(t, len(d)) for t, d in items] if lengths else items

        r = self.rng.random()
        if r < 0.55:
            for _ in range(self.rng.randint(1, 6)):
                want = mc.next()
                got = next(it, None)
                assert got == (None if want is None else shape([want])[0]), "cursor next"
        elif r < 0.7:
            assert it.reverse() is it
            mc.reverse()
        elif r < 0.82:
            n = self.rng.choice([0, 1, 1, 2, 3, 10])
            assert it.skip(n) is it
            mc.skip(n)
        elif r < 0.9:
            n = self.rng.randint(0, 8)
            assert it.collect_take(n) == shape(mc.take(n)), "collect_take"
        elif r < 0.96:
            assert it.collect_all() == shape(mc.take()), "collect_all"
        else:
            it.close()
            mc.closed = True
        self.note("cursor")
        if mc.closed:
            assert next(it, None) is None
            self.cursor = None

    def drop_cursor_of_closed_dataset(self):
        if self.cursor is not None:
            it, mc, _ = self.cursor
            for _ in range(3):
                if mc.needs_dataset():
                    # The error leaves the iterator open; a pending skip that
                    # met it is used up all the same.
                    with pytest.raises(RuntimeError, match=r"^invalid data: dataset model/.* is closed$"):
                        next(it)
                    if mc.front:
                        mc.front = 0
                    else:
                        mc.back = 0
                else:
                    assert next(it, None) is None
            self.cursor = None


def _config(rng, read_only=None):
    return kelvaran.StoreConfig(
        enable_background_thread=False,
        enable_journal=rng.random() < 0.5,
        cache_max_memory=rng.choice([0, 24 * 1024, 1 << 20]),
        read_only=read_only,
    )


def _segment_sizes(rng):
    data = rng.choice([16384, 24576, 65536])
    index = 128 + 32 * rng.choice([5, 8, 16, 64])
    return {
        "data_segment_size": data,
        "initial_data_segment_size": rng.choice([4096, 8192, data]),
        "index_segment_size": index,
        "initial_index_segment_size": rng.choice([128 + 32, 128 + 32 * 4, index]),
    }


class StoreSide:
    """Datasets made by one Store (they share its dirty-item queue, block cache
    and journal), reopened by closing and reopening the store."""

    def __init__(self, root, rng, subjects):
        self.root, self.rng, self.subjects = root, rng, subjects
        self.config = _config(rng)
        self.store = kelvaran.Store.open(root, self.config)
        for s in subjects:
            s.ds = self.store.create_dataset(
                "model", s.name, compress_level=rng.choice([1, 3, 9]), index_continuous=s.model.continuous,
                enable_journal=True, **_segment_sizes(rng))
        self.open_handles()

    def open_handles(self):
        for s in self.subjects:
            s.queue = self.store.open_queue(s.ds.id) if self.rng.random() < 0.7 else None
            # Reads sometimes go through a second object over the same dataset.
            s.reader = self.store.open_dataset("model", s.name) if self.rng.random() < 0.5 else None

    def tick(self):
        self.store.tick_background_tasks()

    def reopen(self):
        self.store.close()
        for s in self.subjects:
            s.drop_cursor_of_closed_dataset()
            with pytest.raises(kelvaran.KvarInvalidDataError, match="is closed"):
                s.ds.read(0)
        if self.rng.random() < 0.3:
            # What reached the files, seen by a read-only store.
            with kelvaran.Store.open(self.root, _config(self.rng, read_only=True)) as ro:
                for s in self.subjects:
                    s.ds, s.reader = ro.open_dataset("model", s.name), None
                    s.check_everything()
        self.store = kelvaran.Store.open(self.root, self.config)
        for s in self.subjects:
            s.ds = self.store.open_dataset("model", s.name)
        self.open_handles()

    def close(self):
        self.store.close()


class HookSide:
    """Dataset B, made without a store: raw DEFLATE, its own level, and
    retention counted back from the latest timestamp; reopened by closing and
    reopening the dataset."""

    def __init__(self, root, rng, subject):
        self.root, self.subject = root, subject
        subject.ds = hooks.create_dataset(
            root, "model", subject.name, index_continuous=subject.model.continuous,
            retention_window=subject.model.window, compress_type=1, compress_level=rng.choice([0, 1, 9]),
            **_segment_sizes(rng))
        self.subjects = [subject]

    def tick(self):
        pass

    def reopen(self):
        s = self.subject
        hooks.close_dataset(s.ds)
        s.drop_cursor_of_closed_dataset()
        s.ds = hooks.open_dataset(self.root, "model", s.name)

    def close(self):
        hooks.close_dataset(self.subject.ds)


WEIGHTS = [
    ("write", 30), ("append", 8), ("delete", 8), ("push", 3), ("write_now", 1),
    ("read", 14), ("range", 8), ("cursor", 18), ("flush", 3), ("close_idle", 2), ("tick", 1),
    ("reopen", 1), ("everything", 1),
]


def run_seed(seed, root, ops=OPS):
    rng = random.Random(seed)
    now = int(time.time())
    a_continuous = seed % 2 == 1
    window = rng.choice([0, 0, 40, 600])
    # Near the ends of the timestamp range the slot arithmetic, the walk's
    # last steps and the next timestamp after the latest all meet their limits.
    edges = [I64_MIN + rng.randint(0, 40), I64_MAX - rng.randint(0, 4000)]
    pick_t0 = lambda *more: rng.choice([now - rng.randint(200, 3000), *more, *edges])  # noqa: E731
    a = Subject("a", Model(a_continuous), rng, t0=pick_t0(-50, 1))
    c = Subject("c", Model(not a_continuous), rng, t0=pick_t0(0))
    b = Subject("b", Model(not a_continuous, window), rng, t0=pick_t0(-1000))
    subjects = [a, c, b]
    sides = [StoreSide(os.path.join(root, "store"), rng, [a, c]), HookSide(os.path.join(root, "hooks"), rng, b)]
    side_of = {a.name: sides[0], c.name: sides[0], b.name: sides[1]}
    names = [n for n, _ in WEIGHTS]
    weights = [w for _, w in WEIGHTS]
    try:
        for step in range(ops):
            subject = rng.choices(subjects, [2, 1, 2])[0]
            side = side_of[subject.name]
            op = rng.choices(names, weights)[0]
            try:
                if op == "flush":
                    subject.ds.flush()
                elif op == "close_idle":
                    hooks.close_idle(subject.ds)
                elif op == "tick":
                    side.tick()
                elif op == "reopen":
                    side.reopen()
                    for s in side.subjects:
                        s.check_everything()
                elif op == "everything":
                    subject.check_everything()
                else:
                    getattr(subject, "op_" + op)()
            except AssertionError as e:
                raise AssertionError(f"seed {seed}, step {step}, dataset {subject.name}, {op}: {e}") from e
        for side in sides:
            for s in side.subjects:
                s.check_everything()
            side.reopen()
            for s in side.subjects:
                s.check_everything()
    finally:
        for side in sides:
            side.close()
    if os.environ.get("KELVARAN_MODEL_STATS"):
        for s in subjects:
            print(seed, s.name, sorted(s.stats.items()), s.segments)


@pytest.mark.parametrize("seed", model_seeds())
def test_dataset_matches_the_model(tmp_path, seed):
    run_seed(seed, str(tmp_path))
