"""Query iterators whose cursor serves runs of items ahead, with the caller
changing the dataset between steps.

Every answer is checked against the walk that one engine step per item gives
(test_dataset_model.ModelCursor over the records as they are at each step),
whatever is written, corrected, appended, deleted or closed while items are
held ahead; items_served_ahead shows that the runs are in use.
"""

import random

import pytest

import _kelvaran_testhooks as hooks
from support import model_seeds
from test_dataset_model import ModelCursor

CLOSED = "invalid data: dataset sensor/raw is closed"


class Records:
    """What the dataset holds, as ModelCursor reads it."""

    def __init__(self):
        self.records = {}

    def clamp(self, a):
        return a


def _dataset(tmp_path, count=700, continuous=True):
    # Small segments seal many blocks and roll over; the last records stay
    # in the open block, where corrections and appends land in place. A
    # continuous index has fillers between the records, where new ones can
    # be written.
    d = hooks.create_dataset(
        str(tmp_path), "sensor", "raw", data_segment_size=32768, initial_data_segment_size=4096,
        index_continuous=continuous
    )
    m = Records()
    for ts in range(10, 10 + 3 * count, 3):
        data = bytes([ts % 251]) * (ts % 41 + 1)
        d.write(ts, data)
        m.records[ts] = data
        if ts % 600 == 1:
            d.flush()
    return d, m


def _sync(d, m, ts):
    """Takes the record at `ts` from the dataset after a change there."""
    got = d.read(ts)
    if got is None:
        m.records.pop(ts, None)
    else:
        m.records[ts] = got[1]


def _shape(lengths, item):
    if item is None or not lengths:
        return item
    return (item[0], len(item[1]))


def _check_steps(it, mc, lengths, count):
    for _ in range(count):
        want = _shape(lengths, mc.next())
        got = next(it, None)
        assert got == want
        if want is None:
            return False
    return True


def _change(rng, d, m, near):
    """One change of the records around `near` (or of the latest), or one
    upkeep step that changes nothing a read returns."""
    latest = max(m.records) if m.records else 10
    kind = rng.choice(["write ahead", "write behind", "rewrite", "correct latest",
                       "append latest", "new latest", "delete", "close idle", "flush"])
    if kind == "close idle":
        hooks.close_idle(d)
        return kind
    if kind == "flush":
        d.flush()
        return kind
    if kind == "new latest":
        ts = latest + rng.randint(1, 4)
    elif kind in ("correct latest", "append latest"):
        ts = latest
    elif kind == "write ahead":
        ts = near + rng.choice([1, 2, 4, 30, -1, -2, -30])
    elif kind == "write behind":
        ts = near - rng.randint(1, 50)
    else:
        ts = rng.choice(sorted(m.records)) if m.records else near
    data = rng.randbytes(rng.randint(0, 60))
    try:
        if kind == "delete":
            d.delete(ts)
        elif kind == "append latest":
            d.append(ts, data)
        else:
            d.write(ts, data)
    except Exception:  # a refused change leaves the record as the dataset says
        pass
    _sync(d, m, ts)
    return kind


@pytest.mark.parametrize("seed", model_seeds())
@pytest.mark.parametrize("continuous", [True, False], ids=["continuous", "sparse"])
@pytest.mark.parametrize("lengths", [False, True], ids=["query", "query_length"])
def test_a_walk_with_changes_between_runs_of_steps_matches_one_step_per_item(
    tmp_path, seed, continuous, lengths
):
    rng = random.Random(seed * 4 + continuous * 2 + lengths)
    d, m = _dataset(tmp_path, continuous=continuous)
    kinds = set()
    served_ahead = 0
    for walk in range(6):
        a = rng.choice([0, 200, 900])
        b = rng.choice([10**6, 1500, 2000])
        it = d.query_length(a, b) if lengths else d.query(a, b)
        mc = ModelCursor(m, a, b)
        if walk % 2:
            assert it.reverse() is it
            mc.reverse()
        going = True
        while going:
            going = _check_steps(it, mc, lengths, rng.choice([1, 2, 5, 40, 300]))
            if not lengths:
                served_ahead = max(served_ahead, hooks.items_served_ahead(it))
            if not going:
                break
            r = rng.random()
            near = mc.end if mc.reversed else mc.start
            if r < 0.6:
                kinds.add(_change(rng, d, m, near))
            elif r < 0.7:
                n = rng.choice([0, 1, 3, 50])
                assert it.skip(n) is it
                mc.skip(n)
            elif r < 0.8:
                assert it.reverse() is it
                mc.reverse()
            elif r < 0.85:
                n = rng.randint(0, 30)
                assert it.collect_take(n) == [_shape(lengths, x) for x in mc.take(n)]
                going = False
            elif r < 0.88:
                assert it.collect_all() == [_shape(lengths, x) for x in mc.take()]
                going = False
        assert next(it, None) is None
    assert len(kinds) > 5
    if not lengths:
        assert served_ahead > 100


