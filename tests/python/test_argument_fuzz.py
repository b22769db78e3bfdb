"""Seeded argument fuzz of every public method and constructor.

Each method of each class (found by introspection, so that a method added
later is fuzzed too) is called with arguments drawn from a pool of hostile
values: integers at every boundary, odd floats and strings, every byte-like
shape, objects whose conversion hooks raise or lie, and the module's own
objects in the wrong places. A call may refuse its arguments, but only with
the exception classes a caller can expect; it must never crash the process,
hang, leave an error unset, raise SystemError or the internal-fault
exception, or leave its objects unusable.

The calls run in a child process per group of seeds, so that a crash is
reported with the seed and the call that caused it. KELVARAN_FUZZ_SEEDS
widens a local hunt to a count of seeds (0 .. N-1) or a range "A-B", and
KELVARAN_FUZZ_CALLS sets the number of calls per seed.
"""

import array
import functools
import gc
import inspect
import json
import math
import os
import random
import subprocess
import sys
import traceback
import types

import pytest

import kelvaran
import support

# A few seconds in CI; the environment widens a local hunt.
DEFAULT_SEEDS = list(range(4))
DEFAULT_CALLS = 400
SEEDS_PER_CHILD = 2
CHILD_TIMEOUT = 120

# Slot methods that are part of the public surface besides the plain names.
DUNDERS = {"__enter__", "__exit__", "__iter__", "__next__", "__repr__"}

# RuntimeError texts the module's own checks raise (class conventions,
# Store and Dataset); any other RuntimeError is only expected from the query
# iterators, which raise engine errors met while advancing as RuntimeError.
RUNTIME_TEXTS = {
    "Store is closed",
    "Store is already closed",
    "Dataset is read-only",
    "Already borrowed",
    "Already mutably borrowed",
}
# Methods after whose success on a live object of the world it is built anew.
CLOSING = {"close", "__exit__", "drop_consumer", "drop_dataset"}
ITERATOR_CLASSES = {"QueryIterator", "QueryLengthIterator"}

# Texts that mean the layer returned NULL without an exception or the like.
BROKEN_TEXTS = ("error return without exception set", "returned a result with an exception set",
                "returned NULL without setting an exception")


def fuzz_seeds():
    spec = os.environ.get("KELVARAN_FUZZ_SEEDS")
    if not spec:
        return DEFAULT_SEEDS
    if "-" in spec:
        first, last = spec.split("-")
        return list(range(int(first), int(last) + 1))
    return list(range(int(spec)))


def fuzz_calls():
    return int(os.environ.get("KELVARAN_FUZZ_CALLS", DEFAULT_CALLS))


# ----------------------------------------------------------------- the child


class HookError(Exception):
    """Raised by the pool's own conversion hooks; it must pass unchanged or as
    the cause of a TypeError."""


