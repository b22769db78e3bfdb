"""The queue classes and wake callbacks over engine queues made by the test hooks (no Store)."""

import _thread
import gc
import os
import subprocess
import sys
import threading
import time
import weakref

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


@pytest.fixture
def queue(ds):
    return hooks.open_dataset_queue(ds)


@pytest.fixture
def journal(data_dir):
    return hooks.open_journal(data_dir)


@pytest.fixture
def jqueue(journal):
    return hooks.open_journal_queue(journal)


@pytest.fixture
def journaled(data_dir, journal):
    return hooks.create_dataset(data_dir, "logged", "raw", enable_journal=True, journal=journal)


class Callback:
    """A callable that counts its calls and runs `action` inside each."""

    def __init__(self, action=None):
        self.calls = 0
        self.action = action
        self.results = []

    def __call__(self):
        self.calls += 1
        if self.action:
            self.results.append(self.action())


def queue_dir(data_dir):
    return os.path.join(data_dir, "sensor", "raw", "queue")


# ---- Surface ----

SIGNATURES = {
    "DatasetQueue": {
        "push": "($self, data)",
        "open_consumer": "($self, group_name, running_expired_seconds=900, max_retry_count=3)",
        "get_consumer_group_names": "($self)",
        "close": "($self)",
        "drop_consumer": "($self, group_name)",
    },
    "DatasetQueueConsumer": {
        "poll": "($self, timeout_ms)",
        "ack": "($self, timestamp)",
        "flush": "($self)",
        "close": "($self)",
        "inspect": "($self)",
        "poll_callback": "($self, callback)",
    },
    "JournalQueue": {
        "open_consumer": "($self, group_name, running_expired_seconds=900, max_retry_count=3)",
        "close": "($self)",
    },
    "JournalQueueConsumer": {
        "poll": "($self, timeout_ms)",
        "ack": "($self, sequence)",
        "poll_callback": "($self, callback)",
    },
}

# Docstrings that are exactly one line, and the first line of the others.
EXACT_DOCS = {
    ("DatasetQueueConsumer", "flush"): "Flush this consumer group's state file.",
    ("DatasetQueueConsumer", "inspect"): "Inspect this consumer group's public config and durable state.",
    ("JournalQueue", "open_consumer"): "Open or create a journal consumer group.",
    ("JournalQueue", "close"): "Close the journal queue handle and unblock waiting polls.",
    ("JournalQueueConsumer", "poll"): "Poll for the next encoded journal record.",
    ("JournalQueueConsumer", "ack"): "Acknowledge a previously polled journal sequence.",
    ("JournalQueueConsumer", "poll_callback"): "Register or clear a lightweight wake callback.",
}
FIRST_LINES = {
    ("DatasetQueue", "push"): "Push data into the queue.",
    ("DatasetQueue", "open_consumer"): "Open or create a consumer group and return a consumer handle.",
    ("DatasetQueue", "get_consumer_group_names"): "Return current consumer group names.",
    ("DatasetQueue", "close"): "Close the queue and all associated consumers.",
    ("DatasetQueue", "drop_consumer"): "Drop (close and remove) a consumer group.",
    ("DatasetQueueConsumer", "poll"): "Poll for the next record.",
    ("DatasetQueueConsumer", "ack"): "Acknowledge a previously polled record.",
    ("DatasetQueueConsumer", "close"): "Close this consumer group.",
    ("DatasetQueueConsumer", "poll_callback"): "Register or clear a lightweight wake callback.",
}


@pytest.mark.parametrize("cls", sorted(SIGNATURES))
def test_methods_text_signatures_and_docstrings(cls):
    klass = getattr(kelvaran, cls)
    assert {n for n in dir(klass) if not n.startswith("_")} == set(SIGNATURES[cls])
    for name, sig in SIGNATURES[cls].items():
        method = getattr(klass, name)
        assert method.__text_signature__ == sig, name
        if (cls, name) in EXACT_DOCS:
            assert method.__doc__ == EXACT_DOCS[(cls, name)]
        else:
            assert method.__doc__.split("\n")[0] == FIRST_LINES[(cls, name)]


def test_longer_docstrings_carry_their_quoted_texts():
    assert kelvaran.DatasetQueue.push.__doc__.endswith("Returns the assigned timestamp.")
    poll = kelvaran.DatasetQueueConsumer.poll.__doc__
    assert "KvarQueueClosedError: Queue has been closed." in poll
    callback = kelvaran.DatasetQueueConsumer.poll_callback.__doc__
    assert "It must only wake external\nprocessing" in callback
    assert callback.endswith("Pass None to clear the callback.")


