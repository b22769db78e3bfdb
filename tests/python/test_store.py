"""The Store class: opening, handing out datasets under per-store ids, the
journal and background pass-through, and closing."""

import gc
import inspect
import os
import weakref

import pytest

import kelvaran
from kelvaran import Store, StoreConfig
from support import Index

SIGNATURES = {
    "open": "($cls, data_dir, config=None)",
    "__enter__": "($self)",
    "__exit__": "($self, _exc_type, _exc_val, _exc_tb)",
    "close": "($self)",
    "create_dataset": (
        "($self, name, dataset_type, *, data_segment_size=None, index_segment_size=None, "
        "compress_level=None, index_continuous=False, initial_data_segment_size=None, "
        "initial_index_segment_size=None, timestamp_units_per_second=0, enable_journal=False)"
    ),
    "open_dataset": "($self, name, dataset_type)",
    "open_dataset_by_identifier": "($self, identifier)",
    "open_queue": "($self, dataset_id)",
    "journal_latest_sequence": "($self)",
    "journal_read": "($self, sequence)",
    "journal_query": "($self, start_sequence, end_sequence)",
    "open_journal_queue": "($self)",
    "drop_dataset": "($self, name, dataset_type)",
    "tick_background_tasks": "($self)",
    "next_background_delay": "($self)",
    "get_dataset_names": "($self)",
    "get_dataset_types": "($self, name)",
    "inspect_dataset": "($self, name, dataset_type)",
}

# Docstrings given word for word; the rest are checked by their first line.
EXACT_DOCS = {
    "open": (
        "Open or create a store at `data_dir`.\n\n"
        "Directories are created automatically if they don't exist."
    ),
    "__enter__": "Context manager entry.",
    "close": (
        "Close the store completely.\n\n"
        "Closes all tracked datasets (release mmap handles) then drops the store."
    ),
    "create_dataset": (
        "Create a new dataset.\n\nOnly `name` and `dataset_type` are required. All other parameters\n"
        "inherit from StoreConfig defaults unless overridden.\n\n"
        "Returns a Dataset object for read/write operations."
    ),
    "open_dataset": "Open an existing dataset.\n\nReturns a Dataset object for read/write operations.",
    "open_dataset_by_identifier": "Open an existing dataset by its Store-assigned numeric identifier.",
    "open_queue": (
        "Open the queue subsystem for a dataset.\n\nArgs:\n"
        "    dataset_id: The ID of the dataset (returned by `open_dataset().id`).\n\n"
        "Returns a DatasetQueue that supports push and consumer group operations.\n\n"
        "Raises:\n    KvarQueueAlreadyOpenError: Queue is already open for this dataset."
    ),
    "journal_latest_sequence": "Return the latest journal sequence, or None when journal is empty.",
    "journal_read": "Read one encoded journal record by sequence.",
    "journal_query": "Query encoded journal records by inclusive sequence range.",
    "open_journal_queue": "Open the built-in journal queue.",
    "drop_dataset": "Delete an entire dataset.\n\nWARNING: Irreversible. All data is permanently deleted.",
    "tick_background_tasks": (
        "Execute one tick of background tasks synchronously.\n\n"
        "Checks if flush, idle-close, cache eviction, or retention reclaim are\n"
        "due and runs them immediately.  Returns `(executed, next_delay_ms)`.\n\n"
        "Can be called regardless of whether the background thread is enabled.\n"
        "When `enable_background_thread=False`, call this periodically to drive\n"
        "background logic (e.g. in an event loop)."
    ),
    "get_dataset_names": "Get all unique dataset names in the store.",
    "get_dataset_types": "Get all dataset types for a given name.",
    "inspect_dataset": (
        "Get detailed info and state of a dataset.\n\n"
        "Returns a DataSetInspectResult containing immutable config (DataSetInfo)\n"
        "and mutable state (DataSetState)."
    ),
}

