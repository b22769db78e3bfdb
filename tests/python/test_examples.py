"""The demo and the README's example are sessions users copy: they must keep running."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run(code):
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ),
        check=False,
    )


def test_the_quickstart_runs_its_whole_session():
    done = run((ROOT / "examples" / "quickstart.py").read_text())
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "backward: [(4000, b'21.1 C'), (3000, b'21.4'), (1000, b'20.5')]" in out
    assert "consumer group after acks: processed up to 2 with 0 pending" in out
    assert "journal holds 7 changes:" in out
    assert out.rstrip().endswith("store closed")


def test_the_readme_example_prints_what_its_comments_say():
    readme = (ROOT / "README.md").read_text()
    code = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    done = run(code)
    assert done.returncode == 0, done.stderr
    expected = [
        re.search(r"# (.*)$", line).group(1).split(":")[0]
        for line in code.splitlines()
        if line.lstrip().startswith("print(") and "#" in line
    ]
    assert done.stdout.splitlines() == expected
