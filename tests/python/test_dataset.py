"""The Dataset class over an engine dataset made by the test hooks (no Store)."""

import enum
import inspect
import time

import pytest

import _kelvaran_testhooks as hooks
import kelvaran
from support import Index


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path)


@pytest.fixture
def ds(data_dir):
    return hooks.create_dataset(data_dir, "sensor", "raw")


def read_only_dataset(data_dir, records=()):
    writer = hooks.create_dataset(data_dir, "sensor", "raw")
    for ts, data in records:
        writer.write(ts, data)
    writer.flush()
    hooks.close_dataset(writer)
    return hooks.open_dataset(data_dir, "sensor", "raw", read_only=True)


SIGNATURES = {
    "write": "($self, timestamp, data)",
    "append": "($self, timestamp, data)",
    "write_now": "($self, data)",
    "append_now": "($self, data)",
    "delete": "($self, timestamp)",
    "read": "($self, timestamp)",
    "read_latest": "($self)",
    "read_exist": "($self, timestamp)",
    "read_length": "($self, timestamp)",
    "query": "($self, start_ts, end_ts)",
    "query_length": "($self, start_ts, end_ts)",
    "query_all": "($self, start_ts, end_ts)",
    "query_length_all": "($self, start_ts, end_ts)",
    "query_exist": "($self, start_ts, end_ts)",
    "flush": "($self)",
    "inspect": "($self)",
}

# The first line of each docstring, and the whole text where it is one line.
DOC_FIRST_LINES = {
    "write": "Write a record (timestamp, data).",
    "append": "Append bytes to a record.",
    "write_now": "Write a record using the current Unix timestamp (seconds).",
    "append_now": "Append data to a record using the current Unix timestamp (seconds).",
    "delete": "Delete the record at the given timestamp.",
    "read": "Read a single record by timestamp.",
    "read_latest": "Read the latest written timestamp's record without falling back.",
    "read_exist": "Check if index entry exists for a timestamp.",
    "read_length": "Read the logical data length for a timestamp.",
    "query": "Query records in [start_ts, end_ts], returns a lazy iterator.",
    "query_length": "Query data lengths in [start_ts, end_ts], returns a lazy iterator.",
    "query_all": "Query and collect all results into a list.",
    "query_length_all": "Query data lengths and collect all results into a list.",
    "query_exist": "Check existence of index entries in [start_ts, end_ts].",
    "flush": "Flush pending data to disk.",
    "inspect": "Inspect dataset configuration and runtime state.",
}
ONE_LINE_DOCS = {"append", "read_latest", "flush"}