SMALL = dict(
    data_segment_size=1 << 20,
    index_segment_size=4096,
    initial_data_segment_size=65536,
    initial_index_segment_size=4096,
    enable_background_thread=False,
)


def small_config(**changes):
    return StoreConfig(**{**SMALL, **changes})


@pytest.fixture
def store(tmp_path):
    s = Store.open(str(tmp_path / "data"), small_config())
    yield s
    try:
        s.close()
    except RuntimeError:
        pass


def test_methods_have_their_signatures_and_docstrings():
    methods = {name for name, _ in inspect.getmembers(Store) if not name.startswith("_")}
    methods |= {"__enter__", "__exit__"}
    assert methods == set(SIGNATURES)
    for name, signature in SIGNATURES.items():
        member = getattr(Store, name)
        assert member.__text_signature__ == signature, name
        if name in EXACT_DOCS:
            assert member.__doc__ == EXACT_DOCS[name], name
    assert "close()" in Store.__exit__.__doc__
    delay_doc = Store.next_background_delay.__doc__
    assert delay_doc.startswith("Return the delay in milliseconds until the next background task is due.\n\n")
    assert delay_doc.endswith("Useful for scheduling the next `tick_background_tasks()` call.")


CLOSED_CALLS = {
    "create_dataset": lambda s: s.create_dataset("a", "raw"),
    "open_dataset": lambda s: s.open_dataset("a", "raw"),
    "open_dataset_by_identifier": lambda s: s.open_dataset_by_identifier(1),
    "journal_latest_sequence": lambda s: s.journal_latest_sequence(),
    "journal_read": lambda s: s.journal_read(1),
    "journal_query": lambda s: s.journal_query(1, 2),
    "open_journal_queue": lambda s: s.open_journal_queue(),
    "drop_dataset": lambda s: s.drop_dataset("a", "raw"),
    "tick_background_tasks": lambda s: s.tick_background_tasks(),
    "next_background_delay": lambda s: s.next_background_delay(),
    "get_dataset_names": lambda s: s.get_dataset_names(),
    "get_dataset_types": lambda s: s.get_dataset_types("a"),
    "inspect_dataset": lambda s: s.inspect_dataset("a", "raw"),
}


@pytest.mark.parametrize("made", ["constructed", "closed after open"])
@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_a_closed_store_refuses_every_engine_call(tmp_path, made, call):
    s = Store()
    if made == "closed after open":
        s = Store.open(str(tmp_path), small_config())
        s.close()
    with pytest.raises(RuntimeError, match=r"^Store is closed$"):
        call(s)


def test_a_constructed_store_can_only_fail_to_close():
    s = Store()
    with pytest.raises(RuntimeError, match=r"^Store is already closed$"):
        s.close()
    with pytest.raises(ValueError, match=r"^dataset_id 1 not found$"):
        s.open_queue(1)
    assert s.__enter__() is s
    with pytest.raises(RuntimeError, match=r"^Store is already closed$"):
        with s:
            pass
    # Arguments are converted before the closed check.
    with pytest.raises(TypeError, match=r"^argument 'sequence': "):
        s.journal_read("1")


def test_open_takes_a_store_config_or_the_defaults(tmp_path):
    with Store.open(str(tmp_path / "default")) as s:
        info = s.create_dataset("a", "raw").inspect().info
        assert info.data_segment_size == 67108864
        assert info.compress_level == 6
        # The default configuration starts the background thread.
        assert s.next_background_delay() <= 15000
    with Store.open(str(tmp_path / "none"), None) as s:
        assert s.get_dataset_names() == []
    with pytest.raises(TypeError, match=r"^argument 'config': 'int' object is not an instance of 'StoreConfig'$"):
        Store.open(str(tmp_path), 5)
    with pytest.raises(TypeError, match=r"^argument 'data_dir': "):
        Store.open(b"/tmp")
    with pytest.raises(kelvaran.KvarInvalidDataError):
        Store.open(str(tmp_path / "bad"), small_config(data_segment_size=3))


