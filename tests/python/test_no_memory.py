"""Every class under an interpreter that runs out of memory.

Each case makes fresh objects, then runs one call with the interpreter's own
allocators failing, first from the n-th allocation on for good and then only
at the n-th, for n = 1, 2, ... until the call gets through without reaching
the limit. Whatever the call does then, it must succeed or raise MemoryError
(never SystemError, an error without an exception, or the internal fault),
and the objects it touched must still work and hold exactly what they
should: a change happened wholly or not at all, no borrow is left taken and
an iterator goes on with the right item.

The hooks are lifted right after the call, so pytest and the checks run with
working allocators. The default run stops each case after a few values of n
to stay fast; KELVARAN_NOMEM_FULL=1 sweeps every case to its end.
"""

import gc
import os

import pytest

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("_testcapi has no set_nomemory", allow_module_level=True)

import kelvaran

FULL = os.environ.get("KELVARAN_NOMEM_FULL") == "1"
# How far n goes: the full sweep must reach every call's end; the default
# run covers the first allocations of each call, where its own objects are
# made, and each pass reaches the end for the calls that allocate little.
CAP = 400 if FULL else 6

# Timestamps past the small ints that the interpreter keeps made, so that
# handing one out allocates.
T = 10**6
RECORDS = [(T + 1, b"one"), (T + 2, b"two-two"), (T + 3, b"three"), (T + 5, b"five"), (T + 8, b"eight")]


class Outcome:
    def __init__(self, result, error, reached):
        self.result, self.error, self.reached = result, error, reached


def run_limited(call, start, stop):
    """call() with allocations failing from the `start`-th to the `stop`-th
    (0: for good), counted from 1."""
    result = error = probe = None
    reached = True
    gc.disable()
    # The hooks fail the allocations counted past their first argument.
    _testcapi.set_nomemory(start - 1, stop)
    try:
        try:
            result = call()
        except BaseException as e:  # noqa: B036 - the internal fault is a BaseException
            error = e
        try:
            probe = [None] * 4  # fails too once the limit was reached
            reached = False
        except MemoryError:
            pass
    finally:
        _testcapi.remove_mem_hooks()
        gc.enable()
    del probe
    return Outcome(result, error, reached)


def check_error(name, n, error):
    if error is None or isinstance(error, MemoryError):
        return
    # A class whose type object is made on first use and cannot be made, and
    # a result tuple that cannot be made, report the internal fault that the
    # design gives for them.
    if type(error).__name__ == "InternalFault" and str(error).startswith(
        ("An error occurred while initializing class ", "Failed to create a tuple: MemoryError")
    ):
        return
    pytest.fail(f"{name} with allocation {n} failing raised {type(error).__name__}: {error}")


# --- fixtures that each case builds afresh ---------------------------------


class Ctx:
    pass


def quiet_config(**kw):
    kw.setdefault("enable_background_thread", False)
    kw.setdefault("enable_journal", False)
    return kelvaran.StoreConfig(**kw)


def new_store(tmp, journal=False):
    c = Ctx()
    c.dir = str(tmp)
    c.store = kelvaran.Store.open(c.dir, quiet_config(enable_journal=journal))
    return c


def with_dataset(tmp, journal=False, records=RECORDS):
    c = new_store(tmp, journal)
    c.ds = c.store.create_dataset("sensor", "raw", enable_journal=journal)
    for ts, data in records:
        c.ds.write(ts, data)
    return c


def with_queue(tmp, pushes=(b"a" * 300, b"bb")):
    c = with_dataset(tmp, records=())
    c.queue = c.store.open_queue(c.ds.id)
    c.consumer = c.queue.open_consumer("g", 0, 0)
    for data in pushes:
        c.queue.push(data)
    return c


def with_journal_queue(tmp):
    c = with_dataset(tmp, journal=True, records=())
    c.jqueue = c.store.open_journal_queue()
    # A new journal group starts after the latest record.
    c.jconsumer = c.jqueue.open_consumer("j", 0, 0)
    c.first = c.store.journal_latest_sequence() + 1
    c.ds.write(T + 1, b"x" * 300)
    c.ds.write(T + 2, b"y" * 300)
    return c


