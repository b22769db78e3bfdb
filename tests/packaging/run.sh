#!/usr/bin/env bash
# Installs kelvaran the two ways a user does, offline, each into a fresh
# virtual environment outside the source tree: from a wheel made by
# `python3 -m build --wheel --no-isolation`, and by
# `pip install --no-build-isolation .`. In each environment the module must
# import from there, carry its stubs, name the libraries it links, run
# examples/quickstart.py, match its stubs and type-check the quickstart.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
python=${PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only what the environment installed may be found.
unset PYTHONPATH MYPYPATH

check_install() {
  local env=$1 py=$1/bin/python
  cd "$work"
  "$py" - "$env" <<'EOF'
import importlib.metadata
import pathlib
import sys

import kelvaran

module = pathlib.Path(kelvaran.__file__).resolve()
assert module.is_relative_to(pathlib.Path(sys.argv[1]).resolve()), module
assert {"__init__.pyi", "py.typed"} <= {p.name for p in module.parent.iterdir()}
linked = importlib.metadata.metadata("kelvaran").get_all("Requires-External")
assert linked == ["libzstd", "zlib", "libdeflate"], linked
print("imports from", module)
EOF
  "$py" "$root/examples/quickstart.py" > "$work/quickstart.out"
  grep -q "store closed" "$work/quickstart.out"
  "$py" "$root/tests/packaging/check_stubs.py"
  "$py" -m mypy --strict --cache-dir "$work/mypy-cache" "$root/examples/quickstart.py"
  cd "$root"
}

echo "== the wheel, installed into a fresh environment"
(cd "$root" && "$python" -m build --wheel --no-isolation --outdir "$work/dist")
wheel=$(echo "$work"/dist/kelvaran-*.whl)
"$python" - "$wheel" <<'EOF'
import sys
import zipfile

names = set(zipfile.ZipFile(sys.argv[1]).namelist())
for wanted in ("kelvaran/__init__.pyi", "kelvaran/py.typed"):
    assert wanted in names, (wanted, sorted(names))
assert any(n.startswith("kelvaran/__init__.cpython-") and n.endswith(".so") for n in names), names
EOF
"$python" -m venv --system-site-packages "$work/wheel-env"
"$work/wheel-env/bin/pip" install -q --no-index --no-deps "$wheel"
check_install "$work/wheel-env"

echo "== pip install . into a fresh environment"
"$python" -m venv --system-site-packages "$work/pip-env"
(cd "$root" && "$work/pip-env/bin/pip" install -q --no-index --no-build-isolation .)
check_install "$work/pip-env"

echo "packaging: 2 passed, 0 failed"