def test_a_data_dir_with_a_nul_is_refused_before_the_disk_is_touched(tmp_path):
    with pytest.raises(ValueError, match=r"^embedded null byte$"):
        Store.open(str(tmp_path / "dir\0suffix"), small_config())
    assert os.listdir(tmp_path) == []


def test_datasets_are_tracked_under_growing_ids_sharing_one_handle(store):
    created = store.create_dataset("a", "raw")
    opened = store.open_dataset("a", "raw")
    assert (created.id, opened.id) == (1, 2)
    created.write(5, b"x")
    assert opened.read(5) == (5, b"x")
    assert created.identifier == opened.identifier == 1
    # A failed call consumes no id.
    with pytest.raises(kelvaran.KvarNotFoundError):
        store.open_dataset("missing", "raw")
    with pytest.raises(kelvaran.KvarAlreadyExistsError):
        store.create_dataset("a", "raw")
    by_identifier = store.open_dataset_by_identifier(1)
    assert by_identifier.id == 3
    assert by_identifier.data_dir == created.data_dir
    assert by_identifier.data_dir.endswith(os.path.join("a", "raw"))


def test_a_relative_data_dir_is_shown_as_given(tmp_path, monkeypatch):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    monkeypatch.chdir(tmp_path / "one")
    with Store.open("rel", small_config()) as s:
        ds = s.create_dataset("sensor", "raw")
        monkeypatch.chdir(tmp_path / "two")
        ds.write(1, b"x")
        assert ds.data_dir == "rel/sensor/raw"
        assert repr(ds) == f"Dataset(id={ds.id}, dir=rel/sensor/raw)"
        assert ds.inspect().info.base_dir == "rel/sensor/raw"
        assert s.inspect_dataset("sensor", "raw").info.base_dir == "rel/sensor/raw"
        assert s.open_dataset_by_identifier(1).data_dir == "rel/sensor/raw"
        with pytest.raises(kelvaran.KvarNotFoundError, match=r" at rel/sensor/other/identifier$"):
            s.open_dataset("sensor", "other")
    assert (tmp_path / "one" / "rel" / "sensor" / "raw" / "meta").exists()
    assert not (tmp_path / "two" / "rel").exists()


def test_create_dataset_fills_its_options_from_the_store(tmp_path):
    with Store.open(str(tmp_path), small_config(compress_level=4)) as s:
        cases = [
            # (keyword arguments, expected DataSetInfo fields)
            ({}, dict(data_segment_size=1 << 20, compress_level=4, index_continuous=False)),
            ({"compress_level": 12}, dict(compress_level=9)),
            ({"compress_level": None, "data_segment_size": None},
             dict(compress_level=4, data_segment_size=1 << 20)),
            ({"data_segment_size": 2 << 20, "index_segment_size": 8192},
             dict(data_segment_size=2 << 20, index_segment_size=8192)),
            ({"initial_data_segment_size": 131072, "initial_index_segment_size": 2048},
             dict(initial_data_segment_size=131072, initial_index_segment_size=2048)),
            ({"index_continuous": True, "timestamp_units_per_second": 1000},
             dict(index_continuous=True, timestamp_units_per_second=1000)),
            ({"enable_journal": True}, dict(enable_journal=True, retention_window=0, compress_type=0)),
        ]
        for i, (kwargs, expected) in enumerate(cases):
            info = s.create_dataset(f"d{i}", "raw", **kwargs).inspect().info
            for field, value in expected.items():
                assert getattr(info, field) == value, (kwargs, field)
        with pytest.raises(TypeError, match=r"^argument 'index_continuous': 'None' is not an instance of 'bool'$"):
            s.create_dataset("x", "raw", index_continuous=None)
        with pytest.raises(TypeError):
            s.create_dataset("x", "raw", 1 << 20)  # the options are keyword-only
        with pytest.raises(OverflowError, match=r"^out of range integral type conversion attempted$"):
            s.create_dataset("x", "raw", compress_level=256)