def _held_ahead(d):
    """A QueryIterator over all of `d` that has handed out one item and holds
    items served ahead of it."""
    it = d.query(0, 10**6)
    first = [next(it) for _ in range(40)]
    assert hooks.items_served_ahead(it) > 0
    return it, first


# (what changes while items are held ahead, the timestamps it touches)
CHANGES = [
    pytest.param(lambda d, t: d.write(t + 1, b"inserted"), 1, id="a new record between two held"),
    pytest.param(lambda d, t: d.write(t + 3, b"rewritten"), 3, id="a rewrite of a held record"),
    pytest.param(lambda d, t: d.delete(t + 3), 3, id="a delete of a held record"),
    pytest.param(lambda d, t: d.write(t - 3, b"behind"), -3, id="a rewrite behind the cursor"),
]


@pytest.mark.parametrize("change, offset", CHANGES)
def test_a_change_to_held_items_is_seen_as_a_step_would_see_it(tmp_path, change, offset):
    d, m = _dataset(tmp_path, count=200)
    it, first = _held_ahead(d)
    last = first[-1][0]
    change(d, last)
    _sync(d, m, last + offset)
    assert list(it) == [(t, m.records[t]) for t in sorted(m.records) if t > last]


@pytest.mark.parametrize("change", [
    pytest.param(lambda d, ts: d.write(ts, b"corrected"), id="correction"),
    pytest.param(lambda d, ts: d.append(ts, b"+appended"), id="append"),
])
def test_a_correction_or_append_of_the_latest_held_record_is_seen(tmp_path, change):
    # The whole range sits in the open block, so the change lands in place.
    d = hooks.create_dataset(str(tmp_path), "sensor", "raw")
    for ts in range(1, 101):
        d.write(ts, b"r%d" % ts)
    it = d.query(0, 1000)
    assert [next(it)[0] for _ in range(10)] == list(range(1, 11))
    assert hooks.items_served_ahead(it) > 0
    change(d, 100)
    rest = list(it)
    assert [t for t, _ in rest] == list(range(11, 101))
    assert rest[-1] == d.read(100)
    assert rest[-1][1] != b"r100"


def test_closing_the_dataset_while_items_are_held_fails_the_next_step(tmp_path):
    d, _ = _dataset(tmp_path, count=200)
    it, _ = _held_ahead(d)
    hooks.close_dataset(d)
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            next(it)
        assert caught.value.args == (CLOSED,)
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        it.collect_take(3)
    assert list(it) == []


@pytest.mark.parametrize("use, rest", [
    pytest.param(lambda it: it.collect_all(), lambda after: after, id="collect_all"),
    pytest.param(lambda it: it.collect_take(5), lambda after: after[:5], id="collect_take"),
    pytest.param(lambda it: list(it.skip(2)), lambda after: after[2:], id="skip"),
    pytest.param(lambda it: list(it.reverse()), lambda after: after[::-1], id="reverse"),
])
def test_operations_on_a_cursor_with_held_items_go_on_from_the_last_handed_out(
    tmp_path, use, rest
):
    d, m = _dataset(tmp_path, count=200)
    it, first = _held_ahead(d)
    after = [(t, m.records[t]) for t in sorted(m.records) if t > first[-1][0]]
    assert use(it) == rest(after)


def test_closing_the_iterator_lets_the_held_items_go(tmp_path):
    d, _ = _dataset(tmp_path, count=200)
    it, _ = _held_ahead(d)
    it.close()
    assert hooks.items_served_ahead(it) == 0
    assert list(it) == []


@pytest.mark.parametrize("make", [
    pytest.param(lambda p, d: hooks.open_dataset(p, "sensor", "raw", read_only=True),
                 id="read-only"),
    pytest.param(None, id="retention window"),
])
def test_no_items_are_held_where_the_change_count_cannot_vouch_for_them(tmp_path, make):
    # A read-only dataset's writer is another process; under a retention
    # window the threshold moves with the clock.
    if make is None:
        d = hooks.create_dataset(str(tmp_path), "sensor", "raw", timestamp_units_per_second=1,
                                 retention_window=10**9)
        base = 1_700_000_000
    else:
        d = hooks.create_dataset(str(tmp_path), "sensor", "raw")
        base = 1
    for ts in range(base, base + 300):
        d.write(ts, b"x%d" % ts)
    d.flush()
    reader = d if make is None else make(str(tmp_path), d)
    it = reader.query(0, 2**62)
    got = [next(it) for _ in range(100)]
    assert got == [(t, b"x%d" % t) for t in range(base, base + 100)]
    assert hooks.items_served_ahead(it) == 0
    assert len(list(it)) == 200
