"""Randomised differential test of the dataset queues and the journal queue.

Each seed drives a random sequence of operations through the Python classes
only (and the test hooks' idle close): pushes of every byte-string kind,
plain writes at new timestamps, corrections of delivered records and
slots of a continuous index filled in below the latest,
polls without a wait, with a short wait and blocking on a second thread
that a push wakes, right, repeated and unknown acknowledgements, several
groups per queue and several handles per group, group configs that expire
deliveries after a second or never and retry limits that give them up, the
pending limit, consumer, group, queue and journal-queue closes, drops, wake
callbacks (some of which raise), released consumer objects, flushes, idle
closes, ticks, and closing or releasing and reopening the store, with a
read-only store looking on.

After every step the answers are compared with a plain model of the group
states: every open group's inspect, each dataset group's state file (it
holds what the last flush wrote), each journal group's state file (written
on every change), the group names, the journal's latest sequence and the
callbacks that ran, in order, on the writing thread, before the write
returned. Deliveries hang on the wall clock in whole seconds; a step that
spans the turn of a second is held against the model at each second it
spans, and the one that agrees with the store stands.

KELVARAN_MODEL_SEEDS widens the run for a longer local hunt: a count (seeds
0 .. N-1) or a range "A-B"; KELVARAN_MODEL_OPS sets the operations per seed;
KELVARAN_MODEL_STATS prints what each seed exercised.
"""

import copy
import gc
import os
import random
import struct
import sys
import threading
import time

import pytest

import _kelvaran_testhooks as hooks
import kelvaran
from support import model_seeds

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
CAPACITY = 226
UNKNOWN = object()  # a state file that a tick may or may not have flushed


OPS = int(os.environ.get("KELVARAN_MODEL_OPS", "600"))


def read_state_file(path):
    """(processed_ts, entries) of a QSTF file, entries as (ts, start, status, retries)."""
    with open(path, "rb") as f:
        raw = f.read()
    assert len(raw) == 4096, f"{path}: {len(raw)} bytes"
    magic, version, state_length, processed, count, entry_size = struct.unpack_from("<4sIHqHB", raw)
    assert (magic, version, state_length, entry_size) == (b"QSTF", 1, 8, 18), path
    assert count <= CAPACITY, path
    entries = tuple(struct.unpack_from("<qqBB", raw, 21 + 18 * i) for i in range(count))
    assert raw[21 + 18 * count:] == bytes(4096 - 21 - 18 * count), f"{path}: tail not zero"
    return processed, entries


class GroupState:
    """A consumer group's watermark and outstanding deliveries."""

    def __init__(self, processed):
        self.processed = processed
        self.entries = []  # [ts, start_time, status, retry_count], ascending

    def image(self):
        return self.processed, tuple(tuple(e) for e in self.entries)

    def pop_acked(self):
        n = 0
        while n < len(self.entries) and self.entries[n][2] == 1:
            n += 1
        if n:
            self.processed = max(self.processed, self.entries[n - 1][0])
            del self.entries[:n]

    def release(self):
        for e in self.entries:
            if e[2] == 0 and e[1] != 0:
                e[1] = 0

    def load(self):
        """What a reload of the flushed file makes of it."""
        self.pop_acked()
        self.release()

    def select(self, cfg, now):
        expiry, retries = cfg
        picked = None
        for e in self.entries:
            if e[2] != 0:
                continue
            eligible = e[1] == 0 or (expiry != 0 and now - e[1] >= expiry)
            if not eligible:
                continue
            if retries != 0 and e[3] >= retries:
                e[2] = 1
                continue
            e[3] = min(e[3] + 1, 255)
            e[1] = now
            picked = e[0]
            break
        self.pop_acked()
        return picked

    def pending(self, ts):
        return any(e[0] == ts for e in self.entries)

    def ack(self, ts):
        for e in self.entries:
            if e[0] == ts:
                e[2] = 1
                self.pop_acked()
                return None
        return kelvaran.KvarNotFoundError


