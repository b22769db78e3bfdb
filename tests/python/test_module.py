"""The module surface: what importing kelvaran adds, and the exception classes."""

import importlib.util
import sys

import pytest

import kelvaran

EXCEPTIONS = [
    ("KvarError", "Base exception for all kelvaran errors."),
    ("KvarIoError", "I/O error (file not found, permission denied, etc.)."),
    ("KvarNotFoundError", "Dataset, segment, or handle not found."),
    ("KvarAlreadyExistsError", "Dataset already exists."),
    ("KvarInvalidDataError", "Invalid data: bad timestamp, out-of-order, duplicate, corrupt block."),
    ("KvarSegmentFullError", "Segment file is full (expansion needed)."),
    ("KvarMmapError", "Memory-mapping error."),
    ("KvarCompressionError", "Compression failure."),
    ("KvarDecompressionError", "Decompression failure."),
    ("KvarExpiredError", "Timestamp is outside the retention window."),
    ("KvarQueueAlreadyOpenError", "Queue is already open for this dataset."),
    ("KvarQueueNotOpenError", "Queue is not open for this dataset."),
    ("KvarConsumerGroupNotFoundError", "Consumer group not found."),
    ("KvarConsumerGroupExistsError", "Consumer group already exists."),
    ("KvarQueueClosedError", "Queue has been closed."),
    ("KvarPendingFullError", "Pending entries limit reached (max 226)."),
]

CLASSES = [
    "Store",
    "DataSetInfo",
    "DataSetState",
    "DataSetInspectResult",
    "StoreConfig",
    "Dataset",
    "QueryIterator",
    "DatasetQueue",
    "DatasetQueueConsumer",
    "DatasetQueueConsumerInfo",
    "DatasetQueueConsumerPendingEntry",
    "DatasetQueueConsumerState",
    "DatasetQueueConsumerInspectResult",
    "JournalQueue",
    "JournalQueueConsumer",
]


def test_all_lists_the_exceptions_then_the_classes_in_order():
    assert kelvaran.__all__ == [name for name, _ in EXCEPTIONS] + CLASSES
    assert len(kelvaran.__all__) == 31


def test_every_name_in_all_is_a_module_attribute():
    for name in kelvaran.__all__:
        assert getattr(kelvaran, name).__name__ == name


def test_module_has_empty_docstring_and_no_functions_or_query_length_iterator():
    assert kelvaran.__doc__ == ""
    assert not hasattr(kelvaran, "QueryLengthIterator")
    assert not hasattr(kelvaran, "InternalFault")
    public = {n for n in dir(kelvaran) if not n.startswith("__")}
    assert public == set(kelvaran.__all__)


@pytest.mark.parametrize("name,doc", EXCEPTIONS)
def test_exception_class_has_its_name_base_and_docstring(name, doc):
    cls = getattr(kelvaran, name)
    assert cls.__module__ == "kelvaran"
    assert cls.__qualname__ == name
    assert cls.__doc__ == doc
    expected_base = Exception if name == "KvarError" else kelvaran.KvarError
    assert cls.__bases__ == (expected_base,)


def test_exceptions_behave_like_plain_exception_classes():
    exc = kelvaran.KvarPendingFullError("pending entries full: x")
    assert exc.args == ("pending entries full: x",)
    assert str(exc) == "pending entries full: x"
    assert isinstance(exc, kelvaran.KvarError) and isinstance(exc, Exception)


def test_reimport_after_removal_from_sys_modules_gives_the_same_class_objects(monkeypatch):
    first = kelvaran
    monkeypatch.delitem(sys.modules, "kelvaran")
    second = importlib.import_module("kelvaran")
    assert second is not first
    assert second.__all__ == first.__all__
    for name in first.__all__:
        assert getattr(second, name) is getattr(first, name)


def _fresh_module():
    spec = importlib.util.find_spec("kelvaran")
    return spec, importlib.util.module_from_spec(spec)


def test_exec_step_appends_to_an_existing_all_list():
    spec, module = _fresh_module()
    module.__all__ = ["already_there"]
    spec.loader.exec_module(module)
    assert module.__all__ == ["already_there"] + kelvaran.__all__
    assert module.StoreConfig is kelvaran.StoreConfig


def test_exec_step_fails_when_all_is_not_a_list():
    spec, module = _fresh_module()
    module.__all__ = ("already_there",)
    with pytest.raises(TypeError, match=r"^'tuple' object is not an instance of 'list'$"):
        spec.loader.exec_module(module)
    assert not hasattr(module, "KvarError")