def test_the_journal_records_journaled_datasets(store):
    assert store.journal_latest_sequence() is None
    ds = store.create_dataset("a", "raw", enable_journal=True)
    plain = store.create_dataset("b", "raw")
    for ts in (1, 2, 3):
        ds.write(ts, b"v")
        plain.write(ts, b"v")
    assert store.journal_latest_sequence() == 4
    records = store.journal_query(1, 10)
    assert isinstance(records, list)
    assert [seq for seq, _ in records] == [1, 2, 3, 4]
    assert all(type(data) is bytes for _, data in records)
    assert [data[0] for _, data in records] == [1, 17, 17, 17]  # creation, then writes
    assert store.journal_read(2) == records[1]
    assert store.journal_read(5) is None
    assert store.journal_query(3, 2) == []
    store.drop_dataset("a", "raw")
    assert store.journal_read(5)[1][0] == 2  # the drop


def test_a_disabled_journal_says_so(tmp_path):
    with Store.open(str(tmp_path), small_config(enable_journal=False)) as s:
        ds = s.create_dataset("a", "raw", enable_journal=True)
        assert not ds.inspect().state.has_journal
        for call in (s.journal_latest_sequence, lambda: s.journal_read(1), lambda: s.journal_query(1, 2),
                     s.open_journal_queue):
            with pytest.raises(kelvaran.KvarNotFoundError, match=r"^not found: journal is disabled$"):
                call()


NO_BACKGROUND = r"^invalid data: read-only store has no background tasks$"


def test_a_read_only_store(tmp_path):
    data = str(tmp_path)
    with Store.open(data, small_config()) as writer:
        writer.create_dataset("a", "raw", enable_journal=True).write(1, b"x")
        # A second store while the first holds the lock opens read-only.
        with Store.open(data, small_config()) as second:
            refused = r"^invalid data: read-only store cannot create dataset$"
            with pytest.raises(kelvaran.KvarInvalidDataError, match=refused):
                second.create_dataset("b", "raw")
        with pytest.raises(kelvaran.KvarInvalidDataError, match=r"^invalid data: store is already locked for writing$"):
            Store.open(data, small_config(read_only=False))
    with Store.open(data, small_config(read_only=True)) as reader:
        assert reader.journal_latest_sequence() == 2
        ds = reader.open_dataset("a", "raw")
        assert ds.read(1) == (1, b"x")
        with pytest.raises(RuntimeError, match=r"^Dataset is read-only$"):
            ds.write(2, b"y")
        with pytest.raises(kelvaran.KvarInvalidDataError, match=NO_BACKGROUND):
            reader.tick_background_tasks()
        with pytest.raises(kelvaran.KvarInvalidDataError, match=NO_BACKGROUND):
            reader.next_background_delay()
        refused = r"^invalid data: read-only store cannot open journal queue$"
        with pytest.raises(kelvaran.KvarInvalidDataError, match=refused):
            reader.open_journal_queue()


def test_background_ticks_report_milliseconds(tmp_path):
    with Store.open(str(tmp_path), small_config(flush_interval=20)) as s:
        executed, delay = s.tick_background_tasks()
        assert executed == 0
        assert 0 < delay <= 20000
        assert 0 < s.next_background_delay() <= delay
    with Store.open(str(tmp_path), small_config(flush_interval=0)) as s:
        ds = s.create_dataset("a", "raw")
        ds.write(1, b"x")
        assert s.tick_background_tasks()[0] >= 1  # the flush ran