class Group:
    def __init__(self, name, cfg, state):
        self.name, self.cfg, self.state = name, cfg, state
        self.handles = []  # live Python consumer objects of this group


class Callback:
    """A wake callback that logs each call with its thread; some raise."""

    def __init__(self, log, ident, raises):
        self.log, self.ident, self.raises = log, ident, raises

    def __call__(self):
        self.log.append((self.ident, threading.get_ident()))
        if self.raises:
            raise ValueError(f"callback {self.ident}")


class Slot:
    """One consumer handle's callback slot, in the order the handles opened."""

    def __init__(self, group):
        self.group = group
        self.callback = None  # the Callback registered, if any
        self.alive = True  # the Python consumer object still exists (journal slots)


class Handle:
    def __init__(self, obj, group, slot):
        self.obj, self.group, self.slot = obj, group, slot


class Side:
    """One queue (a dataset's, or the journal's) and its model."""

    def __init__(self, kind, name):
        self.kind, self.name = kind, name
        self.queue = None  # the open Python queue object, or None
        self.closed = False  # journal: closed until the store reopens
        self.groups = {}  # open groups of the current queue
        self.files = {}  # group name -> image on disk, or UNKNOWN (dataset queues)
        self.slots = []
        self.handles = []

    def root_dir(self, root):
        if self.kind == "journal":
            return os.path.join(root, ".journal", "logs", "queue")
        return os.path.join(root, "q", self.name, "queue")


