"""The read-only result classes of dataset and consumer group inspections."""

import pytest

import _kelvaran_testhooks as hooks
import kelvaran

INFO_DOCS = {
    "name": "Dataset name",
    "dataset_type": "Dataset type",
    "base_dir": "Dataset directory path",
    "identifier": "Store-assigned numeric dataset identifier",
    "data_segment_size": "Data segment file size limit (bytes)",
    "index_segment_size": "Index segment file size limit (bytes)",
    "initial_data_segment_size": "Initial data segment file size (bytes)",
    "initial_index_segment_size": "Initial index segment file size (bytes)",
    "compress_type": "Compression algorithm type (0=zstd, 1=deflate)",
    "compress_level": "Compression level (0-9)",
    "index_continuous": "Index mode: 0=sparse, 1=continuous",
    "retention_window": "Data retention window (same unit as timestamp, 0=no limit)",
    "timestamp_units_per_second": "Timestamp units per Unix second (0=legacy retention)",
    "enable_journal": "Whether this dataset records journal entries when Store journal is enabled",
    "create_time": "Dataset creation time (Unix milliseconds)",
}
STATE_DOCS = {
    "latest_written_timestamp": "Highest written timestamp",
    "open_data_segments": "Number of currently open data segments",
    "data_segments": "Total number of data segments",
    "total_record_count": "Total record count across all data segments",
    "total_data_size": "Total used space across all data segments (bytes)",
    "total_uncompressed_size": "Total uncompressed size across all data segments (bytes)",
    "total_invalid_record_count": "Total invalid record count across all data segments",
    "min_timestamp": "Global minimum timestamp from the index-visible range",
    "max_timestamp": "Global maximum timestamp from the index-visible range",
    "open_index_segments": "Number of currently open index segments",
    "index_segments": "Total number of index segments",
    "pending_index_entries": "Number of in-memory buffered index entries",
    "base_timestamp": "Index base timestamp (None if no data)",
    "read_only": "Whether the dataset is in read-only mode",
    "has_block_cache": "Whether BlockCache is enabled",
    "has_journal": "Whether Journal is enabled",
    "has_queue": "Whether the dataset has an associated Queue",
    "queue_consumer_groups": "Number of queue consumer groups",
}
RESULT_DOCS = {"info": "Immutable configuration info", "state": "Mutable current state"}
CONSUMER_GETTERS = {
    "DatasetQueueConsumerInfo": ["group_name", "running_expired_seconds", "max_retry_count"],
    "DatasetQueueConsumerState": ["processed_ts", "pending_entries"],
    "DatasetQueueConsumerPendingEntry": ["timestamp", "start_time", "status", "retry_count"],
    "DatasetQueueConsumerInspectResult": ["info", "state"],
}