def test_listing_and_inspecting(store):
    store.create_dataset("b", "raw")
    store.create_dataset("a", "t2")
    store.create_dataset("a", "t1")
    assert store.get_dataset_names() == ["a", "b"]
    assert store.get_dataset_types("a") == ["t1", "t2"]
    assert store.get_dataset_types("zzz") == []
    result = store.inspect_dataset("a", "t1")
    assert type(result) is kelvaran.DataSetInspectResult
    assert (result.info.name, result.info.dataset_type) == ("a", "t1")
    with pytest.raises(kelvaran.KvarNotFoundError):
        store.inspect_dataset("nope", "raw")
    with pytest.raises(kelvaran.KvarInvalidDataError):
        store.inspect_dataset("bad.name", "raw")


def test_closing_closes_every_handed_out_dataset(tmp_path):
    with Store.open(str(tmp_path), small_config()) as s:
        ds = s.create_dataset("a", "raw")
        ds.write(1, b"x")
        dropped = s.create_dataset("b", "raw")
        s.drop_dataset("b", "raw")  # its id stays tracked; close ignores its failures
    with pytest.raises(kelvaran.KvarInvalidDataError, match=r"is closed$"):
        ds.write(2, b"y")
    with pytest.raises(kelvaran.KvarInvalidDataError):
        dropped.read(1)
    with pytest.raises(ValueError, match=r"^dataset_id 1 not found$"):
        s.open_queue(1)
    with pytest.raises(RuntimeError, match=r"^Store is already closed$"):
        s.close()
    # The data was flushed and the lock released: a new writer reads it.
    with Store.open(str(tmp_path), small_config(read_only=False)) as again:
        assert again.open_dataset("a", "raw").read(1) == (1, b"x")
        assert again.get_dataset_names() == ["a"]


def test_leaving_a_with_block(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Store is already closed$"):
        with Store.open(str(tmp_path), small_config()) as s:
            s.close()
    # An exception that ends the block is not suppressed, and the store closes.
    with pytest.raises(KeyError):
        with Store.open(str(tmp_path), small_config()) as s:
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match=r"^Store is closed$"):
        s.get_dataset_names()


def test_releasing_an_open_store_flushes_and_unlocks(tmp_path):
    s = Store.open(str(tmp_path), small_config(enable_background_thread=True))
    ds = s.create_dataset("a", "raw")
    ds.write(1, b"x")
    del s  # flushes without closing: the Dataset object still works
    ds.write(2, b"y")
    del ds
    with Store.open(str(tmp_path), small_config(read_only=False)) as again:
        assert again.open_dataset("a", "raw").read(2) == (2, b"y")


def test_a_conversion_hook_cannot_reenter_an_exclusive_call(store):
    def reenter():
        store.get_dataset_names()

    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        store.create_dataset("a", "raw", data_segment_size=Index(1 << 20, hook=reenter))
    assert store.get_dataset_names() == []


def test_open_queue_finds_the_dataset_by_its_id(store):
    store.create_dataset("a", "raw")
    jobs = store.create_dataset("jobs", "queue")
    with pytest.raises(ValueError, match=r"^dataset_id 3 not found$"):
        store.open_queue(3)
    queue = store.open_queue(jobs.id)
    with pytest.raises(kelvaran.KvarQueueAlreadyOpenError):
        store.open_queue(jobs.id)
    consumer = queue.open_consumer("workers")
    ts = queue.push(b"job")
    assert consumer.poll(0) == (ts, b"job")
    consumer.ack(ts)
    assert consumer.poll(0) is None
    assert jobs.read(ts) == (ts, b"job")
    queue.close()


def test_the_journal_queue_delivers_journaled_changes_in_sequence(store):
    queue = store.open_journal_queue()
    consumer = queue.open_consumer("audit")
    journaled = store.create_dataset("a", "raw", enable_journal=True)
    journaled.write(5, b"x")
    store.create_dataset("b", "raw").write(6, b"not journaled")
    kinds = []
    while (item := consumer.poll(0)) is not None:
        sequence, record = item
        kinds.append(record[0])
        consumer.ack(sequence)
    assert kinds == [1, 17]  # the creation, then the write
    assert store.journal_latest_sequence() == 2
    queue.close()