class Run:
    def __init__(self, seed, root):
        self.seed, self.root = seed, os.path.join(root, "store")
        self.rng = random.Random(seed)
        self.stats = {}
        self.log = []  # callback calls: (ident, thread)
        self.cb_raises = {}  # ident -> whether that callback raises
        self.unraisable = []
        self.next_cb = 0
        self.seq = 0  # the journal's latest sequence
        self.records = {"a": {}, "b": {}}  # dataset -> ts -> bytes
        self.journaled = {"a": True, "b": False, "j": True}
        self.jrecords = {}
        self.sides = {"a": Side("dataset", "a"), "b": Side("dataset", "b"), "journal": Side("journal", "journal")}
        self.config = kelvaran.StoreConfig(enable_background_thread=False,
                                           flush_interval=self.rng.choice([1, 15]))
        self.store = kelvaran.Store.open(self.root, self.config)
        self.datasets = {}
        for name in ("a", "b", "j"):
            # b keeps a continuous index, whose unwritten slots can be filled in later.
            self.datasets[name] = self.store.create_dataset("q", name, enable_journal=self.journaled[name],
                                                            index_continuous=name == "b")
            if self.journaled[name]:
                self.seq += 1  # the create
        self.attach()

    def note(self, what):
        self.stats[what] = self.stats.get(what, 0) + 1

    # ---- store lifetime ----

    def attach(self):
        for name in ("a", "b"):
            side = self.sides[name]
            side.queue = self.store.open_queue(self.datasets[name].id)
            side.groups, side.slots, side.handles = {}, [], []
        side = self.sides["journal"]
        side.queue = self.store.open_journal_queue()
        side.closed = False
        side.groups, side.slots, side.handles = {}, [], []

    def forget_handles(self):
        for side in self.sides.values():
            for h in side.handles:
                h.slot.alive = False
                h.obj = None  # closed groups keep their Handle objects too
            side.handles = []
            for g in side.groups.values():
                g.handles = []

    def op_reopen(self):
        # Closing the store closes every dataset, and with it every queue:
        # groups are released and flushed. The journal's groups are flushed
        # as they are, running entries included; a reload releases them.
        # Releasing the store instead flushes its datasets without closing
        # them; once the last object is gone the groups are either released
        # or as they ran, which a reload makes the same.
        released = self.rng.random() < 0.3
        either = {}
        for name in ("a", "b"):
            side = self.sides[name]
            for g in side.groups.values():
                image = g.state.image()
                g.state.release()
                side.files[g.name] = g.state.image()
                either[(name, g.name)] = (image, g.state.image())
        self.forget_handles()
        for side in self.sides.values():
            side.queue = None
        if released:
            self.store = None
            self.datasets = {}
            gc.collect()
            for (name, group), images in either.items():
                path = os.path.join(self.sides[name].root_dir(self.root), group)
                assert read_state_file(path) in images, f"state file {name}/{group} after the store went"
                self.sides[name].files[group] = read_state_file(path)
            self.note("store released")
        else:
            self.store.close()
        if self.rng.random() < 0.4:
            self.check_read_only()
        self.store = kelvaran.Store.open(self.root, self.config)
        for name in ("a", "b", "j"):
            self.datasets[name] = self.store.open_dataset("q", name)
        self.attach()
        self.note("reopen")

    def check_read_only(self):
        with kelvaran.Store.open(self.root, kelvaran.StoreConfig(
                enable_background_thread=False, read_only=True)) as ro:
            ds = ro.open_dataset("q", "a")
            with pytest.raises(kelvaran.KvarInvalidDataError, match="read-only dataset cannot open queue"):
                ro.open_queue(ds.id)
            with pytest.raises(kelvaran.KvarInvalidDataError, match="read-only store cannot open journal queue"):
                ro.open_journal_queue()
            assert ro.journal_latest_sequence() == (self.seq or None)
            assert ds.latest_timestamp == self.latest("a")
        self.note("read-only store")

    # ---- the records ----

    def latest(self, name):
        r = self.records[name]
        return max(r) if r else None

    def data(self):
        n = self.rng.choice([0, 1, 5, 40, 300])
        raw = self.rng.randbytes(n)
        kind = self.rng.random()
        if kind < 0.6:
            return raw, raw
        if kind < 0.85:
            return bytearray(raw), raw
        return list(raw), raw

    def dataset_callbacks(self, name):
        side = self.sides.get(name)
        if side is None or side.queue is None:
            return []
        return [s.callback.ident for s in side.slots if s.callback is not None]

    def expected_callbacks(self, name):
        want = self.dataset_callbacks(name)
        if self.journaled[name]:
            j = self.sides["journal"]
            # The journal keeps its queue, closed or not, for the store's life.
            want += [s.callback.ident for s in j.slots if s.callback is not None and s.alive]
        return want

    def produced(self, name, ts, raw):
        """Bookkeeping after a record was written at a new latest timestamp."""
        if name in self.records:
            self.records[name][ts] = raw
        if self.journaled[name]:
            self.seq += 1

    def check_callbacks(self, want, thread):
        got, self.log[:] = list(self.log), []
        assert [i for i, _ in got] == want, "callbacks that ran"
        assert all(t == thread for _, t in got), "callbacks ran on another thread"
        raised = sum(1 for i in want if self.cb_raises[i])
        assert len(self.unraisable) == raised, "unraisable reports"
        for u in self.unraisable:
            assert isinstance(u.exc_value, ValueError) and u.object is None
        self.unraisable.clear()

    def op_push(self, name=None, thread=False):
        name = name or self.rng.choice(["a", "b"])
        side = self.sides[name]
        if side.queue is None:
            return
        data, raw = self.data()
        latest = self.latest(name)
        ts = 1 if latest is None else latest + 1
        want = self.expected_callbacks(name)
        if thread:
            box = {}

            def work():
                box["ident"] = threading.get_ident()
                box["ts"] = side.queue.push(data)
                box["log"] = len(self.log)  # what ran before push returned

            t = threading.Thread(target=work)
            t.start()
            t.join(60)
            assert not t.is_alive()
            assert box["ts"] == ts, "pushed timestamp"
            assert box["log"] == len(want), "callbacks ran before the push returned"
            self.produced(name, ts, raw)
            self.check_callbacks(want, box["ident"])
            self.note("push on a thread")
        else:
            got = side.queue.push(data)
            assert got == ts, "pushed timestamp"
            self.produced(name, ts, raw)
            self.check_callbacks(want, threading.get_ident())
            self.note("push " + type(data).__name__)

    def op_write(self):
        name = self.rng.choice(["a", "b", "j", "j"])
        ds = self.datasets[name]
        data, raw = self.data()
        if name == "j":
            self.j_latest = ts = getattr(self, "j_latest", 0) + self.rng.randint(1, 5)
            want = self.expected_callbacks(name)
            ds.write(ts, data)
            self.seq += 1
            self.check_callbacks(want, threading.get_ident())
            self.note("journal write")
            return
        latest = self.latest(name)
        gaps = name == "b" and latest is not None and [
            t for t in range(max(min(self.records[name]), latest - 300), latest) if t not in self.records[name]]
        if gaps and self.rng.random() < 0.3:
            # A record below the latest: no queue is woken, but every group
            # whose watermark is below it still receives it.
            ts = self.rng.choice(gaps)
            ds.write(ts, data)
            self.records[name][ts] = raw
            self.check_callbacks([], threading.get_ident())
            self.note("gap filled")
            return
        if latest is not None and self.rng.random() < 0.25:
            # A correction: no new record, so no queue is woken, but a
            # redelivery hands out the new bytes.
            ts = self.rng.choice(sorted(self.records[name])[-3:]) if self.rng.random() < 0.5 else latest
            want = self.expected_callbacks(name)[len(self.dataset_callbacks(name)):]
            ds.write(ts, data)
            self.records[name][ts] = raw
            if self.journaled[name]:
                self.seq += 1
            self.check_callbacks(want, threading.get_ident())
            self.note("correction")
            return
        ts = (self.rng.randint(-50, 50) if latest is None else latest + self.rng.choice([1, 2, 7, 100]))
        want = self.expected_callbacks(name)
        ds.write(ts, data)
        self.produced(name, ts, raw)
        self.check_callbacks(want, threading.get_ident())
        self.note("write")

    # ---- groups and handles ----

    def pick_side(self):
        return self.sides[self.rng.choice(["a", "b", "journal", "journal"])]

    def cfg(self):
        return (self.rng.choice([0, 1, 1, 2, 900]), self.rng.choice([0, 1, 2, 3]))

    def open_consumer(self, side, name, cfg):
        group = side.groups.get(name)
        if side.kind == "journal" and side.closed:
            with pytest.raises(kelvaran.KvarQueueClosedError, match="journal queue is closed"):
                side.queue.open_consumer(name, *cfg)
            self.note("open on a closed journal queue")
            return None
        if group is not None and group.cfg != cfg:
            with pytest.raises(kelvaran.KvarInvalidDataError, match="different config"):
                side.queue.open_consumer(name, *cfg)
            self.note("open with another config")
            return None
        obj = side.queue.open_consumer(name, *cfg)
        if group is None:
            if side.kind == "journal":
                path = os.path.join(side.root_dir(self.root), name)
                if os.path.exists(path):
                    state = GroupState(0)
                    state.processed, entries = read_state_file(path)
                    state.entries = [list(e) for e in entries]
                    state.load()
                else:
                    state = GroupState(self.seq)
            elif name in side.files:
                image = side.files[name]
                assert image is not UNKNOWN
                state = GroupState(image[0])
                # A file as the group ran (a released store) is released by the load.
                state.entries = [list(e) for e in image[1]]
                state.load()
                # The repair is written into the mapped file at once.
                side.files[name] = state.image()
            else:
                latest = self.latest(side.name)
                state = GroupState(I64_MIN if latest is None else latest)
                side.files[name] = state.image()
            group = side.groups[name] = Group(name, cfg, state)
            self.note(f"{side.kind} group opened")
        slot = Slot(group)
        side.slots.append(slot)
        handle = Handle(obj, group, slot)
        side.handles.append(handle)
        group.handles.append(handle)
        return handle

    def op_open(self):
        side = self.pick_side()
        if side.queue is None:
            return
        names = list(side.groups) + list(side.files) + ["g1", "g2", "g3"]
        name = self.rng.choice(names)
        group = side.groups.get(name)
        cfg = group.cfg if group is not None and self.rng.random() < 0.85 else self.cfg()
        self.open_consumer(side, name, cfg)

    def handle(self, side):
        live = [h for h in side.handles if side.kind == "journal" or h.group.name in side.groups
                and side.groups[h.group.name] is h.group]
        return self.rng.choice(live) if live else None

    def op_release(self):
        side = self.pick_side()
        if not side.handles:
            return
        h = side.handles.pop(self.rng.randrange(len(side.handles)))
        if h in h.group.handles:
            h.group.handles.remove(h)
        # A journal consumer's slot goes with its object; a dataset group
        # keeps its handles' slots until it closes.
        h.slot.alive = False
        h.obj = None
        self.note(f"{side.kind} consumer released")

    def op_callback(self):
        side = self.pick_side()
        if not side.handles:
            return
        h = self.rng.choice(side.handles)
        closed = side.kind == "dataset" and (side.queue is None or side.groups.get(h.group.name) is not h.group)
        if self.rng.random() < 0.3:
            if closed:
                with pytest.raises(kelvaran.KvarQueueClosedError, match="queue consumer is closed"):
                    h.obj.poll_callback(None)
                return
            h.obj.poll_callback(None)
            h.slot.callback = None
            self.note("callback cleared")
            return
        ident = self.next_cb
        self.next_cb += 1
        cb = Callback(self.log, ident, self.rng.random() < 0.25)
        self.cb_raises[ident] = cb.raises
        if closed:
            with pytest.raises(kelvaran.KvarQueueClosedError, match="queue consumer is closed"):
                h.obj.poll_callback(cb)
            self.note("callback on a closed group")
            return
        if h.slot.callback is not None:
            kind = "journal queue" if side.kind == "journal" else "queue"
            with pytest.raises(kelvaran.KvarInvalidDataError, match=f"{kind} poll callback is already registered"):
                h.obj.poll_callback(cb)
            self.note("callback registered twice")
            return
        h.obj.poll_callback(cb)
        h.slot.callback = cb
        self.note("callback registered")

    def close_group_model(self, side, group):
        group.state.release()
        side.files[group.name] = group.state.image()
        del side.groups[group.name]
        for s in side.slots:
            if s.group is group:
                s.callback = None

    def op_close_group(self):
        side = self.sides[self.rng.choice(["a", "b"])]
        h = self.handle(side)
        if h is None:
            return
        self.close_group_model(side, h.group)
        h.obj.close()
        h.obj.close()
        self.note("group closed")

    def op_drop(self):
        side = self.sides[self.rng.choice(["a", "b"])]
        if side.queue is None:
            return
        name = self.rng.choice(list(side.files) + ["never"])
        if name not in side.files:
            with pytest.raises(kelvaran.KvarConsumerGroupNotFoundError):
                side.queue.drop_consumer(name)
            return
        if name in side.groups:
            self.close_group_model(side, side.groups[name])
        del side.files[name]
        side.queue.drop_consumer(name)
        self.note("group dropped")

    def op_close_queue(self):
        side = self.pick_side()
        if side.kind == "journal" and self.rng.random() < 0.6:
            return
        if side.queue is None or (side.kind == "journal" and side.closed):
            return
        if side.kind == "journal":
            side.queue.close()
            side.closed = True
            side.groups = {}
            self.note("journal queue closed")
            if self.rng.random() < 0.5:
                again = self.store.open_journal_queue()
                with pytest.raises(kelvaran.KvarQueueClosedError, match="journal queue is closed"):
                    again.open_consumer("g1")
            return
        for g in list(side.groups.values()):
            self.close_group_model(side, g)
        side.queue.close()
        with pytest.raises(kelvaran.KvarQueueClosedError, match="queue is closed"):
            side.queue.push(b"x")
        self.note("queue closed")
        if self.rng.random() < 0.7:
            side.queue = self.store.open_queue(self.datasets[side.name].id)
            side.slots = []
            self.note("queue reopened")
        else:
            side.queue = None

    def op_reopen_queue(self):
        side = self.sides[self.rng.choice(["a", "b"])]
        if side.queue is None:
            side.queue = self.store.open_queue(self.datasets[side.name].id)
            side.slots = []
        else:
            with pytest.raises(kelvaran.KvarQueueAlreadyOpenError):
                self.store.open_queue(self.datasets[side.name].id)

    def op_flush(self):
        side = self.sides[self.rng.choice(["a", "b"])]
        r = self.rng.random()
        if r < 0.5:
            h = self.handle(side)
            if h is None:
                return
            h.obj.flush()
            side.files[h.group.name] = h.group.state.image()
            self.note("consumer flush")
        elif r < 0.8:
            # An idle close flushes the dataset, its groups included, before
            # it closes the segment files; the queue stays open.
            idle = self.rng.random() < 0.4
            (hooks.close_idle if idle else kelvaran.Dataset.flush)(self.datasets[side.name])
            for g in side.groups.values():
                side.files[g.name] = g.state.image()
            self.note("idle close" if idle else "dataset flush")
        else:
            self.store.tick_background_tasks()
            for s in ("a", "b"):
                for g in self.sides[s].groups.values():
                    if self.sides[s].files.get(g.name) != g.state.image():
                        self.sides[s].files[g.name] = UNKNOWN
            self.note("tick")

    # ---- polls and acks ----

    def attempt(self, side, group, t_sel, t_push):
        """One engine attempt on a copy; returns (result, state)."""
        state = copy.deepcopy(group.state)
        now = t_sel if (side.kind == "journal" or state.entries) else 0
        picked = state.select(group.cfg, now)
        if picked is not None:
            return self.record(side, picked), state
        if side.kind == "journal":
            candidates = range(state.processed + 1, self.seq + 1)
        else:
            candidates = sorted(t for t in self.records[side.name] if t > state.processed)
        for ts in candidates:
            if not state.pending(ts):
                break
        else:
            return None, state
        if len(state.entries) >= CAPACITY:
            return kelvaran.KvarPendingFullError, state
        state.entries.append([ts, t_push, 0, 0])
        state.entries.sort()
        return self.record(side, ts), state

    def record(self, side, ts):
        if side.kind == "journal":
            return self.store.journal_read(ts)
        return ts, self.records[side.name][ts]

    def outcomes(self, side, group, t0, t1, blocking, before=()):
        """Every (result, state) a poll may end in when it ran from t0 to t1;
        `before` holds states that attempts made before a push may have left."""
        out = []
        saved = group.state
        for state in before:
            group.state = state
            for t_sel in range(t0, t1 + 1):
                out.append(self.attempt(side, group, t_sel, t_sel))
        group.state = saved
        times = range(t0, t1 + 1)
        for t_sel in times:
            for t_push in range(t_sel, t1 + 1):
                out.append(self.attempt(side, group, t_sel, t_push))
        if blocking:
            # Attempts that found nothing, then a later one.
            saved = group.state
            for t_a in times:
                result, state = self.attempt(side, group, t_a, t_a)
                if result is not None:
                    continue
                group.state = state
                for t_b in range(t_a, t1 + 1):
                    out.append(self.attempt(side, group, t_b, t_b))
                group.state = saved
        return out

    def observed_state(self, side, h):
        if side.kind == "journal":
            return read_state_file(os.path.join(side.root_dir(self.root), h.group.name))
        state = h.obj.inspect().state
        return state.processed_ts, tuple((e.timestamp, e.start_time, e.status, e.retry_count)
                                         for e in state.pending_entries)

    def settle(self, side, h, got, t0, t1, blocking, what, before=()):
        """Adopts the model outcome that matches what the store did."""
        seen = self.observed_state(side, h)
        running = h.group.state.entries
        options = self.outcomes(side, h.group, t0, t1, blocking, before)
        for result, state in options:
            if result == got and state.image() == seen:
                h.group.state = state
                self.note(what)
                if got is kelvaran.KvarPendingFullError:
                    self.note("pending full")
                elif got is not None and any(e[0] == got[0] and e[3] for e in state.entries):
                    self.note(f"{side.kind} redelivery")
                    if any(e[0] == got[0] and e[1] != 0 for e in running):
                        self.note(f"{side.kind} redelivery after expiry")
                still = {e[0] for e in state.entries if e[2] == 0}
                if any(e[2] == 0 and e[0] not in still for e in running):
                    self.note(f"{side.kind} delivery given up")
                return
        want = sorted({repr(r) for r, _ in options})
        raise AssertionError(f"{what}: got {got!r} with state {seen}, the model allows {want} "
                             f"with states {[s.image() for _, s in options]}")

    def poll_closed(self, side, h):
        if side.kind == "journal":
            return side.closed
        return side.queue is None or side.groups.get(h.group.name) is not h.group

    def some_handle(self, side):
        """Mostly a handle that can still poll, now and then a closed one."""
        if self.rng.random() < 0.85:
            h = self.handle(side)
            if h is not None and not self.poll_closed(side, h):
                return h
        return self.rng.choice(side.handles) if side.handles else None

    def op_poll(self):
        side = self.pick_side()
        h = self.some_handle(side)
        if h is None:
            return
        timeout = self.rng.choice([0, 0, 0, 1, 15])
        if self.poll_closed(side, h):
            match = "journal queue is closed" if side.kind == "journal" else "queue consumer is closed"
            with pytest.raises(kelvaran.KvarQueueClosedError, match=match):
                h.obj.poll(timeout)
            self.note("poll on a closed consumer")
            return
        t0 = int(time.time())
        try:
            got = h.obj.poll(timeout)
        except kelvaran.KvarPendingFullError:
            got = kelvaran.KvarPendingFullError
        t1 = int(time.time())
        self.settle(side, h, got, t0, t1, timeout > 0, f"{side.kind} poll({timeout})")

    def op_blocking_poll(self):
        """A poll on a second thread, waiting until a push from this one wakes it."""
        name = self.rng.choice(["a", "b", "journal"])
        side = self.sides[name]
        h = self.rng.choice(side.handles) if side.handles else None
        if h is None or self.poll_closed(side, h):
            return
        source = name if name != "journal" else "a"
        if self.sides[source].queue is None:
            return
        polling = threading.Event()
        box = {}

        def poller():
            polling.set()
            try:
                box["got"] = h.obj.poll(60_000)
            except kelvaran.KvarPendingFullError:
                box["got"] = kelvaran.KvarPendingFullError

        t0 = int(time.time())
        records, seq = copy.deepcopy(self.records), self.seq
        t = threading.Thread(target=poller)
        t.start()
        polling.wait()
        time.sleep(0.005)  # most often it is waiting by now; either way it gets the record
        self.op_push(source)
        t.join(60)
        assert not t.is_alive(), "the push did not wake the poll"
        t1 = int(time.time())
        # What attempts that found nothing before the push may have given up.
        now_records, now_seq = self.records, self.seq
        self.records, self.seq = records, seq
        before = []
        for t_a in range(t0, t1 + 1):
            result, state = self.attempt(side, h.group, t_a, t_a)
            if result is None:
                before.append(state)
        self.records, self.seq = now_records, now_seq
        self.settle(side, h, box["got"], t0, t1, True, f"{side.kind} poll woken by a push", before)

    def op_ack(self):
        side = self.pick_side()
        h = self.some_handle(side)
        if h is None:
            return
        state = h.group.state
        r = self.rng.random()
        if state.entries and r < 0.8:
            ts = self.rng.choice(state.entries)[0]
        elif r < 0.9:
            ts = state.processed
        else:
            ts = self.rng.randint(-5, 400)
        if self.poll_closed(side, h):
            match = "journal queue is closed" if side.kind == "journal" else "queue consumer is closed"
            with pytest.raises(kelvaran.KvarQueueClosedError, match=match):
                h.obj.ack(ts)
            return
        err = state.ack(ts)
        if err is None:
            h.obj.ack(ts)
            self.note(f"{side.kind} ack")
        else:
            with pytest.raises(err, match=f"pending entry for timestamp {ts}"):
                h.obj.ack(ts)
            self.note(f"{side.kind} unknown ack")

    def op_fill(self):
        """Deliveries without acknowledgements up to the pending limit."""
        side = self.sides[self.rng.choice(["a", "b"])]
        h = self.handle(side)
        if h is None or side.queue is None:
            return
        missing = CAPACITY + 2 - len(h.group.state.entries)
        latest = self.latest(side.name)
        for i in range(missing):
            data = b"%d" % i
            ts = 1 if latest is None else latest + 1
            latest = ts
            want = self.expected_callbacks(side.name)
            assert side.queue.push(data) == ts
            self.produced(side.name, ts, data)
            self.check_callbacks(want, threading.get_ident())
        for _ in range(missing + 1):
            t0 = int(time.time())
            try:
                got = h.obj.poll(0)
            except kelvaran.KvarPendingFullError:
                got = kelvaran.KvarPendingFullError
            self.settle(side, h, got, t0, int(time.time()), False, "poll near the limit")
            if got is kelvaran.KvarPendingFullError or got is None:
                break

    # ---- checks ----

    def check(self):
        for side in self.sides.values():
            for g in side.groups.values():
                live = [h for h in g.handles if h.obj is not None]
                if side.kind == "dataset" and live:
                    h = live[0]
                    assert self.observed_state(side, h) == g.state.image(), f"inspect of {side.name}/{g.name}"
                    info = h.obj.inspect().info
                    assert (info.group_name, info.running_expired_seconds, info.max_retry_count) == (g.name,) + g.cfg
                if side.kind == "journal" and not side.closed:
                    path = os.path.join(side.root_dir(self.root), g.name)
                    assert read_state_file(path) == g.state.image(), f"journal state file {g.name}"
            if side.kind == "dataset":
                for name, image in side.files.items():
                    if image is UNKNOWN:
                        continue
                    path = os.path.join(side.root_dir(self.root), name)
                    assert read_state_file(path) == image, f"state file {side.name}/{name}"
                if side.queue is not None:
                    assert side.queue.get_consumer_group_names() == sorted(side.files)
        assert self.store.journal_latest_sequence() == (self.seq or None)


