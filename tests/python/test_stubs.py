"""The type stubs must describe the module that is built, and users' code that
follows them must type-check. tests/packaging/check_stubs.py does the check;
these tests run it on the build directory's module and show that it catches
a stub that drifts."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "kelvaran" / "__init__.pyi"
CHECK = ROOT / "tests" / "packaging" / "check_stubs.py"


def check_stubs(stubs_dir):
    return subprocess.run(
        [sys.executable, str(CHECK), "--stubs", str(stubs_dir)],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )


def test_the_stubs_match_the_module():
    done = check_stubs(ROOT / "python")
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize(
    "old, new, reported",
    [
        # a default
        ("max_retry_count: SupportsIndex = 3,\n    ) -> JournalQueueConsumer:",
         "max_retry_count: SupportsIndex = 4,\n    ) -> JournalQueueConsumer:",
         'argument "max_retry_count" has a default value of 3'),
        # a parameter name
        ("def ack(self, sequence: SupportsIndex)", "def ack(self, seq: SupportsIndex)",
         'stub argument "seq" differs from runtime argument "sequence"'),
        # a constructor default, which only the class text signature gives
        ("enable_journal: bool = True,", "enable_journal: bool = False,",
         "StoreConfig.__init__: the stub has ('enable_journal'"),
        # a method of the iterator the module does not name
        ("    def collect_take(self, count: SupportsIndex) -> list[_RecordLength]: ...\n", "",
         "kelvaran.QueryLengthIterator.collect_take is not present in stub"),
    ],
)
def test_a_stub_that_drifts_from_the_module_fails(tmp_path, old, new, reported):
    text = STUB.read_text()
    assert text.count(old) == 1
    (tmp_path / "kelvaran").mkdir()
    (tmp_path / "kelvaran" / "__init__.pyi").write_text(text.replace(old, new))
    done = check_stubs(tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert reported in done.stdout


def test_the_quickstart_type_checks_against_the_stubs(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path),
         str(ROOT / "examples" / "quickstart.py")],
        capture_output=True,
        text=True,
        timeout=300,
        env=dict(os.environ, MYPYPATH=str(ROOT / "python")),
        check=False,
    )
    assert done.returncode == 0, done.stdout + done.stderr