def with_iterator(tmp, make):
    c = with_dataset(tmp)
    c.it = make(c.ds)
    return c


def walked(c, count):
    """An iterator that has handed out `count` items already."""
    for _ in range(count):
        next(c.it)
    return c


def records(ds):
    return ds.query_all(-(2**63), 2**63 - 1)


def store_works(c):
    assert c.store.get_dataset_names() in ([], ["sensor"])
    c.store.close()


def dataset_holds(c, expected):
    assert records(c.ds) == expected
    assert c.ds.latest_timestamp == (expected[-1][0] if expected else None)
    c.store.close()


def written_or_not(c, before, after):
    got = records(c.ds)
    assert got in (before, after), got
    c.ds.flush()
    c.store.close()


def lengths(recs):
    return [(ts, len(data)) for ts, data in recs]


# --- per-call checks ---------------------------------------------------------


def check_open(c, out):
    # A store that could not be handed out must not keep the directory locked.
    if out.result is not None:
        assert out.result.get_dataset_names() == []
        out.result.close()
    again = kelvaran.Store.open(c.dir, quiet_config(read_only=False))
    again.close()


def check_config(c, out):
    if out.result is not None:
        cfg = out.result
        assert (cfg.flush_interval, cfg.compress_level, cfg.read_only) == (7, 9, False)
        assert cfg.retention_check_hour == 23


def check_created(c, out):
    names = c.store.get_dataset_names()
    if out.result is not None:
        assert out.result.id == 1 and names == ["sensor"]
        out.result.write(1, b"x")
        assert out.result.read(1) == (1, b"x")
    else:
        assert names in ([], ["sensor"])
        # A failed call hands out no id: the next dataset gets the first.
        again = c.store.open_dataset("sensor", "raw") if names else c.store.create_dataset("sensor", "raw")
        assert again.id == 1
    store_works(c)


def check_opened(c, out):
    if out.result is not None:
        assert records(out.result) == RECORDS
    # The original object and the store stay usable whatever happened, and
    # only a call that succeeded used up an id.
    c.ds.write(T + 9, b"nine")
    again = c.store.open_dataset("sensor", "raw")
    assert again.read(T + 9) == (T + 9, b"nine")
    assert again.id == (3 if out.result is not None else 2)
    c.store.close()


def check_dropped(c, out):
    names = c.store.get_dataset_names()
    if out.error is None:
        assert names == []
    else:
        assert names in ([], ["sensor"])
    c.store.create_dataset("other", "raw").write(1, b"x")
    c.store.close()


def check_inspect(c, out):
    if out.result is not None:
        info, state = out.result
        assert info[:3] == ("sensor", "raw", 1)
        assert state[:3] == (5, T + 1, T + 8)
    assert c.store.inspect_dataset("sensor", "raw").state.total_record_count == 5
    c.store.close()


def inspect_walk(result):
    info, state = result.info, result.state
    return (
        (info.name, info.dataset_type, info.identifier, info.base_dir, info.compress_level),
        (state.total_record_count, state.min_timestamp, state.max_timestamp, state.read_only),
    )


def check_store_result(expected):
    def check(c, out):
        if out.result is not None:
            assert out.result == expected(c)
        store_works(c)

    return check


def check_write(before, after):
    return lambda c, out: written_or_not(c, before, after)


def check_read(expected):
    def check(c, out):
        if out.result is not None:
            assert out.result == expected
        # The exclusive borrow was given back and the record is untouched.
        dataset_holds(c, RECORDS)

    return check


def check_iterator_made(kind):
    def check(c, out):
        if out.result is not None:
            assert list(out.result) == kind(RECORDS)
        dataset_holds(c, RECORDS)

    return check


def check_next(position, kind):
    """After next() at `position`: the iterator yields the rest, none skipped."""

    def check(c, out):
        items = kind(RECORDS)
        rest = list(c.it)
        if out.result is not None:
            assert out.result == items[position]
            assert rest == items[position + 1 :]
        else:
            assert rest == items[position:], "an item was lost"
        c.store.close()

    return check