WEIGHTS = [
    ("push", 14), ("write", 6), ("open", 8), ("poll", 30), ("blocking_poll", 2), ("ack", 16),
    ("callback", 5), ("release", 3), ("close_group", 2), ("drop", 1), ("close_queue", 0.6),
    ("reopen_queue", 1), ("flush", 4), ("reopen", 1), ("fill", 0.15),
]


def run_seed(seed, root, ops=OPS):
    run = Run(seed, root)
    hook = sys.unraisablehook
    sys.unraisablehook = run.unraisable.append
    names = [n for n, _ in WEIGHTS]
    weights = [w for _, w in WEIGHTS]
    try:
        for step in range(ops):
            op = run.rng.choices(names, weights)[0]
            try:
                getattr(run, "op_" + op)()
                run.check()
            except AssertionError as e:
                raise AssertionError(f"seed {seed}, step {step}, {op}: {e}") from e
        try:
            run.op_reopen()
            run.check()
        except AssertionError as e:
            raise AssertionError(f"seed {seed}, final reopen: {e}") from e
    finally:
        sys.unraisablehook = hook
        run.forget_handles()
        run.store.close()
    if os.environ.get("KELVARAN_MODEL_STATS"):
        print(seed, sorted(run.stats.items()))


@pytest.mark.parametrize("seed", model_seeds())
def test_queues_match_the_model(tmp_path, seed):
    run_seed(seed, str(tmp_path))