def test_repr_is_the_class_name_whatever_the_state(queue, jqueue):
    consumer = queue.open_consumer("g")
    jconsumer = jqueue.open_consumer("g")
    objects = [queue, consumer, jqueue, jconsumer]
    before = [repr(o) for o in objects]
    queue.close()
    jqueue.close()
    assert before == [repr(o) for o in objects] == [
        "DatasetQueue()",
        "DatasetQueueConsumer()",
        "JournalQueue()",
        "JournalQueueConsumer()",
    ]


def test_the_classes_cannot_be_made_from_python(queue):
    for cls in SIGNATURES:
        with pytest.raises(TypeError):
            getattr(kelvaran, cls)()
    with pytest.raises(AttributeError):
        queue.x = 1


# ---- Dataset queue ----


def test_push_returns_the_next_timestamp_and_runs_the_callbacks(queue):
    consumer = queue.open_consumer("g")
    callback = Callback()
    assert consumer.poll_callback(callback) is None
    assert [queue.push(b"a"), queue.push([98])] == [1, 2]
    # Each push ran the callback before it returned.
    assert callback.calls == 2
    assert consumer.poll(0) == (1, b"a")
    assert consumer.poll(0) == (2, b"b")
    assert consumer.poll(0) is None


def test_a_group_receives_records_after_its_creation_and_acks_advance_it(ds, queue):
    ds.write(100, b"old")
    consumer = queue.open_consumer("g")
    assert queue.push(b"new") == 101
    record = consumer.poll(0)
    assert record == (101, b"new") and type(record[1]) is bytes
    assert [e.timestamp for e in consumer.inspect().state.pending_entries] == [101]
    consumer.ack(101)
    state = consumer.inspect().state
    assert state.processed_ts == 101 and state.pending_entries == []
    with pytest.raises(kelvaran.KvarNotFoundError, match="pending entry for timestamp 101"):
        consumer.ack(101)


def test_two_groups_each_get_every_record_and_handles_of_one_group_share(queue):
    a1, a2, b = queue.open_consumer("a"), queue.open_consumer("a"), queue.open_consumer("b")
    queue.push(b"x")
    queue.push(b"y")
    assert [a1.poll(0), a2.poll(0), a1.poll(0)] == [(1, b"x"), (2, b"y"), None]
    assert [b.poll(0), b.poll(0)] == [(1, b"x"), (2, b"y")]


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        pytest.param({}, (900, 3), id="defaults"),
        pytest.param({"running_expired_seconds": 65535}, (65535, 3), id="largest expiry"),
        pytest.param({"max_retry_count": 255}, (900, 255), id="largest retry count"),
        pytest.param({"running_expired_seconds": 0, "max_retry_count": 0}, (0, 0), id="zeros"),
        pytest.param({"running_expired_seconds": Index(7)}, (7, 3), id="__index__"),
    ],
)
def test_open_consumer_config(queue, kwargs, expected):
    info = queue.open_consumer("g", **kwargs).inspect().info
    assert (info.group_name, info.running_expired_seconds, info.max_retry_count) == ("g",) + expected