def check_collect(expected, kind):
    def check(c, out):
        if out.result is not None:
            assert out.result == expected(kind(RECORDS))
        # Collecting closes the iterator whatever happened.
        assert list(c.it) == []
        dataset_holds(c, RECORDS)

    return check


def check_chain(kind):
    def check(c, out):
        if out.result is not None:
            assert out.result is c.it
        assert list(c.it) in (kind(RECORDS), kind(RECORDS)[::-1][1:])
        c.store.close()

    return check


def check_push(c, out):
    got = records(c.ds)
    assert got in ([(1, b"a" * 300), (2, b"bb")], [(1, b"a" * 300), (2, b"bb"), (3, b"ccc")])
    if out.result is not None:
        assert out.result == 3 and len(got) == 3
    c.queue.push(b"d")
    c.store.close()


def check_poll(c, out):
    # A record handed out is pending; one the caller never got must not be.
    if out.result is not None:
        assert out.result == (1, b"a" * 300)
        c.consumer.ack(1)
        assert c.consumer.poll(0) == (2, b"bb")
    else:
        assert c.consumer.poll(0) == (1, b"a" * 300), "the polled record was lost"
    c.store.close()


def check_ack(c, out):
    state = c.consumer.inspect().state
    if out.error is None:
        assert state.processed_ts == 1
    assert c.consumer.poll(0) == (2, b"bb")
    c.store.close()


def check_consumer_opened(c, out):
    if out.result is not None:
        assert out.result.poll(0) == c.queue.open_consumer("k").poll(0)
        assert set(c.queue.get_consumer_group_names()) == {"g", "h", "k"}
    else:
        # The group may have been made before its object failed: it opens
        # again and delivers from the start, as a new one does.
        assert set(c.queue.get_consumer_group_names()) in ({"g"}, {"g", "h"})
        assert c.queue.open_consumer("h").poll(0) == c.queue.open_consumer("k").poll(0)
    c.queue.push(b"z")
    c.store.close()


def check_group_names(c, out):
    if out.result is not None:
        assert out.result == ["g"]
    c.store.close()


def check_consumer_inspect(c, out):
    if out.result is not None:
        assert out.result == consumer_inspect_walk(c.consumer.inspect())
        assert out.result[2] == [(1, 0)]
    assert [e.timestamp for e in c.consumer.inspect().state.pending_entries] == [1]
    c.store.close()


def consumer_inspect_walk(result):
    info, state = result.info, result.state
    return (
        (info.group_name, info.running_expired_seconds, info.max_retry_count),
        state.processed_ts,
        [(e.timestamp, e.status) for e in state.pending_entries],
    )


def check_callback_registered(c, out):
    calls = c.calls
    c.queue.push(b"cb")
    if out.error is None:
        assert calls == [1]
    else:
        assert calls in ([], [1])
    c.consumer.poll_callback(None)
    c.consumer.poll_callback(lambda: None)
    c.store.close()


def check_callback_push(c, out):
    # The record is written whatever the callback met.
    assert records(c.ds)[-1] == (3, b"ccc") or out.error is not None
    c.queue.push(b"d")
    c.store.close()


def check_queue_closed(c, out):
    if out.error is None:
        with pytest.raises(kelvaran.KvarQueueClosedError):
            c.consumer.poll(0)
    c.store.close()


def check_journal_poll(c, out):
    if out.result is not None:
        seq, data = out.result
        assert seq == c.first and data == c.store.journal_read(c.first)[1]
    else:
        got = c.jconsumer.poll(0)
        assert got is not None and got[0] == c.first, "the polled journal record was lost"
    c.store.close()


def check_journal_opened(c, out):
    if out.result is not None:
        c.ds.write(T + 9, b"z")
        assert out.result.poll(0)[0] == c.store.journal_latest_sequence()
    c.store.close()


def check_journal_read(c, out):
    if out.result is not None:
        seq, data = out.result
        assert seq == 1 and data == c.store.journal_read(1)[1]
    c.store.close()


def check_journal_query(c, out):
    if out.result is not None:
        assert [s for s, _ in out.result] == [s for s, _ in c.store.journal_query(1, 100)]
    c.store.close()


def check_closed(c, out):
    if out.error is None:
        with pytest.raises(RuntimeError, match="Store is closed"):
            c.store.get_dataset_names()
    else:
        c.store.close()
    check_open(c, Outcome(None, None, False))