def getters_of(cls):
    return [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor" and not n.startswith("__")]


@pytest.mark.parametrize(
    "cls,docs",
    [
        pytest.param(kelvaran.DataSetInfo, INFO_DOCS, id="DataSetInfo"),
        pytest.param(kelvaran.DataSetState, STATE_DOCS, id="DataSetState"),
        pytest.param(kelvaran.DataSetInspectResult, RESULT_DOCS, id="DataSetInspectResult"),
    ]
    + [
        pytest.param(getattr(kelvaran, name), dict.fromkeys(names, ""), id=name)
        for name, names in CONSUMER_GETTERS.items()
    ],
)
def test_getters_in_order_with_their_docstrings_and_no_methods(cls, docs):
    assert getters_of(cls) == list(docs)
    assert {n: getattr(cls, n).__doc__ for n in docs} == docs
    assert not [n for n, v in vars(cls).items() if callable(v) and not n.startswith("__")]
    assert cls.__repr__ is object.__repr__


@pytest.fixture
def ds(tmp_path):
    return hooks.create_dataset(
        str(tmp_path), "sensor", "raw", index_continuous=True, timestamp_units_per_second=1000,
        enable_journal=True, data_segment_size=1 << 20, initial_data_segment_size=1 << 16, identifier=42,
    )


def test_info_copies_the_configuration(ds, tmp_path):
    info = ds.inspect().info
    assert type(info) is kelvaran.DataSetInfo
    values = {n: getattr(info, n) for n in INFO_DOCS}
    create_time = values.pop("create_time")
    assert values == {
        "name": "sensor",
        "dataset_type": "raw",
        "base_dir": f"{tmp_path}/sensor/raw",
        "identifier": 42,
        "data_segment_size": 1 << 20,
        "index_segment_size": 16777216,
        "initial_data_segment_size": 1 << 16,
        "initial_index_segment_size": 16384,
        "compress_type": 0,
        "compress_level": 6,
        "index_continuous": 1,
        "retention_window": 0,
        "timestamp_units_per_second": 1000,
        "enable_journal": True,
    }
    assert type(values["index_continuous"]) is int
    assert type(values["enable_journal"]) is bool
    assert create_time > 1_600_000_000_000  # Unix milliseconds


def test_state_of_an_empty_dataset(tmp_path):
    state = hooks.create_dataset(str(tmp_path), "e", "raw").inspect().state
    assert type(state) is kelvaran.DataSetState
    for name in ("latest_written_timestamp", "min_timestamp", "max_timestamp", "base_timestamp"):
        assert getattr(state, name) is None, name
    assert state.total_record_count == 0
    assert state.total_invalid_record_count == 0
    assert state.pending_index_entries == 0
    assert (state.read_only, state.has_block_cache, state.has_journal, state.has_queue) == (False, True, False, False)
    assert state.queue_consumer_groups == 0


def test_a_result_is_a_snapshot(ds):
    before = ds.inspect()
    ds.write(5, b"abc")
    ds.write(7, b"de")
    ds.delete(5)
    after = ds.inspect().state
    assert before.state.latest_written_timestamp is None
    assert before.state.total_record_count == 0
    assert before.state.max_timestamp is None
    assert after.latest_written_timestamp == 7
    # The deleted record still counts, as invalid, until its space is reclaimed.
    assert (after.min_timestamp, after.max_timestamp, after.base_timestamp) == (5, 7, 5)
    assert (after.total_record_count, after.total_invalid_record_count) == (2, 1)
    assert after.total_uncompressed_size > 0


def test_each_access_builds_a_new_equal_object(ds):
    result = ds.inspect()
    first, second = result.info, result.info
    assert first is not second
    assert [getattr(first, n) for n in INFO_DOCS] == [getattr(second, n) for n in INFO_DOCS]
    assert result.state is not result.state


@pytest.mark.parametrize(
    "obj",
    [
        pytest.param(lambda d: d.inspect(), id="DataSetInspectResult"),
        pytest.param(lambda d: d.inspect().info, id="DataSetInfo"),
        pytest.param(lambda d: d.inspect().state, id="DataSetState"),
        pytest.param(lambda d: hooks.make_consumer_inspect("g", 1, 1, 0, 1).state.pending_entries[0], id="PendingEntry"),
    ],
)
def test_results_reject_assignment(ds, obj):
    target = obj(ds)
    existing = getters_of(type(target))[0]
    with pytest.raises(AttributeError):
        setattr(target, existing, 1)
    with pytest.raises(AttributeError):
        target.new_attribute = 1


def test_consumer_inspect_result_parts():
    result = hooks.make_consumer_inspect("billing", 30, 5, 100, 3)
    info, state = result.info, result.state
    assert type(info) is kelvaran.DatasetQueueConsumerInfo
    assert (info.group_name, info.running_expired_seconds, info.max_retry_count) == ("billing", 30, 5)
    assert type(state) is kelvaran.DatasetQueueConsumerState
    assert state.processed_ts == 100
    entries = state.pending_entries
    assert type(entries) is list
    assert all(type(e) is kelvaran.DatasetQueueConsumerPendingEntry for e in entries)
    assert [(e.timestamp, e.start_time, e.status, e.retry_count) for e in entries] == [
        (101, 1000, 0, 0),
        (102, 1001, 1, 1),
        (103, 1002, 0, 2),
    ]
    assert state.pending_entries is not entries
    assert result.info is not info


def test_consumer_without_pending_entries_gives_a_new_empty_list_each_time():
    state = hooks.make_consumer_inspect("g", 0, 0, -7, 0).state
    first = state.pending_entries
    assert first == [] and state.pending_entries is not first
    assert state.processed_ts == -7
