"""Wake callbacks and the threads they wake: the documented pattern, where a
callback only sets an event and another thread does the work, with objects
that the writer and the woken thread share."""

import sys
import threading

import pytest

import _kelvaran_testhooks as hooks
from kelvaran import Store

WRITES = 2000
CREATES = 60


@pytest.fixture
def switch_often():
    # Threads change hands inside nearly every callback.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_woken_reader(work):
    """Starts a thread that runs `work` each time the event it returns is
    set; returns (event, stop), where stop() ends the thread and returns the
    count of runs and the errors they raised."""
    woken, done = threading.Event(), threading.Event()
    runs, errors = [0], []

    def read():
        while not done.is_set():
            if not woken.wait(0.01):
                continue
            woken.clear()
            try:
                work()
                runs[0] += 1
            except Exception as e:  # noqa: BLE001 - every error is a finding here
                errors.append(f"{type(e).__name__}: {e}")

    thread = threading.Thread(target=read)
    thread.start()

    def stop():
        done.set()
        thread.join(30)
        assert not thread.is_alive()
        return runs[0], errors

    return woken, stop


def test_a_woken_reader_uses_the_writers_dataset_object(tmp_path, switch_often):
    ds = hooks.create_dataset(str(tmp_path), "sensor", "raw")
    consumer = hooks.open_dataset_queue(ds).open_consumer("g")

    def work():
        # Acknowledged, so that the group's pending entries never fill up
        # however often the reader is woken.
        polled = consumer.poll(0)
        if polled is not None:
            consumer.ack(polled[0])
        ds.read_latest()
        ds.read_exist(1)
        ds.latest_timestamp  # noqa: B018 - a getter takes a borrow too

    woken, stop = run_woken_reader(work)
    consumer.poll_callback(woken.set)
    for ts in range(1, WRITES + 1):
        ds.write(ts, b"x")
        ds.append(ts, b"y")
    runs, errors = stop()
    assert errors == [] and runs > 0
    assert ds.read(WRITES) == (WRITES, b"xy")


def test_a_woken_reader_uses_the_store_object_that_journals_a_create(tmp_path, switch_often):
    store = Store.open(str(tmp_path))
    consumer = store.open_journal_queue().open_consumer("g")

    def work():
        store.get_dataset_names()
        store.open_dataset("d0", "raw")

    woken, stop = run_woken_reader(work)
    consumer.poll_callback(woken.set)
    for i in range(CREATES):
        store.create_dataset(f"d{i}", "raw", enable_journal=True)
        if i > 0:
            store.drop_dataset(f"d{i}", "raw")
    runs, errors = stop()
    assert errors == [] and runs > 0
    assert store.get_dataset_names() == ["d0"]
    store.close()