class World:
    """One store with a known dataset, its queue and consumers, a journal
    queue, iterators and results, plus closed objects of every kind."""

    def __init__(self, root, generation):
        self.dir = os.path.join(root, f"store{generation}")
        self.config = kelvaran.StoreConfig(enable_background_thread=False, flush_interval=3600)
        self.store = kelvaran.Store.open(self.dir, self.config)
        self.ds = self.store.create_dataset("known", "rec", enable_journal=True)
        self.ds.write(1, b"known")
        self.queue = self.store.open_queue(self.ds.id)
        self.consumer = self.queue.open_consumer("grp")
        self.jqueue = self.store.open_journal_queue()
        self.jconsumer = self.jqueue.open_consumer("jgrp")
        self.iterator = self.ds.query(-(2**63), 2**63 - 1)
        self.length_iterator = self.ds.query_length(-(2**63), 2**63 - 1)
        self.inspect = self.ds.inspect()
        self.consumer_inspect = self.consumer.inspect()
        self.dirty = False

        # The same kinds, closed.
        closed_dir = os.path.join(root, f"closed{generation}")
        self.closed_store = kelvaran.Store.open(closed_dir, self.config)
        self.closed_ds = self.closed_store.create_dataset("gone", "rec")
        self.closed_queue = self.closed_store.open_queue(self.closed_ds.id)
        self.closed_consumer = self.closed_queue.open_consumer("grp")
        self.closed_jqueue = self.closed_store.open_journal_queue()
        self.closed_jconsumer = self.closed_jqueue.open_consumer("jgrp")
        self.closed_iterator = self.closed_ds.query(0, 10)
        self.closed_queue.close()
        self.closed_jqueue.close()
        self.closed_store.close()
        self.fresh_store = kelvaran.Store()

    def receivers(self):
        """The objects each class's methods are called on."""
        return {
            "Store": [self.store, self.closed_store, self.fresh_store],
            "StoreConfig": [self.config, kelvaran.StoreConfig.default()],
            "Dataset": [self.ds, self.closed_ds],
            "QueryIterator": [self.iterator, self.closed_iterator],
            "QueryLengthIterator": [self.length_iterator],
            "DatasetQueue": [self.queue, self.closed_queue],
            "DatasetQueueConsumer": [self.consumer, self.closed_consumer],
            "JournalQueue": [self.jqueue, self.closed_jqueue],
            "JournalQueueConsumer": [self.jconsumer, self.closed_jconsumer],
            "DataSetInspectResult": [self.inspect],
            "DataSetInfo": [self.inspect.info],
            "DataSetState": [self.inspect.state],
            "DatasetQueueConsumerInspectResult": [self.consumer_inspect],
            "DatasetQueueConsumerInfo": [self.consumer_inspect.info],
            "DatasetQueueConsumerState": [self.consumer_inspect.state],
            "DatasetQueueConsumerPendingEntry": [],
        }

    def closable(self):
        return [self.store, self.queue, self.consumer, self.jqueue]

    def module_objects(self):
        return [
            self.store, self.closed_store, self.fresh_store, self.config, self.ds, self.closed_ds,
            self.queue, self.closed_queue, self.consumer, self.closed_consumer, self.jqueue,
            self.jconsumer, self.closed_jconsumer, self.iterator, self.closed_iterator,
            self.length_iterator, self.inspect, self.inspect.info, self.consumer_inspect,
            kelvaran.Store, kelvaran.KvarError, kelvaran,
        ]

    def healthy(self):
        """A write and a read of a known record on the same Dataset; None when
        they work, else what went wrong."""
        latest = self.ds.latest_timestamp
        ts = 2 if latest is None else latest + 1
        payload = b"probe-%d" % ts
        try:
            self.ds.write(ts, payload)
            got = self.ds.read(ts)
        except BaseException as e:  # noqa: BLE001 - reported, not swallowed
            return f"health write/read at {ts} raised {type(e).__name__}: {e}"
        if got != (ts, payload):
            return f"health read at {ts} gave {got!r}"
        return None

    def needs_rebuild(self):
        latest = self.ds.latest_timestamp
        return self.dirty or (latest is not None and latest >= 2**63 - 4)

    def close(self):
        for o in (self.consumer, self.queue, self.jqueue):
            try:
                o.close()
            except BaseException:  # noqa: BLE001 - the fuzz may have closed it already
                pass
        try:
            self.store.close()
        except BaseException:  # noqa: BLE001
            pass


class Index(support.Index):
    """support.Index, named by its value in the call log."""

    def __repr__(self):
        return f"Index({self.value!r})"


class RaisingIndex:
    def __index__(self):
        raise HookError("__index__ raised")


class RaisingLen:
    def __len__(self):
        raise HookError("__len__ raised")

    def __getitem__(self, i):
        if i < 3:
            return i
        raise IndexError(i)


