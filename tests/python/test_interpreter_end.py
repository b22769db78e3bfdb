"""The module at the edges of an interpreter's life: threads that are still
inside a call when the program ends, finalisers that call in while the
interpreter is torn down, and calls made from a subinterpreter.

Each case runs in a child process (the same interpreter and module path),
since what is tested is how that process ends."""

import os
import subprocess
import sys

import pytest

CHILD_TIMEOUT = 60


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path)


def run_child(script, *args, timeout=CHILD_TIMEOUT):
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=timeout, check=False)


# Daemon threads that spend their time inside a kelvaran call running Python
# code that lets the interpreter lock go: a producer whose push runs a wake
# callback, a reader whose timestamp argument converts through __index__,
# and a writer whose data is a list of such objects (the conversion holds
# references as it goes). The main thread ends the program while they do;
# the interpreter then ends them where they wait for the lock.
DAEMONS_AT_EXIT = """
import sys
import threading
import time

import _kelvaran_testhooks as hooks

dataset = hooks.create_dataset(sys.argv[1], "sensor", "raw")
other = hooks.create_dataset(sys.argv[1], "other", "raw", identifier=2)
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


def write():
    timestamp = 0
    while True:
        timestamp += 1
        other.write(timestamp, [Index(), Index()])


for target in (produce, read, write):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
"""


# The interpreter ends such a thread from its own, uninstrumented code, so
# AddressSanitizer is not told that the instrumented frames the unwinding
# crossed are gone, and its runtime then fails one of its own stack checks
# (the process still exits with status 0). The plain build runs the test.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot follow a thread the interpreter unwinds")
def test_daemon_threads_inside_calls_that_run_python_end_with_the_program(tmp_path):
    for run in range(20):
        data_dir = tmp_path / str(run)
        data_dir.mkdir()
        done = run_child(DAEMONS_AT_EXIT, str(data_dir))
        assert (run, done.returncode, done.stderr) == (run, 0, "")


# A finaliser that runs while the interpreter is torn down (its object is
# held by a module, which finalization wipes) and calls what releases the
# interpreter lock on the finalizing thread: a blocking poll that waits its
# whole timeout, or the first query_length, which makes its iterator class.
FINALISER_AT_EXIT = """
import sys

import _kelvaran_testhooks as hooks

data_dir, call = sys.argv[1:]
dataset = hooks.create_dataset(data_dir, "sensor", "raw")
dataset.write(7, b"abc")
consumer = hooks.open_dataset_queue(dataset).open_consumer("g")
consumer.poll(0)  # the only record is delivered: the poll below finds none


class AtExit:
    def __del__(self):
        if call == "poll":
            print("poll", consumer.poll(300), flush=True)
        else:
            print("query_length", list(dataset.query_length(0, 10)), flush=True)


hooks.at_exit = AtExit()
"""


@pytest.mark.parametrize("call, printed", [("poll", "poll None"),
                                           ("query_length", "query_length [(7, 3)]")])
def test_a_finaliser_at_exit_may_release_the_interpreter_lock(data_dir, call, printed):
    done = run_child(FINALISER_AT_EXIT, data_dir, call, timeout=20)
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, printed, "")


# A subinterpreter opens a store and registers a wake callback; the pushes
# and writes it makes run the callback in the subinterpreter, on its own
# thread state. The subinterpreter is not this process's main one.
IN_A_SUBINTERPRETER = """
import sys

import _testcapi

import kelvaran  # made in the main interpreter first, as a program would

code = '''
import _xxsubinterpreters as interpreters

import kelvaran

store = kelvaran.Store.open(DATA_DIR)
dataset = store.create_dataset("sensor", "raw")
queue = store.open_queue(dataset.id)
consumer = queue.open_consumer("g")
ran_in = []
consumer.poll_callback(lambda: ran_in.append(interpreters.get_current()))
queue.push(b"x")
dataset.write(5, b"y")
here = interpreters.get_current()
assert here != interpreters.get_main()
assert ran_in == [here, here], (ran_in, here)
assert consumer.poll(0) == (1, b"x")
queue.close()
store.close()
'''
sys.exit(_testcapi.run_in_subinterp(code.replace("DATA_DIR", repr(sys.argv[1]))))
"""


def test_a_wake_callback_runs_in_the_subinterpreter_that_registered_it(data_dir):
    done = run_child(IN_A_SUBINTERPRETER, data_dir, timeout=20)
    assert (done.returncode, done.stderr) == (0, "")
