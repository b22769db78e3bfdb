"""QueryIterator and QueryLengthIterator over an engine dataset from the test hooks."""

import gc

import pytest

import _kelvaran_testhooks as hooks
import kelvaran
from support import Index

CLOSED = "invalid data: dataset sensor/raw is closed"


@pytest.fixture
def ds(tmp_path):
    d = hooks.create_dataset(str(tmp_path), "sensor", "raw")
    for ts in range(1, 6):
        d.write(ts, bytes([ts]) * ts)
    return d


RECORDS = [(ts, bytes([ts]) * ts) for ts in range(1, 6)]
LENGTHS = [(ts, ts) for ts in range(1, 6)]

# (make the iterator, the items of the range 1..5)
KINDS = [
    pytest.param(lambda d, a, b: d.query(a, b), RECORDS, id="QueryIterator"),
    pytest.param(lambda d, a, b: d.query_length(a, b), LENGTHS, id="QueryLengthIterator"),
]


def test_query_length_iterator_is_a_class_of_its_own_that_the_module_does_not_name(ds):
    it = ds.query_length(0, 1)
    cls = type(it)
    assert cls.__name__ == "QueryLengthIterator" and cls.__module__ == "builtins"
    assert not hasattr(kelvaran, "QueryLengthIterator")
    assert cls is not kelvaran.QueryIterator
    assert type(ds.query(0, 1)) is kelvaran.QueryIterator
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name,signature", [
    ("reverse", "($self)"), ("skip", "($self, count)"), ("collect_all", "($self)"),
    ("collect_take", "($self, count)"), ("close", "($self)"),
])
@pytest.mark.parametrize("make", [lambda d: kelvaran.QueryIterator, lambda d: type(d.query_length(0, 0))])
def test_methods_have_their_text_signature_and_nothing_else(ds, make, name, signature):
    method = getattr(make(ds), name)
    assert method.__text_signature__ == signature
    assert not method.__doc__


@pytest.mark.parametrize("make,items", KINDS)
def test_forward_and_backward_iteration(ds, make, items):
    it = make(ds, 0, 10)
    assert iter(it) is it
    assert list(it) == items
    assert list(make(ds, 0, 10).reverse()) == items[::-1]
    assert [x for x in make(ds, 2, 4)] == items[1:4]


def test_records_and_lengths_agree(ds):
    records = list(ds.query(-100, 100))
    lengths = list(ds.query_length(-100, 100))
    assert [t for t, _ in records] == [t for t, _ in lengths]
    assert [len(d) for _, d in records] == [n for _, n in lengths]


@pytest.mark.parametrize("make,items", KINDS)
def test_empty_range_stops_and_stays_stopped(ds, make, items):
    it = make(ds, 100, 200)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert it.collect_all() == []


@pytest.mark.parametrize("make,items", KINDS)
def test_the_end_of_the_range_closes_the_iterator(ds, make, items):
    it = make(ds, 4, 10)
    assert list(it) == items[3:]
    ds.write(6, b"late")
    assert list(it) == []  # the cursor is gone; a later write is not seen
    assert it.reverse() is it and it.collect_all() == []


@pytest.mark.parametrize("make,items", KINDS)
def test_closed_iterator_answers_without_error(ds, make, items):
    it = make(ds, 0, 10)
    assert it.close() is None
    assert it.close() is None
    assert it.reverse() is it
    assert it.skip(3) is it
    assert it.collect_take(5) == []
    assert it.collect_all() == []
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("make,items", KINDS)
def test_collect_take_returns_at_most_count_and_closes(ds, make, items):
    it = make(ds, 0, 10)
    assert it.collect_take(2) == items[:2]
    with pytest.raises(StopIteration):
        next(it)
    zero = make(ds, 0, 10)
    assert zero.collect_take(0) == []
    assert list(zero) == []
    assert make(ds, 0, 10).collect_take(100) == items


@pytest.mark.parametrize("make,items", KINDS)
def test_collect_after_partial_iteration_returns_the_rest(ds, make, items):
    it = make(ds, 0, 10)
    assert next(it) == items[0]
    assert it.collect_all() == items[1:]
    assert it.collect_all() == []


@pytest.mark.parametrize(
    "count,error,message",
    [
        pytest.param(-1, OverflowError, r"^(?!argument)", id="negative"),
        pytest.param(2**64, OverflowError, r"^(?!argument)", id="above u64"),
        pytest.param("2", TypeError, r"^argument 'count': ", id="str"),
        pytest.param(None, TypeError, r"^argument 'count': ", id="None"),
    ],
)
@pytest.mark.parametrize("method", ["collect_take", "skip"])
def test_bad_count_leaves_the_iterator_unchanged(ds, method, count, error, message):
    it = ds.query(0, 10)
    with pytest.raises(error, match=message):
        getattr(it, method)(count)
    assert list(it) == RECORDS


def test_collect_take_requires_count(ds):
    with pytest.raises(TypeError, match=r"QueryIterator\.collect_take\(\)"):
        ds.query(0, 10).collect_take()


@pytest.mark.parametrize(
    "steps,expected",
    [
        pytest.param(lambda it: it.reverse(), [5, 4, 3, 2, 1], id="reverse"),
        pytest.param(lambda it: it.skip(2), [3, 4, 5], id="skip"),
        pytest.param(lambda it: it.reverse().skip(1), [4, 3, 2, 1], id="reverse then skip"),
        pytest.param(lambda it: it.skip(1).skip(1).reverse(), [5, 4, 3], id="skips add up"),
        pytest.param(lambda it: it.skip(2**64 - 1), [], id="skip everything"),
        pytest.param(lambda it: it.reverse().reverse(), [1, 2, 3, 4, 5], id="reverse twice"),
    ],
)
def test_reverse_and_skip_chain_on_one_object(ds, steps, expected):
    it = ds.query(0, 10)
    assert steps(it) is it
    assert [t for t, _ in it] == expected