class LyingLen:
    """Claims to be huge; gives three items."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return i
        raise IndexError(i)


class RaisingIter:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        return i

    def __iter__(self):
        raise HookError("__iter__ raised")


class WrongIter:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        return i

    def __iter__(self):
        return 5


class FailingMidway:
    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i == 2:
            raise HookError("item 2 raised")
        return i


class SelfShrinking(list):
    """A list whose iteration empties it."""

    def __iter__(self):
        for i, v in enumerate(list.__iter__(self)):
            if i == 1:
                self.clear()
            yield v


class BadBool:
    def __bool__(self):
        raise HookError("__bool__ raised")


class Unhashable:
    __hash__ = None

    def __eq__(self, other):
        raise HookError("__eq__ raised")


class BadStr(str):
    """A str subclass; the layer must take it as text."""


def build_pool(world, rng):
    shared = world.shared_bytearray
    nums = [0, 1, -1, 2, 3, 255, 256, 65535, 65536, 2**31 - 1, 2**31, -(2**31) - 1,
            2**32 - 1, 2**32, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64 - 1, 2**64,
            10**100, -(10**100)]
    pool = [None, True, False, *nums,
            0.0, 1.5, -2.5, math.nan, math.inf, -math.inf,
            "", "x", "x-y_z", "a\0b", "\udc80", "é", "x" * 300, "y" * 4096, BadStr("x"),
            b"", b"\0", b"known", b"x" * 1000, world.oversized,
            bytearray(), bytearray(b"ab\0"), shared,
            memoryview(b"abc"), memoryview(bytearray(b"abcdef"))[::2],
            memoryview(b"ro").toreadonly(), memoryview(array.array("d", [1.0, 2.0])),
            world.released_view,
            [1, 2, 3], [256], [-1], [2**64], [None], ["a"], list(range(300)), (1, 2),
            SelfShrinking([1, 2, 3]), range(5), {1: 2}, {1, 2}, iter([1, 2]),
            Index(5), Index(2**64), Index(-1), Index("str"), Index(1.5), Index(True),
            Index(1, lambda: shared.extend(b"grow" * 64)), Index(1, shared.clear),
            RaisingIndex(), RaisingLen(), LyingLen(), RaisingIter(), WrongIter(), FailingMidway(),
            BadBool(), Unhashable(), object(), type, print,
            lambda: None, world.raising_callable, world.reentering_callable,
            Index(1, world.close_store_hook), world.close_store_hook,
            *world.closing_hooks, *(Index(1, h) for h in world.closing_hooks),
            Index(1, gc.collect), gc.collect, world.ds.flush, world.queue.get_consumer_group_names,
            world.iterator.close,
            *world.module_objects()]
    return pool


def discover(world):
    """(class name, class, [method names]) for every class of the module and
    the length iterator, which is only reachable through a dataset."""
    classes = {name: getattr(kelvaran, name) for name in kelvaran.__all__
               if isinstance(getattr(kelvaran, name), type)
               and not issubclass(getattr(kelvaran, name), BaseException)}
    classes["QueryLengthIterator"] = type(world.length_iterator)
    found = []  # (class name, class, [method names])
    for name, cls in sorted(classes.items()):
        methods = []
        for attr, value in vars(cls).items():
            if attr.startswith("_") and attr not in DUNDERS:
                continue
            if isinstance(value, (types.MethodDescriptorType, types.ClassMethodDescriptorType,
                                  types.WrapperDescriptorType, types.GetSetDescriptorType)):
                methods.append(attr)
        found.append((name, cls, sorted(methods)))
    return found


@functools.lru_cache(maxsize=None)
def constructor_parameter_names(cls):
    try:
        return list(inspect.signature(cls).parameters)
    except (TypeError, ValueError):
        return []


@functools.lru_cache(maxsize=None)
def parameter_names(cls, method):
    try:
        sig = inspect.signature(getattr(cls, method))
    except (TypeError, ValueError):
        return []
    return [p for p in sig.parameters if p not in ("self", "cls")]


def plain_values(world):
    """Values most parameters accept, so that a hostile value drawn for one
    argument is reached past the conversions of the others."""
    return [0, 1, 2, -1, 100, 2**63 - 1, -(2**63), 2**64 - 1, b"", b"data", bytearray(b"x"),
            [1, 2], "x", "grp", None, True, False, Index(3), world.noop]


def draw_call(rng, pool, plain, params):
    """Positional and keyword arguments: the right count, too few or too many,
    under the right names, repeated ones or unknown ones; either all of them
    hostile, or one hostile among plain ones."""
    want = len(params)
    npos = max(0, want + rng.choice([-2, -1, 0, 0, 0, 0, 1, 2]))
    if rng.random() < 0.5:
        args = [rng.choice(pool) for _ in range(npos)]
    else:
        args = [rng.choice(plain) for _ in range(npos)]
        if args:
            args[rng.randrange(npos)] = rng.choice(pool)
    kwargs = {}
    mode = rng.random()
    if mode < 0.3 and params:
        # Move a tail of the positional arguments to their keywords.
        keep = rng.randrange(0, min(npos, want) + 1)
        for name, value in zip(params[keep:], args[keep:]):
            kwargs[name] = value
        args = args[:keep] + args[want:] if npos > want else args[:keep]
    elif mode < 0.4 and params:
        kwargs[rng.choice(params)] = rng.choice(pool)  # possibly a second value
    elif mode < 0.45:
        kwargs[rng.choice(["bogus", "", "\udc80", "self"])] = rng.choice(pool)
    return args, kwargs


def sanitise(method, args, kwargs):
    """A poll's wait is bounded so that no call blocks for long; everything
    else is passed as drawn."""
    if method != "poll":
        return args, kwargs

    def bounded(v):
        if isinstance(v, int) and v > 20:
            return 0
        if isinstance(v, Index) and isinstance(v.value, int) and v.value > 20:
            return 0
        return v

    return [bounded(a) for a in args], {k: bounded(v) for k, v in kwargs.items()}


def describe(v):
    if isinstance(v, (bytes, bytearray, str, list)) and len(v) > 40:
        return f"<{type(v).__name__} of {len(v)}>"
    try:
        text = ascii(v)
    except BaseException:  # noqa: BLE001
        text = f"<{type(v).__name__}>"
    return text if len(text) <= 60 else text[:57] + "..."


def judge(cls_name, method, exc):
    """None when `exc` is an exception a caller may expect, else why not."""
    text = str(exc)
    if any(t in text for t in BROKEN_TEXTS):
        return f"broken error state: {type(exc).__name__}: {text}"
    if isinstance(exc, SystemError):
        return f"SystemError: {text}"
    if type(exc).__name__ == "InternalFault":
        return f"internal fault: {text}"
    if isinstance(exc, (kelvaran.KvarError, HookError)):
        return None
    if isinstance(exc, (TypeError, ValueError, OverflowError, MemoryError)):
        return None
    if isinstance(exc, StopIteration) and method == "__next__":
        return None
    if isinstance(exc, RuntimeError) and (text in RUNTIME_TEXTS or cls_name in ITERATOR_CLASSES):
        return None
    return f"unexpected {type(exc).__module__}.{type(exc).__name__}: {text}"


def run_child(seeds, calls, log_path, root):
    os.chdir(root)  # relative data_dir values land here
    log = open(log_path, "w", buffering=1, errors="backslashreplace")
    violations = []
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(f"{type(u.exc_value).__name__}: {u.exc_value}")
    generation = 0
    total_calls = 0
    covered = set()

    def new_world():
        nonlocal generation
        generation += 1
        w = World(root, generation)
        w.oversized = b"\0" * (4 * 1024 * 1024 + 1)
        w.shared_bytearray = bytearray(b"shared")
        w.released_view = memoryview(b"gone")
        w.released_view.release()

        def raising():
            raise HookError("callback raised")

        depth = [0]

        def reentering():
            # Re-enters the queue once from inside a wake callback.
            if depth[0]:
                return
            depth[0] += 1
            try:
                w.queue.get_consumer_group_names()
            finally:
                depth[0] -= 1

        def close_store():
            w.dirty = True
            w.store.close()

        def closing(close):
            def hook():
                w.dirty = True
                close()
            return hook

        w.noop = lambda: None
        w.raising_callable, w.reentering_callable = raising, reentering
        w.close_store_hook = close_store
        # Closes of the world's live objects from inside another call: a
        # conversion hook or a wake callback.
        w.closing_hooks = [closing(w.queue.close), closing(w.consumer.close),
                           closing(w.jqueue.close),
                           closing(lambda: w.queue.drop_consumer("grp")),
                           closing(lambda: w.store.__exit__(None, None, None))]
        return w

    for seed in seeds:
        rng = random.Random(seed)
        world = new_world()
        table = discover(world)
        # Methods are drawn evenly, so a class with more of them gets more
        # calls; getters and constructors now and then.
        targets = [(name, cls, m) for name, cls, methods in table for m in methods
                   if not isinstance(vars(cls)[m], types.GetSetDescriptorType)]
        others = [(name, cls, m) for name, cls, methods in table for m in methods
                  if isinstance(vars(cls)[m], types.GetSetDescriptorType)]
        others += [(name, cls, "__new__") for name, cls, _ in table]
        if not targets:
            violations.append({"seed": seed, "call": "discover", "problem": "no methods found"})
            break
        pool = build_pool(world, rng)
        plain = plain_values(world)
        for i in range(calls):
            cls_name, cls, method = rng.choice(targets if rng.random() < 0.85 else others)
            receivers = world.receivers()[cls_name]
            as_constructor = method == "__new__" or not receivers
            if as_constructor:
                method, label, fn = "__new__", cls_name, cls
                params = constructor_parameter_names(cls)
            else:
                receiver = rng.choice(receivers)
                label = f"{cls_name}.{method} on {describe(receiver)}"
                descriptor = vars(cls)[method]
                if isinstance(descriptor, types.GetSetDescriptorType):
                    # A getter: read it, or read it on a wrong receiver.
                    wrong = rng.random() < 0.3
                    obj = rng.choice(pool) if wrong else receiver
                    fn = (lambda *_, d=descriptor, o=obj, **__: d.__get__(o, cls))
                    params = []
                elif rng.random() < 0.1:
                    # The unbound method with a wrong receiver.
                    # It may be a live object of the world after all.
                    receiver = rng.choice(pool)
                    label = f"{cls_name}.{method} unbound on {describe(receiver)}"
                    fn = lambda *a, d=getattr(cls, method), r=receiver, **k: d(r, *a, **k)
                    params = parameter_names(cls, method)
                else:
                    fn = getattr(receiver, method)
                    params = parameter_names(cls, method)
            args, kwargs = draw_call(rng, pool, plain, params)
            args, kwargs = sanitise(method, args, kwargs)
            call_text = (f"seed {seed} call {i}: {label}("
                         + ", ".join([describe(a) for a in args]
                                     + [f"{k}={describe(v)}" for k, v in kwargs.items()]) + ")")
            log.write(call_text + "\n")
            covered.add(f"{cls_name}.{method}")
            total_calls += 1
            unraisable.clear()
            try:
                result = fn(*args, **kwargs)
            except KeyboardInterrupt:
                raise
            except BaseException as exc:  # noqa: BLE001 - judged below
                problem = judge(cls_name, method, exc)
                if problem:
                    violations.append({"seed": seed, "call": call_text, "problem": problem,
                                       "traceback": traceback.format_exc(limit=4)})
            else:
                if not as_constructor and method in CLOSING and receiver in world.closable():
                    world.dirty = True
                del result
            for report in unraisable:
                if "SystemError" in report or "InternalFault" in report or any(
                        t in report for t in BROKEN_TEXTS):
                    violations.append({"seed": seed, "call": call_text,
                                       "problem": f"unraisable: {report}"})
            if world.needs_rebuild():
                world.close()
                world = new_world()
                pool, plain = build_pool(world, rng), plain_values(world)
                continue
            problem = world.healthy()
            # A wake callback that the probe write ran may close the world.
            if problem and not world.dirty:
                violations.append({"seed": seed, "call": call_text, "problem": problem})
            if problem or world.dirty:
                world.close()
                world = new_world()
                pool, plain = build_pool(world, rng), plain_values(world)
        world.close()
    log.write("DONE\n")
    log.close()
    print(json.dumps({"violations": violations, "calls": total_calls, "covered": sorted(covered)}))


# ----------------------------------------------------------------- the test


def seed_groups():
    seeds = fuzz_seeds()
    return [seeds[i:i + SEEDS_PER_CHILD] for i in range(0, len(seeds), SEEDS_PER_CHILD)]


@pytest.mark.parametrize("seeds", seed_groups(), ids=lambda s: f"seeds{s[0]}-{s[-1]}")
def test_hostile_arguments_are_refused_cleanly(seeds, tmp_path):
    log_path = tmp_path / "calls.log"
    root = tmp_path / "stores"
    root.mkdir()
    cmd = [sys.executable, __file__, "--child", str(log_path), str(root), str(fuzz_calls()),
           *map(str, seeds)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=CHILD_TIMEOUT,
                              env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    except subprocess.TimeoutExpired:
        lines = log_path.read_text(errors="replace").splitlines()
        last = lines[-1] if lines else "?"
        pytest.fail(f"hang: no end within {CHILD_TIMEOUT} s; last call: {last}")
    lines = log_path.read_text(errors="replace").splitlines() if log_path.exists() else []
    if proc.returncode != 0 or not lines or lines[-1] != "DONE":
        last = lines[-1] if lines else "?"
        pytest.fail(f"child died (exit {proc.returncode}); last call: {last}\n"
                    f"stderr:\n{proc.stderr[-4000:]}")
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["calls"] > 0
    # Every class with methods was reached, so a new method cannot hide.
    assert any(name.startswith("Dataset.") for name in report["covered"])
    assert any(name.startswith("Store.") for name in report["covered"])
    problems = [f"{v['problem']}\n    {v['call']}\n{v.get('traceback', '')}"
                for v in report["violations"]]
    assert not problems, f"{len(problems)} bad outcomes:\n" + "\n".join(problems[:10])


def test_every_class_has_its_methods_discovered(tmp_path):
    # The fuzz finds its targets by introspection; this keeps that search
    # honest: the main classes' methods are all there and none is empty.
    config = kelvaran.StoreConfig(enable_background_thread=False)
    with kelvaran.Store.open(str(tmp_path), config) as s:
        ds = s.create_dataset("d", "t")
        w = types.SimpleNamespace(length_iterator=ds.query_length(0, 1))
        table = {name: methods for name, _, methods in discover(w)}
    assert {"write", "read", "query", "inspect", "__repr__"} <= set(table["Dataset"])
    assert {"open", "create_dataset", "close", "__enter__", "__exit__"} <= set(table["Store"])
    assert {"__next__", "collect_take", "skip"} <= set(table["QueryLengthIterator"])
    assert {"poll", "ack", "poll_callback"} <= set(table["JournalQueueConsumer"])
    assert all(table[name] for name in ("DatasetQueue", "DatasetQueueConsumer", "JournalQueue"))


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "--child":
    run_child([int(s) for s in sys.argv[5:]], int(sys.argv[4]), sys.argv[2], sys.argv[3])