def test_closing_the_store_wakes_a_blocking_journal_poll(tmp_path):
    import threading

    store = Store.open(str(tmp_path))
    consumer = store.open_journal_queue().open_consumer("audit")
    outcome = []

    def wait():
        try:
            outcome.append(consumer.poll(30_000))
        except kelvaran.KvarQueueClosedError as exc:
            outcome.append(exc)

    waiter = threading.Thread(target=wait)
    waiter.start()
    store.close()
    waiter.join(timeout=5)
    assert not waiter.is_alive()
    assert isinstance(outcome[0], kelvaran.KvarQueueClosedError)


def test_journal_callbacks_of_a_dataset_creation_run_before_it_returns(store):
    consumer = store.open_journal_queue().open_consumer("audit")
    calls = []
    consumer.poll_callback(lambda: calls.append(consumer.poll(0)[0]))
    store.create_dataset("a", "raw", enable_journal=True)
    assert calls == [1]


# ---- Wake callbacks that refer back to what holds them ----

class Referrer:
    """A wake callback that holds `target` and counts its calls."""

    def __init__(self, target):
        self.target = target
        self.calls = 0

    def __call__(self):
        self.calls += 1


def still_registered(objects, kept, referrer):
    """Checks through the kept object that the callback is still in force."""
    before = referrer.calls
    if kept == "Store":
        objects["Store"].open_dataset("a", "raw").write(100, b"s")
    elif kept == "Dataset":
        objects["Dataset"].write(100, b"d")
    elif kept == "DatasetQueue":
        objects["DatasetQueue"].push(b"q")
    else:
        with pytest.raises(kelvaran.KvarInvalidDataError, match="already registered"):
            objects["consumer"].poll_callback(print)
        return
    assert referrer.calls == before + 1


# (what the callback refers to, what stays referenced through a first collection)
BACK_REFERENCES = [
    ("Dataset", None),
    ("DatasetQueue", None),
    ("consumer", None),
    ("Store", None),
    ("QueryIterator", None),
    ("QueryLengthIterator", None),
    ("consumer", "Dataset"),
    ("Dataset", "Store"),
    ("Store", "DatasetQueue"),
    ("DatasetQueue", "consumer"),
]


@pytest.mark.parametrize("target,kept", BACK_REFERENCES,
                         ids=[f"{t}-kept-{k}" for t, k in BACK_REFERENCES])
def test_a_callback_referring_back_lives_while_reachable_and_is_collected_after(tmp_path, target, kept):
    data = str(tmp_path)
    objects = {"Store": Store.open(data, small_config())}
    objects["Dataset"] = objects["Store"].create_dataset("a", "raw")
    objects["DatasetQueue"] = objects["Store"].open_queue(objects["Dataset"].id)
    objects["consumer"] = objects["DatasetQueue"].open_consumer("g")
    # Iterators whose cursors hold the dataset too.
    objects["QueryIterator"] = objects["Dataset"].query(0, 10)
    objects["QueryLengthIterator"] = objects["Dataset"].query_length(0, 10)
    referrer = Referrer(objects[target])
    objects["consumer"].poll_callback(referrer)
    objects["DatasetQueue"].push(b"x")
    assert referrer.calls == 1
    ref = weakref.ref(referrer)
    held = objects.pop(kept) if kept else None
    del objects, referrer
    gc.collect()
    if held is not None:
        # Reachable from the kept object through the engine: not garbage.
        still_registered({kept: held}, kept, ref())
        del held
        gc.collect()
    assert ref() is None
    # The dataset was released with the cycle, and with it the directory.
    with Store.open(data, small_config()) as again:
        ds = again.open_dataset("a", "raw")
        assert not ds.inspect().state.read_only
        ds.write(200, b"y")
        assert ds.read(200) == (200, b"y")