@pytest.mark.parametrize(
    "args,kwargs,error,message",
    [
        pytest.param(("g", 65536), {}, kelvaran.KvarInvalidDataError, None, id="expiry too large"),
        pytest.param(("g", 900, 256), {}, kelvaran.KvarInvalidDataError, None, id="retries too large"),
        pytest.param(("g", 900, 65536), {}, OverflowError, None, id="retries beyond u16"),
        pytest.param(("g", -1), {}, OverflowError, None, id="negative expiry"),
        pytest.param(("g", None), {}, TypeError, "argument 'running_expired_seconds'", id="None expiry"),
        pytest.param(("g",), {"max_retry_count": None}, TypeError, "argument 'max_retry_count'",
                     id="None retries"),
        pytest.param((b"g",), {}, TypeError, "argument 'group_name'", id="bytes name"),
        pytest.param(("a/b",), {}, kelvaran.KvarInvalidDataError, "group_name must match",
                     id="bad name"),
        pytest.param(("x" * 256,), {}, kelvaran.KvarInvalidDataError, "at most 255 bytes",
                     id="long name"),
    ],
)
def test_open_consumer_refusals_create_no_state_file(data_dir, queue, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        queue.open_consumer(*args, **kwargs)
    if message:
        assert message in str(raised.value)
    assert os.listdir(queue_dir(data_dir)) == []
    assert queue.get_consumer_group_names() == []


def test_joining_an_open_group_with_another_config_fails(queue):
    queue.open_consumer("g")
    with pytest.raises(kelvaran.KvarInvalidDataError, match="different config"):
        queue.open_consumer("g", 60)


def test_group_names_drop_and_reopen(data_dir, queue):
    assert queue.get_consumer_group_names() == []
    queue.open_consumer("b")
    consumer = queue.open_consumer("a")
    queue.push(b"x")
    assert consumer.poll(0) == (1, b"x")
    assert queue.get_consumer_group_names() == ["a", "b"]
    queue.drop_consumer("a")
    assert queue.get_consumer_group_names() == ["b"]
    with pytest.raises(kelvaran.KvarQueueClosedError, match="queue consumer is closed"):
        consumer.poll(0)
    with pytest.raises(kelvaran.KvarConsumerGroupNotFoundError):
        queue.drop_consumer("a")
    # A fresh group starts at the latest timestamp: the old record is gone for it.
    assert queue.open_consumer("a").poll(0) is None


def test_consumer_close_releases_running_entries_for_every_handle(queue):
    first, second = queue.open_consumer("g"), queue.open_consumer("g")
    queue.push(b"x")
    assert first.poll(0) == (1, b"x")
    first.flush()
    first.close()
    first.close()  # a second close does nothing
    for call in (lambda: second.poll(0), lambda: second.ack(1), second.flush, second.inspect,
                 lambda: second.poll_callback(None)):
        with pytest.raises(kelvaran.KvarQueueClosedError, match="queue consumer is closed"):
            call()
    reopened = queue.open_consumer("g")
    assert reopened.poll(0) == (1, b"x")
    assert reopened.inspect().state.pending_entries[0].retry_count == 1


def test_queue_close_closes_everything(queue):
    consumer = queue.open_consumer("g")
    queue.close()
    with pytest.raises(kelvaran.KvarQueueClosedError, match="queue is closed"):
        queue.push(b"x")
    with pytest.raises(kelvaran.KvarQueueClosedError, match="queue is closed"):
        queue.open_consumer("h")
    with pytest.raises(kelvaran.KvarQueueClosedError, match="queue consumer is closed"):
        consumer.poll(0)
    assert queue.get_consumer_group_names() == ["g"]


def test_push_data_conversions(queue):
    with pytest.raises(TypeError, match="^argument 'data': "):
        queue.push("text")
    with pytest.raises(TypeError, match="^argument 'data': "):
        queue.push(5)
    assert queue.push(bytearray(b"ok")) == 1


def test_poll_timeout_conversions(queue):
    consumer = queue.open_consumer("g")
    with pytest.raises(OverflowError):
        consumer.poll(-1)
    with pytest.raises(TypeError, match="^argument 'timeout_ms': "):
        consumer.poll(None)
    assert consumer.poll(timeout_ms=Index(0)) is None


def test_a_dataset_queue_opens_once_per_dataset(ds, queue):
    with pytest.raises(kelvaran.KvarQueueAlreadyOpenError):
        hooks.open_dataset_queue(ds)
    queue.close()
    hooks.open_dataset_queue(ds).push(b"again")


# ---- Blocking polls ----


def run_later(delay, action):
    thread = threading.Timer(delay, action)
    thread.start()
    return thread


def test_a_blocking_poll_lets_other_threads_run_and_returns_their_push(queue):
    consumer = queue.open_consumer("g")
    # The pushing thread needs the interpreter lock: it only gets it if the
    # poll released it.
    pusher = run_later(0.05, lambda: queue.push(b"late"))
    start = time.monotonic()
    assert consumer.poll(30_000) == (1, b"late")
    assert time.monotonic() - start < 10
    pusher.join()


def test_a_blocking_poll_returns_none_at_its_deadline(queue):
    consumer = queue.open_consumer("g")
    start = time.monotonic()
    assert consumer.poll(250) is None
    assert time.monotonic() - start >= 0.24


@pytest.mark.parametrize("closer", ["queue", "group", "dataset"])
def test_closing_wakes_a_waiting_poll(ds, queue, closer):
    consumer = queue.open_consumer("g")
    other = queue.open_consumer("g")
    close = {"queue": queue.close, "group": other.close,
             "dataset": lambda: hooks.close_dataset(ds)}[closer]
    thread = run_later(0.05, close)
    start = time.monotonic()
    with pytest.raises(kelvaran.KvarQueueClosedError, match="queue consumer is closed"):
        consumer.poll(30_000)
    assert time.monotonic() - start < 10
    thread.join()


def test_ctrl_c_interrupts_a_blocking_poll(queue, jqueue):
    for consumer in (queue.open_consumer("g"), jqueue.open_consumer("g")):
        thread = run_later(0.05, _thread.interrupt_main)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            consumer.poll(30_000)
        assert time.monotonic() - start < 10
        thread.join()


def test_a_journal_poll_waits_with_the_lock_released_and_wakes_on_close(journaled, jqueue):
    consumer = jqueue.open_consumer("g")
    writer = run_later(0.05, lambda: journaled.write(1, b"x"))
    sequence, record = consumer.poll(30_000)
    writer.join()
    assert sequence == 1 and type(record) is bytes and record
    closer = run_later(0.05, jqueue.close)
    with pytest.raises(kelvaran.KvarQueueClosedError, match="journal queue is closed"):
        consumer.poll(30_000)
    closer.join()


# A daemon thread still polling when the program ends. Finalization finds
# it either still waiting for data, to be woken by a finaliser that writes,
# or already waiting for the interpreter lock, which a busy main thread has
# kept past the end of the poller's slice; a finaliser that sleeps lets the
# lock go in both.
EXIT_WHILE_POLLING = """
import sys
import threading
import time

import _kelvaran_testhooks as hooks

data_dir, kind, when = sys.argv[1:]
journal = hooks.open_journal(data_dir)
dataset = hooks.create_dataset(data_dir, "logged", "raw", enable_journal=True, journal=journal)
queue = hooks.open_journal_queue(journal) if kind == "journal" else hooks.open_dataset_queue(dataset)
consumer = queue.open_consumer("g")
# The poller keeps the interpreter lock until its poll releases it, and the
# main thread keeps it until it sleeps.
sys.setswitchinterval(1000)
polling = threading.Event()


def consume():
    polling.set()
    consumer.poll(600_000)


threading.Thread(target=consume, daemon=True).start()
polling.wait()


class AtExit:
    def __init__(self, dataset, pause, wake):
        self.dataset, self.pause, self.wake = dataset, pause, wake

    def __del__(self):
        if self.wake:
            self.dataset.write(1, b"x")
        self.pause(0.5)  # room for the poller to reach the interpreter lock


# A module that is wiped while the interpreter finalizes (the poller's
# frame keeps __main__'s globals alive).
hooks.at_exit = AtExit(dataset, time.sleep, when == "woken")
if when == "waiting_for_the_lock":
    time.sleep(0.05)  # the poller is inside its poll
    end = time.monotonic() + 0.4  # well past the end of its slice
    while time.monotonic() < end:
        pass
"""


@pytest.mark.parametrize("when", ["woken", "waiting_for_the_lock"])
@pytest.mark.parametrize("kind", ["journal", "dataset"])
def test_a_program_ends_normally_while_a_daemon_thread_polls(data_dir, kind, when):
    done = subprocess.run([sys.executable, "-c", EXIT_WHILE_POLLING, data_dir, kind, when],
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr


# ---- Wake callbacks ----


def test_poll_callback_argument_checks_and_second_registration(queue):
    consumer = queue.open_consumer("g")
    with pytest.raises(TypeError, match="^poll_callback requires a callable or None$"):
        consumer.poll_callback(5)
    assert consumer.poll_callback(None) is None
    first, second = Callback(), Callback()
    consumer.poll_callback(first)
    with pytest.raises(kelvaran.KvarInvalidDataError,
                       match="^invalid data: queue poll callback is already registered$"):
        consumer.poll_callback(second)
    queue.push(b"x")
    assert (first.calls, second.calls) == (1, 0)
    consumer.poll_callback(None)
    consumer.poll_callback(second)
    queue.push(b"y")
    assert (first.calls, second.calls) == (1, 1)


def test_journal_poll_callback_registration_and_closed_queue(jqueue, journaled):
    consumer = jqueue.open_consumer("g")
    first = Callback()
    consumer.poll_callback(first)
    with pytest.raises(kelvaran.KvarInvalidDataError,
                       match="^invalid data: journal queue poll callback is already registered$"):
        consumer.poll_callback(Callback())
    journaled.write(1, b"x")
    assert first.calls == 1
    jqueue.close()
    # Works on a closed journal queue, whose appends still signal it.
    consumer.poll_callback(None)
    second = Callback()
    consumer.poll_callback(second)
    journaled.write(2, b"y")
    assert (first.calls, second.calls) == (1, 1)


def test_a_failing_callback_is_reported_and_the_write_succeeds(ds, queue, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    consumer = queue.open_consumer("g")

    def boom():
        raise ValueError("boom")

    consumer.poll_callback(boom)
    ds.write(1, b"a")
    assert queue.push(b"b") == 2
    assert [type(r.exc_value) for r in unraisable] == [ValueError, ValueError]
    assert str(unraisable[0].exc_value) == "boom" and unraisable[0].object is None
    assert ds.read(1) == (1, b"a") and ds.read(2) == (2, b"b")


@pytest.mark.parametrize("write", ["write", "append", "write_now", "append_now"])
def test_dataset_writes_run_callbacks_before_returning(ds, queue, write):
    consumer = queue.open_consumer("g")
    callback = Callback(lambda: consumer.poll(0))
    consumer.poll_callback(callback)
    args = {"write": (5, b"x"), "append": (5, b"x"), "write_now": (b"x",),
            "append_now": (b"x",)}[write]
    getattr(ds, write)(*args)
    assert callback.calls == 1
    # The callback could poll the dataset whose write woke it: no lock of
    # the write was held any more.
    assert len(callback.results) == 1 and callback.results[0][1] == b"x"


def test_callbacks_may_call_into_the_queue_and_dataset_that_woke_them(ds, queue):
    other = hooks.share_dataset(ds, 2)
    consumer = queue.open_consumer("g")
    seen = []

    def callback():
        seen.append((other.latest_timestamp, other.read_latest(), consumer.poll(0)))
        if len(seen) == 1:
            queue.push(b"nested")

    consumer.poll_callback(callback)
    queue.push(b"first")
    # The nested push ran its own callback before it returned, inside the first.
    assert seen == [(1, (1, b"first"), (1, b"first")), (2, (2, b"nested"), (2, b"nested"))]


def test_the_same_dataset_object_serves_the_callbacks_of_its_own_write(ds, queue):
    # The write's borrow ends before its callbacks run.
    consumer = queue.open_consumer("g")
    callback = Callback(lambda: (ds.read(1), ds.latest_timestamp))
    consumer.poll_callback(callback)
    ds.write(1, b"x")
    assert callback.results == [((1, b"x"), 1)]


def test_journal_callbacks_run_after_a_journaled_write(journaled, jqueue):
    consumer = jqueue.open_consumer("g")
    callback = Callback(lambda: consumer.poll(0))
    consumer.poll_callback(callback)
    journaled.write(1, b"x")
    journaled.delete(1)
    assert callback.calls == 2
    assert [seq for seq, _ in callback.results] == [1, 2]


def test_callbacks_run_on_the_writing_thread(queue):
    consumer = queue.open_consumer("g")
    threads = []
    consumer.poll_callback(lambda: threads.append(threading.get_ident()))
    writer = threading.Thread(target=queue.push, args=(b"x",))
    writer.start()
    writer.join()
    queue.push(b"y")
    assert threads == [writer.ident, threading.get_ident()]


def test_a_dataset_callback_outlives_its_consumer_object_until_the_group_closes(queue):
    callback = Callback()
    ref = weakref.ref(callback)
    consumer = queue.open_consumer("g")
    closer = queue.open_consumer("g")
    consumer.poll_callback(callback)
    del consumer, callback
    gc.collect()
    queue.push(b"a")
    assert ref().calls == 1
    closer.close()
    # The group let go of the callable.
    assert ref() is None


@pytest.mark.parametrize("ending", ["drop_consumer", "queue close"])
def test_a_callback_referring_to_its_dataset_consumer_is_freed_when_the_group_ends(queue, ending):
    callback = Callback()
    callback.consumer = queue.open_consumer("g")
    callback.consumer.poll_callback(callback)
    ref = weakref.ref(callback)
    del callback
    queue.push(b"a")
    assert ref().calls == 1
    if ending == "drop_consumer":
        queue.drop_consumer("g")
    else:
        queue.close()
    assert ref() is None


def test_a_journal_callback_ends_with_its_consumer_object(jqueue, journaled):
    callback = Callback()
    ref = weakref.ref(callback)
    consumer = jqueue.open_consumer("g")
    consumer.poll_callback(callback)
    journaled.write(1, b"a")
    assert callback.calls == 1
    del consumer, callback
    journaled.write(2, b"b")
    assert ref() is None


def test_a_journal_callback_referring_to_its_consumer_is_collected(jqueue, journaled):
    callback = Callback()
    callback.consumer = jqueue.open_consumer("g")
    callback.consumer.poll_callback(callback)
    ref = weakref.ref(callback)
    del callback
    gc.collect()
    assert ref() is None
    journaled.write(1, b"a")  # nothing left to call


def test_a_journal_callback_due_to_run_is_not_collected_by_an_earlier_callback(jqueue, journaled):
    # The second consumer is garbage, held only in a cycle with its callback,
    # but the write has already taken its callback out to run it when the
    # first callback collects garbage.
    collector = jqueue.open_consumer("first")
    collector.poll_callback(gc.collect)
    seen = []
    callback = Callback()
    callback.action = lambda owner=callback: seen.append(owner.consumer.poll(0))
    callback.consumer = jqueue.open_consumer("second")
    callback.consumer.poll_callback(callback)
    ref = weakref.ref(callback)
    del callback
    journaled.write(1, b"a")
    assert ref() is not None and ref().calls == 1
    assert len(seen) == 1 and seen[0][0] == 1
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("ending", ["clears itself", "closes its group", "journal clears itself"])
def test_a_callback_that_ends_itself_is_released_before_a_worker_write_returns(
        queue, jqueue, journaled, ending):
    # A one-shot callback, woken by a write on a worker thread while the main
    # thread waits in join: nothing else runs Python to release it later.
    if ending == "journal clears itself":
        consumer = jqueue.open_consumer("g")
        write = lambda: journaled.write(1, b"a")
    else:
        consumer = queue.open_consumer("g")
        write = lambda: queue.push(b"a")
    if ending == "closes its group":
        callback = Callback(consumer.close)
    else:
        callback = Callback(lambda: consumer.poll_callback(None))
    consumer.poll_callback(callback)
    ref = weakref.ref(callback)
    del callback
    seen = []

    def worker():
        write()
        seen.append(ref())

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen == [None]


def test_a_callback_released_on_a_thread_without_the_lock_is_dropped_later(jqueue):
    consumer = jqueue.open_consumer("g")
    callback = Callback()
    ref = weakref.ref(callback)
    consumer.poll_callback(callback)
    del callback
    # The native thread never takes the interpreter lock (this thread keeps
    # it while joining), so it only queues the drop.
    hooks.release_on_thread(consumer)
    for _ in range(100):
        if ref() is None:
            break
        time.sleep(0.01)
    assert ref() is None


# ---- Journal queue ----


def test_journal_consumers_receive_encoded_records_by_sequence(journaled, jqueue, journal):
    journaled.write(1, b"before")
    consumer = jqueue.open_consumer("g")
    info_default = jqueue.open_consumer("h", running_expired_seconds=65535, max_retry_count=255)
    assert consumer.poll(0) is None
    journaled.write(2, b"after")
    sequence, record = consumer.poll(0)
    assert sequence == 2 and type(record) is bytes
    assert info_default.poll(0)[0] == 2
    consumer.ack(2)
    with pytest.raises(kelvaran.KvarNotFoundError, match="pending entry for timestamp 2"):
        consumer.ack(2)
    hooks.flush_journal(journal)
    assert consumer.poll(0) is None


@pytest.mark.parametrize(
    "args,error",
    [
        pytest.param(("g", 65536), kelvaran.KvarInvalidDataError, id="expiry too large"),
        pytest.param(("g", 900, 256), kelvaran.KvarInvalidDataError, id="retries too large"),
        pytest.param(("g", 900, 65536), OverflowError, id="retries beyond u16"),
        pytest.param((5,), TypeError, id="name not str"),
        pytest.param(("a b",), kelvaran.KvarInvalidDataError, id="bad name"),
    ],
)
def test_journal_open_consumer_refusals(jqueue, args, error):
    with pytest.raises(error):
        jqueue.open_consumer(*args)


def test_a_closed_journal_queue_stays_closed(journal, jqueue):
    consumer = jqueue.open_consumer("g")
    jqueue.close()
    jqueue.close()
    for call in (lambda: consumer.poll(0), lambda: consumer.ack(1),
                 lambda: jqueue.open_consumer("h")):
        with pytest.raises(kelvaran.KvarQueueClosedError, match="journal queue is closed"):
            call()
    again = hooks.open_journal_queue(journal)
    assert again is not jqueue
    with pytest.raises(kelvaran.KvarQueueClosedError, match="journal queue is closed"):
        again.open_consumer("g")