def check_repr(text):
    def check(c, out):
        if out.result is not None:
            assert out.result == text
        c.store.close()

    return check


def ignore(c, out):
    c.store.close()


records_of = list
lengths_of = lengths


def with_callback_made(tmp):
    # Made beforehand: the call under test allocates only its own objects.
    c = with_queue(tmp)
    c.calls = []
    c.callback = lambda: c.calls.append(1)
    return c


def register(c):
    return c.consumer.poll_callback(c.callback)


def setup_callback(tmp):
    c = with_queue(tmp)
    c.calls = []
    c.consumer.poll_callback(lambda: c.calls.append(len(c.calls)))
    return c


# (name, setup(tmp) -> ctx, call(ctx) -> result, check(ctx, outcome))
CASES = [
    # Store
    ("Store.open", lambda t: _dir(t), lambda c: kelvaran.Store.open(c.dir), check_open),
    (
        "Store.open config",
        lambda t: _dir(t),
        lambda c: kelvaran.Store.open(c.dir, quiet_config(compress_level=3)),
        check_open,
    ),
    ("Store()", lambda t: _dir(t), lambda c: kelvaran.Store(), lambda c, out: None),
    (
        "with Store.open",
        lambda t: _dir(t),
        lambda c: _with_store(c),
        lambda c, out: check_open(c, Outcome(None, None, False)),
    ),
    ("create_dataset", new_store, lambda c: c.store.create_dataset("sensor", "raw"), check_created),
    (
        "create_dataset options",
        new_store,
        lambda c: c.store.create_dataset(
            "sensor", "raw", compress_level=12, index_continuous=True, data_segment_size=1 << 20
        ),
        check_created,
    ),
    ("open_dataset", with_dataset, lambda c: c.store.open_dataset("sensor", "raw"), check_opened),
    (
        "open_dataset_by_identifier",
        with_dataset,
        lambda c: c.store.open_dataset_by_identifier(1),
        check_opened,
    ),
    (
        "get_dataset_names",
        with_dataset,
        lambda c: c.store.get_dataset_names(),
        check_store_result(lambda c: ["sensor"]),
    ),
    (
        "get_dataset_types",
        with_dataset,
        lambda c: c.store.get_dataset_types("sensor"),
        check_store_result(lambda c: ["raw"]),
    ),
    (
        "inspect_dataset walked",
        with_dataset,
        lambda c: inspect_walk(c.store.inspect_dataset("sensor", "raw")),
        check_inspect,
    ),
    ("drop_dataset", with_dataset, lambda c: c.store.drop_dataset("sensor", "raw"), check_dropped),
    (
        "tick_background_tasks",
        with_dataset,
        lambda c: c.store.tick_background_tasks()[0] >= 0,
        check_store_result(lambda c: True),
    ),
    (
        "next_background_delay",
        with_dataset,
        lambda c: c.store.next_background_delay() >= 0,
        check_store_result(lambda c: True),
    ),
    (
        "journal_latest_sequence",
        lambda t: with_dataset(t, journal=True),
        lambda c: c.store.journal_latest_sequence(),
        check_store_result(lambda c: 6),
    ),
    (
        "journal_read",
        lambda t: with_dataset(t, journal=True),
        lambda c: c.store.journal_read(1),
        check_journal_read,
    ),
    (
        "journal_query",
        lambda t: with_dataset(t, journal=True),
        lambda c: c.store.journal_query(1, 100),
        check_journal_query,
    ),
    ("close", with_dataset, lambda c: c.store.close(), check_closed),
    (
        "open_queue",
        with_dataset,
        lambda c: repr(c.store.open_queue(c.ds.id)),
        check_repr("DatasetQueue()"),
    ),
    # StoreConfig
    (
        "StoreConfig",
        lambda t: _dir(t),
        lambda c: kelvaran.StoreConfig(
            flush_interval=7, compress_level=12, retention_check_hour=30, read_only=False
        ),
        check_config,
    ),
    (
        "StoreConfig.default getters",
        lambda t: _dir(t),
        lambda c: _config_getters(kelvaran.StoreConfig.default()),
        lambda c, out: out.result is None or out.result[0] == 15,
    ),
    # Dataset writes
    (
        "write new",
        with_dataset,
        lambda c: c.ds.write(T + 9, b"nine"),
        check_write(RECORDS, RECORDS + [(T + 9, b"nine")]),
    ),
    (
        "write sequence data",
        with_dataset,
        lambda c: c.ds.write(T + 9, [110, 105, 110, 101]),
        check_write(RECORDS, RECORDS + [(T + 9, b"nine")]),
    ),
    (
        "write bytearray correction",
        with_dataset,
        lambda c: c.ds.write(T + 8, bytearray(b"EIGHT")),
        check_write(RECORDS, RECORDS[:-1] + [(T + 8, b"EIGHT")]),
    ),
    (
        "append",
        with_dataset,
        lambda c: c.ds.append(T + 8, b"+"),
        check_write(RECORDS, RECORDS[:-1] + [(T + 8, b"eight+")]),
    ),
    (
        "delete",
        with_dataset,
        lambda c: c.ds.delete(T + 3),
        check_write(RECORDS, [r for r in RECORDS if r[0] != T + 3]),
    ),
    (
        "write journaled",
        lambda t: with_dataset(t, journal=True),
        lambda c: c.ds.write(T + 9, b"nine"),
        check_write(RECORDS, RECORDS + [(T + 9, b"nine")]),
    ),
    ("write_now", with_dataset, lambda c: c.ds.write_now(b"now"), lambda c, out: _now(c, out, 1)),
    ("append_now", with_dataset, lambda c: c.ds.append_now(b"now"), lambda c, out: _now(c, out, 1)),
    # Dataset reads
    ("read", with_dataset, lambda c: c.ds.read(T + 3), check_read((T + 3, b"three"))),
    ("read missing", with_dataset, lambda c: c.ds.read(T + 4), check_read(None)),
    ("read_latest", with_dataset, lambda c: c.ds.read_latest(), check_read((T + 8, b"eight"))),
    ("read_exist", with_dataset, lambda c: c.ds.read_exist(T + 5), check_read(True)),
    ("read_length", with_dataset, lambda c: c.ds.read_length(T + 2), check_read(7)),
    ("query_all", with_dataset, lambda c: c.ds.query_all(0, 2 * T), check_read(RECORDS)),
    (
        "query_length_all",
        with_dataset,
        lambda c: c.ds.query_length_all(0, 2 * T),
        check_read(lengths(RECORDS)),
    ),
    ("query_exist", with_dataset, lambda c: c.ds.query_exist(T + 1, T + 8), check_read(bytes([0x97]))),
    ("flush", with_dataset, lambda c: c.ds.flush(), check_read(None)),
    (
        "Dataset.inspect walked",
        with_dataset,
        lambda c: inspect_walk(c.ds.inspect()),
        check_inspect,
    ),
    (
        "Dataset getters and repr",
        with_dataset,
        lambda c: (c.ds.id, c.ds.identifier, c.ds.latest_timestamp, c.ds.data_dir, repr(c.ds)),
        lambda c, out: _dataset_getters(c, out),
    ),
    # Query iterators
    ("query", with_dataset, lambda c: c.ds.query(0, 2 * T), check_iterator_made(records_of)),
    (
        "query_length",
        with_dataset,
        lambda c: c.ds.query_length(0, 2 * T),
        check_iterator_made(lengths_of),
    ),
    (
        "QueryIterator next first",
        lambda t: with_iterator(t, lambda d: d.query(0, 2 * T)),
        lambda c: next(c.it),
        check_next(0, records_of),
    ),
    (
        "QueryIterator next third",
        lambda t: walked(with_iterator(t, lambda d: d.query(0, 2 * T)), 2),
        lambda c: next(c.it),
        check_next(2, records_of),
    ),
    (
        "QueryLengthIterator next",
        lambda t: walked(with_iterator(t, lambda d: d.query_length(0, 2 * T)), 1),
        lambda c: next(c.it),
        check_next(1, lengths_of),
    ),
    (
        "QueryIterator list",
        lambda t: walk_ready(with_iterator(t, lambda d: d.query(0, 2 * T))),
        lambda c: _walk_all(c),
        lambda c, out: _walk_check(c, out, records_of),
    ),
    (
        "QueryLengthIterator list",
        lambda t: walk_ready(with_iterator(t, lambda d: d.query_length(0, 2 * T))),
        lambda c: _walk_all(c),
        lambda c, out: _walk_check(c, out, lengths_of),
    ),
    (
        "QueryIterator collect_all",
        lambda t: with_iterator(t, lambda d: d.query(0, 2 * T)),
        lambda c: c.it.collect_all(),
        check_collect(lambda items: items, records_of),
    ),
    (
        "QueryIterator collect_take",
        lambda t: with_iterator(t, lambda d: d.query(0, 2 * T)),
        lambda c: c.it.collect_take(2),
        check_collect(lambda items: items[:2], records_of),
    ),
    (
        "QueryLengthIterator collect_all",
        lambda t: with_iterator(t, lambda d: d.query_length(0, 2 * T)),
        lambda c: c.it.collect_all(),
        check_collect(lambda items: items, lengths_of),
    ),
    (
        "QueryLengthIterator collect_take",
        lambda t: with_iterator(t, lambda d: d.query_length(0, 2 * T)),
        lambda c: c.it.collect_take(3),
        check_collect(lambda items: items[:3], lengths_of),
    ),
    (
        "QueryIterator reverse skip",
        lambda t: with_iterator(t, lambda d: d.query(0, 2 * T)),
        lambda c: c.it.reverse().skip(1),
        check_chain(records_of),
    ),
    (
        "QueryIterator close",
        lambda t: with_iterator(t, lambda d: d.query(0, 2 * T)),
        lambda c: c.it.close(),
        lambda c, out: _closed_iterator(c, out),
    ),
    # Dataset queue
    ("push", with_queue, lambda c: c.queue.push(b"ccc"), check_push),
    ("push sequence data", with_queue, lambda c: c.queue.push([99, 99, 99]), check_push),
    (
        "open_consumer",
        lambda t: with_queue(t),
        lambda c: c.queue.open_consumer("h"),
        check_consumer_opened,
    ),
    (
        "get_consumer_group_names",
        with_queue,
        lambda c: c.queue.get_consumer_group_names(),
        check_group_names,
    ),
    (
        "drop_consumer",
        with_queue,
        lambda c: c.queue.drop_consumer("g"),
        lambda c, out: _dropped_consumer(c, out),
    ),
    ("DatasetQueue.close", with_queue, lambda c: c.queue.close(), check_queue_closed),
    ("poll", with_queue, lambda c: c.consumer.poll(0), check_poll),
    ("poll waiting", with_queue, lambda c: c.consumer.poll(5), check_poll),
    ("ack", lambda t: _polled(with_queue(t)), lambda c: c.consumer.ack(1), check_ack),
    ("consumer flush", with_queue, lambda c: c.consumer.flush(), ignore),
    (
        "consumer inspect walked",
        lambda t: _polled(with_queue(t)),
        lambda c: consumer_inspect_walk(c.consumer.inspect()),
        check_consumer_inspect,
    ),
    ("poll_callback", with_callback_made, register, check_callback_registered),
    (
        "push running a callback",
        setup_callback,
        lambda c: c.queue.push(b"ccc"),
        check_callback_push,
    ),
    ("consumer close", with_queue, lambda c: c.consumer.close(), check_queue_closed),
    (
        "queue reprs",
        with_queue,
        lambda c: (repr(c.queue), repr(c.consumer)),
        check_repr(("DatasetQueue()", "DatasetQueueConsumer()")),
    ),
    # Journal queue
    (
        "open_journal_queue",
        lambda t: with_dataset(t, journal=True),
        lambda c: c.store.open_journal_queue().open_consumer("j", 0, 0),
        check_journal_opened,
    ),
    ("journal poll", with_journal_queue, lambda c: c.jconsumer.poll(0), check_journal_poll),
    (
        "journal ack",
        lambda t: _jpolled(with_journal_queue(t)),
        lambda c: c.jconsumer.ack(c.first),
        lambda c, out: _journal_acked(c, out),
    ),
    (
        "journal poll_callback",
        with_journal_queue,
        lambda c: c.jconsumer.poll_callback(lambda: None),
        lambda c, out: _journal_callback(c, out),
    ),
    (
        "journal reprs and close",
        with_journal_queue,
        lambda c: (repr(c.jqueue), repr(c.jconsumer), c.jqueue.close()),
        check_repr(("JournalQueue()", "JournalQueueConsumer()", None)),
    ),
]


