"""Fails when the type stubs of `kelvaran` differ from the module that imports.

Run with the interpreter whose `kelvaran` is to be checked:

    check_stubs.py [--stubs DIR]

DIR is a directory holding kelvaran/__init__.pyi (the source tree's `python`
directory when the module comes from a build directory on PYTHONPATH); without
it the stubs are the ones installed beside the module.

mypy.stubtest compares every name, parameter, default, property, classmethod
and @final against the module. Two things it cannot see are checked here:
- the constructors: the module gives their signatures as class text
  signatures, which this stubtest does not read, so each is compared with the
  stub's __init__;
- QueryLengthIterator, which is not a module attribute: its type is taken from
  a real Dataset.query_length result and set on the module, in this process
  only, so that stubtest checks it like the other classes.
"""

import argparse
import ast
import inspect
import itertools
import os
import sys
import tempfile
from pathlib import Path

import kelvaran
from mypy import stubtest

HERE = Path(__file__).resolve().parent


def query_length_iterator_type():
    with tempfile.TemporaryDirectory() as data_dir:
        config = kelvaran.StoreConfig(enable_background_thread=False)
        with kelvaran.Store.open(data_dir, config) as store:
            return type(store.create_dataset("probe", "probe").query_length(0, 0))


def stub_constructors(stub_file):
    """Maps each stub class that declares __init__ to its parameters without self."""
    found = {}
    for node in ast.parse(stub_file.read_text()).body:
        if not isinstance(node, ast.ClassDef):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name == "__init__":
                found[node.name] = signature_of(item.args)
    return found


def signature_of(args):
    params = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    kinds = [inspect.Parameter.POSITIONAL_ONLY] * len(args.posonlyargs) + [
        inspect.Parameter.POSITIONAL_OR_KEYWORD
    ] * len(args.args)
    for arg, default, kind in list(zip(positional, defaults, kinds))[1:]:
        params.append(describe(arg.arg, kind, default))
    if args.vararg:
        params.append(describe(args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append(describe(arg.arg, inspect.Parameter.KEYWORD_ONLY, default))
    if args.kwarg:
        params.append(describe(args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return params


def describe(name, kind, default_node):
    if default_node is None:
        return (name, kind.name, None)
    value = ast.literal_eval(default_node)
    # 1 and True compare equal; a stub default must have the module's type.
    return (name, kind.name, (type(value).__name__, value))


def runtime_constructor(cls):
    params = []
    for p in inspect.signature(cls).parameters.values():
        default = None if p.default is inspect.Parameter.empty else (type(p.default).__name__, p.default)
        params.append((p.name, p.kind.name, default))
    return params


def check_constructors(stub_file):
    failures = []
    declared = stub_constructors(stub_file)
    runtime = {
        name: cls
        for name, cls in vars(kelvaran).items()
        if isinstance(cls, type) and getattr(cls, "__text_signature__", None) is not None
    }
    for name in sorted(set(declared) | set(runtime)):
        if name not in runtime:
            failures.append(f"{name}: the stub declares __init__, the module has no constructor")
        elif name not in declared:
            failures.append(f"{name}: the module has a constructor, the stub declares no __init__")
        else:
            pairs = itertools.zip_longest(declared[name], runtime_constructor(runtime[name]))
            for stub_param, runtime_param in pairs:
                if stub_param != runtime_param:
                    failures.append(
                        f"{name}.__init__: the stub has {stub_param}, the module {runtime_param}"
                    )
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stubs", type=Path)
    args = parser.parse_args()
    if args.stubs is not None:
        os.environ["MYPYPATH"] = str(args.stubs.resolve())
        stub_file = args.stubs / "kelvaran" / "__init__.pyi"
    else:
        stub_file = Path(kelvaran.__file__).parent / "__init__.pyi"
    print("module:", kelvaran.__file__)
    print("stubs: ", stub_file)

    failures = check_constructors(stub_file)
    for failure in failures:
        print("error:", failure)

    kelvaran.QueryLengthIterator = query_length_iterator_type()
    with tempfile.TemporaryDirectory() as scratch:
        # mypy would leave its cache in the working directory.
        config = Path(scratch) / "mypy.ini"
        config.write_text(f"[mypy]\ncache_dir = {scratch}/cache\n")
        stubtest_args = ["kelvaran", "--allowlist", str(HERE / "stubtest-allowlist.txt"),
                         "--mypy-config-file", str(config)]
        stubtest_status = stubtest.test_stubs(stubtest.parse_options(stubtest_args))
    return 1 if failures or stubtest_status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
