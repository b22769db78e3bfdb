"""Engine errors and internal faults as Python sees them, raised through the test hooks."""

import os

import pytest

import _kelvaran_testhooks as hooks
import kelvaran

# Engine kind number, the class it is raised as, and its display text for the
# message "msg" (version 3 for UnsupportedVersion).
KINDS = [
    (0, "KvarIoError", "I/O error: msg"),
    (1, "KvarInvalidDataError", 'invalid file magic: expected b"KVAR"'),
    (2, "KvarInvalidDataError", "unsupported version: 3"),
    (3, "KvarMmapError", "mmap error: msg"),
    (4, "KvarCompressionError", "compression error: msg"),
    (5, "KvarDecompressionError", "decompression error: msg"),
    (6, "KvarInvalidDataError", "invalid data: msg"),
    (7, "KvarNotFoundError", "not found: msg"),
    (8, "KvarExpiredError", "expired: msg"),
    (9, "KvarAlreadyExistsError", "already exists: msg"),
    (10, "KvarSegmentFullError", "segment full (expansion needed)"),
    (11, "KvarQueueAlreadyOpenError", "queue already open: msg"),
    (12, "KvarQueueNotOpenError", "queue not open: msg"),
    (13, "KvarConsumerGroupNotFoundError", "consumer group not found: msg"),
    (14, "KvarConsumerGroupExistsError", "consumer group already exists: msg"),
    (15, "KvarQueueClosedError", "queue closed: msg"),
    (16, "KvarPendingFullError", "pending entries full: msg"),
]


@pytest.mark.parametrize("kind,name,text", KINDS)
def test_engine_error_raises_its_class_with_the_display_text(kind, name, text):
    with pytest.raises(kelvaran.KvarError) as info:
        hooks.raise_error(kind, "msg", version=3)
    assert type(info.value) is getattr(kelvaran, name)
    assert info.value.args == (text,)
    assert str(info.value) == text


def test_every_exception_class_but_the_base_is_reachable_from_some_kind():
    raised = {name for _, name, _ in KINDS}
    assert raised == set(kelvaran.__all__[1:16])


def test_io_error_from_an_os_code_carries_the_system_text():
    with pytest.raises(kelvaran.KvarIoError) as info:
        hooks.raise_error(0, "", os_code=2)
    assert str(info.value) == f"I/O error: {os.strerror(2)} (os error 2)"


def test_message_text_that_is_not_utf8_clean_is_still_raised():
    with pytest.raises(kelvaran.KvarNotFoundError) as info:
        hooks.raise_error(7, "caf\u00e9")
    assert str(info.value) == "not found: caf\u00e9"


def internal_fault_class():
    with pytest.raises(BaseException) as info:
        hooks.raise_internal_fault("probe")
    return type(info.value)


@pytest.mark.parametrize("raiser", [hooks.raise_internal_fault, hooks.raise_std_exception])
def test_cpp_exceptions_surface_as_the_internal_fault_exception(raiser):
    with pytest.raises(BaseException) as info:
        raiser("it broke")
    cls = type(info.value)
    assert cls is internal_fault_class()
    assert (cls.__module__, cls.__name__) == ("kelvaran", "InternalFault")
    assert cls.__bases__ == (BaseException,)
    assert info.value.args == ("it broke",)


def test_except_exception_does_not_catch_an_internal_fault():
    with pytest.raises(BaseException) as info:
        try:
            hooks.raise_internal_fault("deep")
        except Exception:  # noqa: BLE001 - this is what must not happen
            pytest.fail("an internal fault was caught as an Exception")
    assert not isinstance(info.value, Exception)


def test_unknown_error_kind_is_a_value_error():
    with pytest.raises(ValueError):
        hooks.raise_error(17, "")


@pytest.mark.parametrize("call", [hooks.make_broken, lambda: hooks.take_broken(1)])
def test_class_that_cannot_be_created_reports_unraisable_and_faults(monkeypatch, call):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    for attempt in (1, 2):  # nothing is cached after a failure: each use tries again
        with pytest.raises(BaseException) as info:
            call()
        assert type(info.value) is internal_fault_class()
        assert info.value.args == ("An error occurred while initializing class Broken",)
        assert len(reports) == attempt
        assert type(reports[-1].exc_value) is RuntimeError
        assert str(reports[-1].exc_value) == "invalid slot offset"