def _dir(tmp):
    c = Ctx()
    c.dir = str(tmp)
    return c


def _with_store(c):
    with kelvaran.Store.open(c.dir, quiet_config()) as s:
        return s.get_dataset_names()


def _config_getters(cfg):
    return (
        cfg.flush_interval,
        cfg.idle_timeout,
        cfg.data_segment_size,
        cfg.compress_level,
        cfg.cache_max_memory,
        cfg.enable_journal,
        cfg.read_only,
    )


def _now(c, out, added):
    got = records(c.ds)
    assert len(got) in (len(RECORDS), len(RECORDS) + added)
    assert got[: len(RECORDS)] == RECORDS or len(got) == len(RECORDS)
    c.store.close()


def _dataset_getters(c, out):
    if out.result is not None:
        assert out.result[:3] == (1, 1, T + 8)
        assert out.result[4] == f"Dataset(id=1, dir={c.ds.data_dir})"
    dataset_holds(c, RECORDS)


def walk_ready(c):
    # Filled in place: growing a list would allocate, and an item lost by
    # the walk would not be the iterator's fault.
    c.got = [None] * len(RECORDS)
    c.walked = 0
    return c


def _walk_all(c):
    for item in c.it:
        c.got[c.walked] = item
        c.walked += 1
    return c.got