def test_reverse_midway_goes_on_from_the_other_end(ds):
    it = ds.query(0, 10)
    assert next(it)[0] == 1
    assert [t for t, _ in it.reverse()] == [5, 4, 3, 2]


def test_engine_error_while_iterating_is_a_runtime_error_and_keeps_it_open(ds):
    it = ds.query(0, 10)
    assert next(it)[0] == 1
    hooks.close_dataset(ds)
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            next(it)
        assert type(caught.value) is RuntimeError
        assert caught.value.args == (CLOSED,)
    # Still open: collecting meets the error too, and then the iterator is closed.
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        it.collect_all()
    assert list(it) == []


@pytest.mark.parametrize(
    "break_it, message",
    [
        (hooks.fault_in_iterator, "fault while the cursor is held"),
        (hooks.reenter_iterator, "query iterator lock re-entered"),
    ],
)
def test_a_fault_inside_the_cursor_lock_leaves_every_later_operation_faulting(
    ds, break_it, message
):
    it = ds.query(0, 10)
    assert next(it) == RECORDS[0]
    with pytest.raises(BaseException) as caught:
        break_it(it)
    assert type(caught.value).__name__ == "InternalFault"
    assert caught.value.args == (message,)
    for op in (next, lambda i: i.skip(1), lambda i: i.reverse(), lambda i: i.collect_all(),
               lambda i: i.collect_take(1), lambda i: i.close()):
        with pytest.raises(BaseException) as caught:
            op(it)
        assert type(caught.value).__name__ == "InternalFault"
        assert caught.value.args == ("query iterator lock poisoned",)
    # Another iterator over the same dataset is untouched.
    assert list(ds.query(0, 10)) == RECORDS


@pytest.mark.parametrize("collect", [lambda it: it.collect_all(), lambda it: it.collect_take(3)])
def test_engine_error_while_collecting_closes_the_iterator(ds, collect):
    it = ds.query_length(0, 10)
    hooks.close_dataset(ds)
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$") as caught:
        collect(it)
    assert not isinstance(caught.value, kelvaran.KvarError)
    assert it.collect_all() == []


def test_an_iterator_keeps_the_dataset_alive(tmp_path):
    ds = hooks.create_dataset(str(tmp_path), "sensor", "raw")
    ds.write(1, b"a")
    ds.write(2, b"b")
    it = ds.query(0, 10)
    del ds
    gc.collect()
    assert list(it) == [(1, b"a"), (2, b"b")]


def test_writes_between_steps_are_seen_ahead_of_the_cursor(ds):
    it = ds.query(0, 10)
    assert next(it)[0] == 1
    ds.write(7, b"new")
    assert [t for t, _ in it] == [2, 3, 4, 5, 7]


def test_the_iterator_can_be_used_while_its_count_converts(ds):
    # The count is converted before the cursor is locked: stepping the same
    # iterator from __index__ works instead of deadlocking.
    it = ds.query(0, 10)
    seen = []
    assert it.skip(Index(1, lambda: seen.append(next(it)))) is it
    assert seen == [RECORDS[0]]
    assert [t for t, _ in it] == [3, 4, 5]
    other = ds.query(0, 10)
    assert other.collect_take(Index(2, lambda: other.close())) == []


def test_iterators_take_no_attributes(ds):
    it = ds.query(0, 1)
    with pytest.raises(AttributeError):
        it.x = 1


def _multi_block(tmp_path):
    # Small segments seal many blocks; the last records stay in the open raw
    # block. Lengths vary so that a value handed out with the wrong data
    # shows.
    d = hooks.create_dataset(
        str(tmp_path), "sensor", "blocks", data_segment_size=16384, initial_data_segment_size=4096
    )
    model = {}
    for ts in range(1, 401):
        model[ts] = bytes([ts % 251]) * (ts % 37 + 1)
        d.write(ts, model[ts])
        if ts % 150 == 0:
            d.flush()
    return d, model


@pytest.mark.parametrize("make, value", [
    pytest.param(lambda d: d.query(0, 1000), lambda data: data, id="QueryIterator"),
    pytest.param(lambda d: d.query_length(0, 1000), len, id="QueryLengthIterator"),
])
@pytest.mark.parametrize("backward", [False, True], ids=["forward", "backward"])
def test_items_kept_by_the_caller_stay_as_handed_out_while_the_scan_goes_on(
    tmp_path, make, value, backward
):
    # Items the caller lets go and items it keeps are mixed; records are
    # rewritten ahead of the cursor between steps, and a kept item must still
    # hold what it was handed out with.
    d, model = _multi_block(tmp_path)
    it = make(d)
    if backward:
        it.reverse()
    order = sorted(model, reverse=backward)
    kept, seen = [], []
    step = 0
    for item in it:
        ts, got = item
        seen.append(ts)
        assert got == value(model[ts]), ts
        if step % 3 == 0:
            kept.append((item, (ts, value(model[ts]))))
        if step % 7 == 0:
            ahead = order[min(step + 5, len(order) - 1)]
            model[ahead] = b"rewritten %d" % step
            d.write(ahead, model[ahead])
        del item
        step += 1
    assert seen == order
    assert all(item == expected for item, expected in kept)
    assert len({id(item) for item, _ in kept}) == len(kept)
