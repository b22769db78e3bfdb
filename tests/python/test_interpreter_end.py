"""The module at the edges of an interpreter's life: threads that are still
inside a call when the program ends, finalisers that call in while the
interpreter is torn down, and calls made from a subinterpreter.

Each case runs in a child process (the same interpreter and module path),
since what is tested is how that process ends."""

import subprocess
import sys

import pytest

CHILD_TIMEOUT = 60


def run_child(script, *args):
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, check=False)


# Daemon threads that spend their time inside a kelvaran call running Python
# code that lets the interpreter lock go: a producer whose push runs a wake
# callback, and a reader whose timestamp argument converts through
# __index__. The main thread ends the program while they do; the
# interpreter then ends them where they wait for the lock.
DAEMONS_AT_EXIT = """
import sys
import threading
import time

import _kelvaran_testhooks as hooks

dataset = hooks.create_dataset(sys.argv[1], "sensor", "raw")
queue = hooks.open_dataset_queue(dataset)
consumer = queue.open_consumer("g")
consumer.poll_callback(lambda: time.sleep(0.002))


class Index:
    def __index__(self):
        time.sleep(0.002)
        return 1


def produce():
    while True:
        queue.push(b"x")


def read():
    while True:
        dataset.read_exist(Index())


for target in (produce, read):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
"""


def test_daemon_threads_inside_calls_that_run_python_end_with_the_program(tmp_path):
    for run in range(20):
        data_dir = tmp_path / str(run)
        data_dir.mkdir()
        done = run_child(DAEMONS_AT_EXIT, str(data_dir))
        assert (run, done.returncode, done.stderr) == (run, 0, "")