GETTER_DOCS = {
    "data_dir": "Base directory of this dataset.",
    "id": "Internal dataset ID (used for queue operations).",
    "identifier": "Store-assigned numeric dataset identifier.",
    "latest_timestamp": "Latest successfully written timestamp (None if the dataset is empty).",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_method_text_signature_and_docstring(name):
    method = getattr(kelvaran.Dataset, name)
    assert method.__text_signature__ == SIGNATURES[name]
    assert method.__doc__.split("\n")[0] == DOC_FIRST_LINES[name]
    if name in ONE_LINE_DOCS:
        assert method.__doc__ == DOC_FIRST_LINES[name]


def test_the_method_tables_cover_the_class():
    public = {n for n in dir(kelvaran.Dataset) if not n.startswith("_")}
    assert public == set(SIGNATURES) | set(GETTER_DOCS)


@pytest.mark.parametrize("name", sorted(GETTER_DOCS))
def test_getter_docstrings(name):
    assert getattr(kelvaran.Dataset, name).__doc__ == GETTER_DOCS[name]


def test_longer_docstrings_keep_their_sections():
    docs = {n: getattr(kelvaran.Dataset, n).__doc__ for n in SIGNATURES}
    assert "    KvarInvalidDataError: out-of-order missing timestamp or oversized record." in docs["write"]
    assert "    data: Payload bytes to append." in docs["append_now"]
    assert (
        "    Optional[tuple[int, bytes]]: (timestamp, data) if found, or None\n"
        "        when the timestamp does not exist, or the entry is deleted/filler." in docs["read"]
    )
    assert "KvarNotFoundError" in docs["delete"] and "KvarExpiredError" in docs["delete"]
    assert "    bytes: Bitmap as bytes; bit i corresponds to start_ts + i." in docs["query_exist"]
    assert "Yields (timestamp: int, data_len: int) tuples." in docs["query_length"]
    assert "equivalent to list(dataset.query(...))." in docs["query_all"]
    assert "    DataSetInspectResult: Contains `info` (DataSetInfo with config)\n" in docs["inspect"]


@pytest.mark.parametrize(
    "data,stored",
    [
        pytest.param(b"abc", b"abc", id="bytes"),
        pytest.param(bytearray(b"abc"), b"abc", id="bytearray"),
        pytest.param([97, 98, 99], b"abc", id="list of ints"),
        pytest.param((0, 255), b"\x00\xff", id="tuple of ints"),
        pytest.param(b"", b"", id="empty"),
        pytest.param(bytes(range(256)) * 64, bytes(range(256)) * 64, id="16 KiB"),
    ],
)
def test_write_then_read_returns_a_copy_of_the_data(ds, data, stored):
    ds.write(7, data)
    record = ds.read(7)
    assert record == (7, stored)
    assert type(record[1]) is bytes
    assert ds.read_length(7) == len(stored)


def test_arguments_may_be_given_by_keyword(ds):
    ds.write(data=b"kw", timestamp=3)
    assert ds.read(timestamp=3) == (3, b"kw")
    assert ds.query_all(end_ts=5, start_ts=0) == [(3, b"kw")]


@pytest.mark.parametrize(
    "call,error,message",
    [
        pytest.param(lambda d: d.write("5", b"x"), TypeError, r"^argument 'timestamp': ", id="str timestamp"),
        pytest.param(lambda d: d.write(1.5, b"x"), TypeError, r"^argument 'timestamp': ", id="float timestamp"),
        pytest.param(lambda d: d.write(2**63, b"x"), OverflowError, r"^(?!argument)", id="timestamp above i64"),
        pytest.param(lambda d: d.write(1, "text"), TypeError, r"^argument 'data': .*str", id="str data"),
        pytest.param(lambda d: d.write(1, 5), TypeError, r"^argument 'data': .*'Sequence'", id="int data"),
        pytest.param(lambda d: d.write(1, [256]), OverflowError, r"out of range integral", id="item above 255"),
        pytest.param(lambda d: d.write(1), TypeError, r"Dataset\.write\(\)", id="missing data"),
        pytest.param(lambda d: d.read(1, 2), TypeError, r"Dataset\.read\(\)", id="surplus argument"),
        pytest.param(lambda d: d.read(ts=1), TypeError, r"unexpected keyword argument 'ts'", id="unknown keyword"),
        pytest.param(lambda d: d.query(None, 5), TypeError, r"^argument 'start_ts': ", id="None start"),
        pytest.param(lambda d: d.query(0, "5"), TypeError, r"^argument 'end_ts': ", id="str end"),
        pytest.param(lambda d: d.flush(1), TypeError, r"takes no arguments", id="flush argument"),
    ],
)
def test_bad_arguments_are_refused_before_anything_is_written(ds, call, error, message):
    with pytest.raises(error, match=message):
        call(ds)
    assert ds.latest_timestamp is None
    assert ds.query_all(-(2**63), 2**63 - 1) == []


def test_timestamp_is_converted_before_data(ds):
    seen = []
    with pytest.raises(TypeError, match="^argument 'timestamp'"):
        ds.write("bad", Index(0, lambda: seen.append("data")))
    assert seen == []


def test_objects_with_index_are_timestamps(ds):
    ds.write(Index(-3), b"x")
    assert ds.read(Index(-3)) == (-3, b"x")


class Level(enum.IntEnum):
    ONE = 1


@pytest.mark.parametrize(
    "timestamp",
    [
        pytest.param(1, id="int"),
        pytest.param(2**40 // 2**40, id="computed int"),
        pytest.param(True, id="bool"),
        pytest.param(Level.ONE, id="IntEnum"),
        pytest.param(Index(1), id="__index__"),
    ],
)
def test_a_read_answers_its_timestamp_as_a_plain_int(ds, timestamp):
    ds.write(1, b"one")
    record = ds.read(timestamp)
    assert record == (1, b"one")
    assert type(record[0]) is int


@pytest.mark.parametrize(
    "timestamp,error,message,cause",
    [
        pytest.param("1", TypeError, r"^argument 'timestamp': ", TypeError, id="str"),
        pytest.param(1.0, TypeError, r"^argument 'timestamp': ", TypeError, id="float"),
        pytest.param(None, TypeError, r"^argument 'timestamp': ", TypeError, id="None"),
        pytest.param(2**63, OverflowError, r"^(?!argument)", type(None), id="above i64"),
        pytest.param(Index(1, lambda: 1 / 0), ZeroDivisionError, "", type(None), id="__index__ raising"),
    ],
)
def test_a_read_refuses_a_timestamp_as_every_timestamp_parameter_does(ds, timestamp, error, message, cause):
    ds.write(1, b"one")
    with pytest.raises(error, match=message) as raised:
        ds.read(timestamp)
    assert type(raised.value.__cause__) is cause
    with pytest.raises(error, match=message):
        ds.read_exist(timestamp)


def test_unbound_call_with_a_foreign_receiver():
    with pytest.raises(TypeError, match="Dataset"):
        kelvaran.Dataset.read(object(), 1)
    with pytest.raises(TypeError, match="Dataset"):
        kelvaran.Dataset.flush(None)


def test_missing_and_deleted_timestamps_read_as_absent(ds):
    ds.write(1, b"one")
    ds.write(2, b"two")
    ds.delete(1)
    assert ds.read(1) is None
    assert ds.read(3) is None
    assert ds.read_exist(1) is False
    assert ds.read_exist(2) is True
    assert ds.read_length(1) is None
    assert ds.query_all(0, 5) == [(2, b"two")]
    assert ds.query_length_all(0, 5) == [(2, 3)]


def test_filler_entries_of_a_continuous_index_do_not_exist(data_dir):
    ds = hooks.create_dataset(data_dir, "c", "raw", index_continuous=True)
    ds.write(1, b"a")
    ds.write(4, b"b")
    assert [ds.read_exist(t) for t in range(1, 5)] == [True, False, False, True]
    assert ds.read(2) is None
    assert ds.query_exist(0, 5) == bytes([0b010010])


def test_append_extends_a_record(ds):
    ds.write(1, b"abc")
    assert ds.append(1, [100, 101]) is None
    assert ds.read(1) == (1, b"abcde")


def test_write_now_and_append_now_use_the_current_second(ds):
    before = int(time.time())
    ds.write_now(b"a")
    ds.append_now(b"b")
    after = int(time.time())
    ts, data = ds.read_latest()
    assert before <= ts <= after
    assert ds.latest_timestamp == ts
    assert data in (b"ab", b"b")  # b"b" alone when the second turned between the calls


def test_read_latest_and_latest_timestamp(ds):
    assert ds.read_latest() is None
    assert ds.latest_timestamp is None
    ds.write(-5, b"neg")
    assert ds.latest_timestamp == -5
    assert ds.read_latest() == (-5, b"neg")


def test_query_exist_sets_one_bit_per_timestamp(ds):
    for ts in (10, 11, 18):
        ds.write(ts, b"x")
    bitmap = ds.query_exist(10, 20)
    assert type(bitmap) is bytes
    bits = [(bitmap[i // 8] >> (i % 8)) & 1 for i in range(11)]
    assert bits == [1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0]


def test_query_all_and_lengths_follow_the_engine_order(ds):
    records = [(t, bytes([t]) * t) for t in (1, 2, 3, 9)]
    for ts, data in records:
        ds.write(ts, data)
    assert ds.query_all(2, 9) == records[1:]
    assert ds.query_length_all(0, 3) == [(t, len(d)) for t, d in records[:3]]
    assert list(ds.query(0, 100)) == ds.query_all(0, 100)
    assert list(ds.query_length(0, 100)) == ds.query_length_all(0, 100)
    assert list(ds.query(20, 10)) == []  # start above end: an empty range


@pytest.mark.parametrize(
    "call,error,text",
    [
        pytest.param(lambda d: d.delete(1), kelvaran.KvarNotFoundError, "dataset is empty", id="delete on empty"),
        pytest.param(lambda d: d.write(6, bytes(4 * 2**20 + 1)), kelvaran.KvarInvalidDataError, "4MiB", id="oversized"),
    ],
)
def test_engine_errors_raise_their_kvar_class(ds, call, error, text):
    with pytest.raises(error, match=text):
        call(ds)


def test_expired_timestamps(data_dir):
    ds = hooks.create_dataset(data_dir, "r", "raw", retention_window=10)
    ds.write(1, b"old")
    ds.write(100, b"new")
    with pytest.raises(kelvaran.KvarExpiredError, match="^expired: timestamp 1 is older"):
        ds.delete(1)
    assert ds.read(1) is None


MODIFYING = {
    "write": lambda d, t: d.write(t, b"x"),
    "append": lambda d, t: d.append(t, b"x"),
    "write_now": lambda d, t: d.write_now(b"x" if t == 1 else "bad"),
    "append_now": lambda d, t: d.append_now(b"x" if t == 1 else "bad"),
    "delete": lambda d, t: d.delete(t),
}


@pytest.mark.parametrize("name", sorted(MODIFYING))
def test_read_only_dataset_refuses_changes_after_converting_arguments(data_dir, name):
    ds = read_only_dataset(data_dir, [(1, b"kept")])
    with pytest.raises(TypeError, match="^argument '"):
        MODIFYING[name](ds, "bad")
    with pytest.raises(RuntimeError, match="^Dataset is read-only$"):
        MODIFYING[name](ds, 1)
    assert ds.read(1) == (1, b"kept")
    assert ds.query_all(0, 10) == [(1, b"kept")]


def test_read_only_dataset_reads_and_flushes(data_dir):
    ds = read_only_dataset(data_dir, [(1, b"a"), (2, b"b")])
    assert ds.flush() is None
    assert ds.read(2) == (2, b"b")
    assert list(ds.query(0, 5)) == [(1, b"a"), (2, b"b")]
    assert ds.inspect().state.read_only is True


def test_closed_dataset_fails_every_method_but_getters_and_repr_answer(ds):
    ds.write(1, b"a")
    hooks.close_dataset(ds)
    closed = "^invalid data: dataset sensor/raw is closed$"
    for call in (
        lambda: ds.read(1),
        lambda: ds.write(2, b"b"),
        lambda: ds.query(10, 20),  # at the call, not at the first step
        lambda: ds.query_length(10, 20),
        lambda: ds.query_all(0, 5),
        lambda: ds.query_exist(0, 5),
        lambda: ds.flush(),
        lambda: ds.inspect(),
    ):
        with pytest.raises(kelvaran.KvarInvalidDataError, match=closed):
            call()
    assert ds.id == 1
    assert ds.data_dir.endswith("sensor/raw")
    assert repr(ds).startswith("Dataset(id=1, dir=")
    assert ds.latest_timestamp == 1


def test_two_objects_over_one_dataset(data_dir):
    first = hooks.create_dataset(data_dir, "sensor", "raw", identifier=9, dataset_id=1)
    second = hooks.share_dataset(first, 2)
    assert (first.id, second.id) == (1, 2)
    assert first.identifier == second.identifier == 9
    assert first.data_dir == second.data_dir
    first.write(1, b"shared")
    assert second.read(1) == (1, b"shared")


def test_repr_inserts_the_directory_unquoted(data_dir):
    ds = hooks.create_dataset(data_dir, "it's", "r a w", dataset_id=7)
    assert ds.data_dir == f"{data_dir}/it's/r a w"
    assert repr(ds) == f"Dataset(id=7, dir={data_dir}/it's/r a w)"


def test_undecodable_directory_bytes_become_replacement_characters(tmp_path):
    import os

    base = os.fsdecode(os.fsencode(str(tmp_path)) + b"/\xff")
    os.mkdir(base)
    ds = hooks.create_dataset(base, "sensor", "raw")
    assert ds.data_dir == str(tmp_path) + "/\ufffd/sensor/raw"
    assert repr(ds).endswith("/\ufffd/sensor/raw)")


def test_getters_cannot_be_assigned(ds):
    for name in GETTER_DOCS:
        with pytest.raises(AttributeError):
            setattr(ds, name, 1)


def test_a_call_made_while_converting_an_argument_finds_the_object_borrowed(ds):
    ds.write(1, b"a")
    outcomes = {}

    def reenter():
        for name, call in {
            "read": lambda: ds.read(1),
            "write": lambda: ds.write(2, b"b"),
            "latest_timestamp": lambda: ds.latest_timestamp,
            "inspect": lambda: ds.inspect(),
            "repr": lambda: repr(ds),
        }.items():
            try:
                call()
                outcomes[name] = "ran"
            except RuntimeError as e:
                outcomes[name] = str(e)

    ds.write(Index(3, reenter), b"c")
    assert outcomes == {
        "read": "Already borrowed",
        "write": "Already borrowed",
        "latest_timestamp": "Already mutably borrowed",
        "inspect": "Already mutably borrowed",
        "repr": "Already mutably borrowed",
    }
    assert ds.query_all(0, 5) == [(1, b"a"), (3, b"c")]


def test_no_engine_lock_is_held_while_arguments_convert(ds):
    # Another object over the same dataset reads and writes it from inside the
    # conversion: it would deadlock (or fail) if the dataset were locked then.
    other = hooks.share_dataset(ds, 2)
    seen = []

    def use_other():
        other.write(5, b"inner")
        seen.append(other.read(5))

    ds.write(Index(6, use_other), [Index(120, lambda: seen.append(other.query_all(0, 9)))])
    assert seen[0] == (5, b"inner")
    assert seen[1] == [(5, b"inner")]
    assert ds.read(6) == (6, b"x")


def test_an_error_inside_a_conversion_hook_propagates_unchanged(ds):
    def fail():
        raise ValueError("from __index__")

    with pytest.raises(ValueError, match="from __index__"):
        ds.read(Index(1, fail))
    ds.write(1, b"still usable")
    assert ds.read(1) == (1, b"still usable")


def test_signature_is_visible_to_inspect():
    assert str(inspect.signature(kelvaran.Dataset.write)) == "(self, /, timestamp, data)"