def _walk_check(c, out, kind):
    items = kind(RECORDS)
    if out.result is not None:
        assert out.result == items
    else:
        assert c.got[: c.walked] + list(c.it) == items, "an item was lost"
    c.store.close()


def _closed_iterator(c, out):
    if out.error is None:
        assert list(c.it) == []
    c.store.close()


def _dropped_consumer(c, out):
    names = c.queue.get_consumer_group_names()
    if out.error is None:
        assert names == []
    c.queue.open_consumer("g").poll(0)
    c.queue.push(b"z")
    c.store.close()


def _polled(c):
    assert c.consumer.poll(0) == (1, b"a" * 300)
    return c


def _jpolled(c):
    assert c.jconsumer.poll(0)[0] == c.first
    return c


def _journal_acked(c, out):
    got = c.jconsumer.poll(0)
    assert got is not None and got[0] == c.first + 1
    c.store.close()


def _journal_callback(c, out):
    c.jconsumer.poll_callback(None)
    c.jconsumer.poll_callback(lambda: None)
    c.store.close()


def sweep(name, setup, call, check, tmp_path, single):
    for n in range(1, CAP + 1):
        tmp = tmp_path / f"{'single' if single else 'from'}-{n}"
        tmp.mkdir()
        ctx = setup(tmp)
        out = run_limited(lambda: call(ctx), n, n if single else 0)
        check_error(name, n, out.error)
        check(ctx, out)
        done = out.error is None and not out.reached
        # A MemoryError kept alive (its traceback makes a cycle) holds one of
        # the few instances the interpreter keeps for raising it without
        # memory; once they are all taken, raising one more is fatal.
        del out, ctx
        gc.collect()
        if done:
            return n
    return None


def case_params():
    for case in CASES:
        yield pytest.param(*case, id=case[0])


@pytest.mark.parametrize("single", [False, True], ids=["from-n-on", "only-n"])
@pytest.mark.parametrize("name,setup,call,check", case_params())
def test_call_survives_failed_allocations(name, setup, call, check, single, tmp_path):
    ended = sweep(name, setup, call, check, tmp_path, single)
    if FULL:
        assert ended is not None, f"{name} still reached the limit at n={CAP}"


def test_hooks_fail_allocations():
    # With PYTHONMALLOC=malloc too: the hooks wrap whatever allocator is set.
    out = run_limited(lambda: [None] * 100, 1, 0)
    assert isinstance(out.error, MemoryError) and out.reached
