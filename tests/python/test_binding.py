"""The binding layer through the test hooks: argument binding, conversions,
results and the borrow flag."""

import gc
import weakref

import pytest

import _kelvaran_testhooks as hooks
from kelvaran import StoreConfig
from support import Index


# ---------------------------------------------------------------- binding


def test_parameters_bind_by_position_keyword_and_default():
    assert hooks.bind(1, 2, d=4) == (1, 2, 3, 4, None)
    assert hooks.bind(1, 2, 5, d=4, e=6) == (1, 2, 5, 4, 6)
    assert hooks.bind(d=4, b=2, a=1, e=None) == (1, 2, 3, 4, None)


@pytest.mark.parametrize(
    "fn,args,kwargs,message",
    [
        (hooks.bind, (), {"d": 0}, "bind() missing 2 required positional arguments: 'a' and 'b'"),
        (hooks.bind, (1,), {"d": 0}, "bind() missing 1 required positional argument: 'b'"),
        (hooks.bind, (1, 2), {}, "bind() missing 1 required keyword-only argument: 'd'"),
        (hooks.bind, (1, 2, 3, 4), {"d": 0},
         "bind() takes from 2 to 3 positional arguments but 4 were given"),
        (hooks.bind, (1, 2), {"a": 1, "d": 0}, "bind() got multiple values for argument 'a'"),
        (hooks.bind, (1, 2), {"d": 0, "z": 1}, "bind() got an unexpected keyword argument 'z'"),
        (hooks.take_u64, (1, 2), {}, "take_u64() takes 1 positional argument but 2 were given"),
        (hooks.raise_error, (), {}, "raise_error() missing 2 required positional arguments: "
         "'kind' and 'message'"),
    ],
)
def test_binding_errors_are_worded_like_cpython(fn, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda p: p.exclusive(), "Probe.exclusive() missing 1 required positional argument: 'value'"),
        (lambda p: p.shared(1, 2), "Probe.shared() takes 1 positional argument but 2 were given"),
        (lambda p: p.fail(1), "Probe.fail() takes no arguments (1 given)"),
    ],
)
def test_method_binding_errors_name_class_and_method(call, message):
    with pytest.raises(TypeError) as info:
        call(hooks.Probe())
    assert str(info.value) == message


def test_text_signatures_come_from_the_docstrings():
    assert hooks.bind.__text_signature__ == "(a, b, c=3, *, d, e=None)"
    assert hooks.Probe.exclusive.__text_signature__ == "($self, value)"
    assert hooks.Probe.exclusive.__doc__ == "Takes the exclusive borrow."


# ---------------------------------------------------------------- conversions

OK = [
    (hooks.take_i64, -(2**63), -(2**63)),
    (hooks.take_i64, 2**63 - 1, 2**63 - 1),
    (hooks.take_i64, True, 1),
    (hooks.take_i64, False, 0),
    (hooks.take_i64, Index(-5), -5),
    # Either side of CPython's one-digit ints (30-bit digits), which convert
    # from their digit, and an int subclass, which converts as an int.
    (hooks.take_i64, 0, 0),
    (hooks.take_i64, -1, -1),
    (hooks.take_i64, 2**30 - 1, 2**30 - 1),
    (hooks.take_i64, -(2**30 - 1), -(2**30 - 1)),
    (hooks.take_i64, 2**30, 2**30),
    (hooks.take_i64, -(2**30), -(2**30)),
    (hooks.take_i64, type("I", (int,), {"__index__": lambda self: 0})(-7), -7),
    (hooks.take_u64, 2**64 - 1, 2**64 - 1),
    (hooks.take_u64, Index(9), 9),
    (hooks.take_u8, 255, 255),
    (hooks.take_u8, Index(0), 0),
    (hooks.take_u16, 65535, 65535),
    (hooks.take_bool, True, True),
    (hooks.take_bool, False, False),
    (hooks.take_str, "na\u00efve", "na\u00efve"),
    (hooks.take_str, type("S", (str,), {})("sub"), "sub"),
    (hooks.take_optional_u64, None, None),
    (hooks.take_optional_u64, 7, 7),
]


@pytest.mark.parametrize("fn,value,expected", OK)
def test_accepted_argument_values(fn, value, expected):
    assert fn(value) == expected


RANGE = "out of range integral type conversion attempted"
OVERFLOW = [
    (hooks.take_i64, 2**63, "int too big to convert"),
    (hooks.take_i64, -(2**63) - 1, "int too big to convert"),
    (hooks.take_u64, -1, "can't convert negative int to unsigned"),
    (hooks.take_u64, 2**64, "int too big to convert"),
    (hooks.take_u8, 256, RANGE),
    (hooks.take_u8, -1, RANGE),
    (hooks.take_u16, 65536, RANGE),
    (hooks.take_u16, Index(-3), RANGE),
    (hooks.take_u8, 2**64, "Python int too large to convert to C long"),
]


@pytest.mark.parametrize("fn,value,message", OVERFLOW)
def test_out_of_range_values_raise_overflow_error_unchanged(fn, value, message):
    with pytest.raises(OverflowError) as info:
        fn(value)
    assert str(info.value) == message
    assert info.value.__cause__ is None


WRONG_TYPE = [
    (hooks.take_i64, "1", "'str' object cannot be interpreted as an integer"),
    (hooks.take_u64, 1.0, "'float' object cannot be interpreted as an integer"),
    (hooks.take_u8, None, "'NoneType' object cannot be interpreted as an integer"),
    (hooks.take_u16, b"1", "'bytes' object cannot be interpreted as an integer"),
    (hooks.take_bool, 1, "'int' object is not an instance of 'bool'"),
    (hooks.take_bool, None, "'None' is not an instance of 'bool'"),
    (hooks.take_str, b"x", "'bytes' object is not an instance of 'str'"),
    (hooks.take_str, None, "'None' is not an instance of 'str'"),
    (hooks.take_optional_u64, "x", "'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("fn,value,inner", WRONG_TYPE)
def test_wrong_types_raise_type_error_prefixed_with_the_argument(fn, value, inner):
    with pytest.raises(TypeError) as info:
        fn(value)
    assert str(info.value) == f"argument 'value': {inner}"
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == inner


class MyTypeError(TypeError):
    pass


def raise_my_type_error():
    raise MyTypeError("mine")


# Each conversion path that runs a caller's __index__.
SUBCLASS_FROM_HOOK = [
    ("i64", hooks.take_i64, Index(1, raise_my_type_error), "value"),
    ("u64", hooks.take_u64, Index(1, raise_my_type_error), "value"),
    ("u8", hooks.take_u8, Index(1, raise_my_type_error), "value"),
    ("optional_u64", hooks.take_optional_u64, Index(1, raise_my_type_error), "value"),
    ("byte_data_item", hooks.take_bytes, [1, Index(2, raise_my_type_error)], "data"),
]


@pytest.mark.parametrize("case,fn,value,name", SUBCLASS_FROM_HOOK, ids=[c[0] for c in SUBCLASS_FROM_HOOK])
def test_type_error_subclasses_from_a_hook_are_wrapped_like_type_error(case, fn, value, name):
    with pytest.raises(TypeError) as info:
        fn(value)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{name}': mine"
    assert type(info.value.__cause__) is MyTypeError
    assert info.value.__cause__.args == ("mine",)


def test_other_errors_from_a_hook_pass_unchanged():
    def fail():
        raise KeyError("k")

    with pytest.raises(KeyError):
        hooks.take_i64(Index(1, fail))


def test_str_with_lone_surrogate_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        hooks.take_str("\ud800")


def fake_numpy_bool(name="bool_", module="numpy", truth=None, raises=None):
    ns = {"__module__": module}
    if truth is not None:
        ns["__bool__"] = lambda self: truth
    if raises is not None:

        def fail(self):
            raise raises

        ns["__bool__"] = fail
    return type(name, (), ns)()


@pytest.mark.parametrize("name", ["bool_", "bool"])
@pytest.mark.parametrize("truth", [True, False])
def test_numpy_bool_scalars_convert_through_their_truth_slot(name, truth):
    assert hooks.take_bool(fake_numpy_bool(name, truth=truth)) is truth
    assert StoreConfig(enable_journal=fake_numpy_bool(name, truth=truth)).enable_journal is truth


@pytest.mark.parametrize(
    "obj,inner",
    [
        (fake_numpy_bool("int64", truth=True), "'int64' object is not an instance of 'bool'"),
        (fake_numpy_bool(module="numpyish", truth=True), "'bool_' object is not an instance of 'bool'"),
        (fake_numpy_bool(), "object of type 'bool_' does not define a '__bool__' conversion"),
    ],
)
def test_other_look_alikes_are_refused_as_bool(obj, inner):
    with pytest.raises(TypeError) as info:
        hooks.take_bool(obj)
    assert str(info.value) == f"argument 'value': {inner}"


def test_numpy_bool_truth_failure_propagates():
    with pytest.raises(ZeroDivisionError):
        hooks.take_bool(fake_numpy_bool(raises=ZeroDivisionError))


# ---------------------------------------------------------------- byte data


@pytest.mark.parametrize(
    "data,expected",
    [
        (b"abc", b"abc"),
        (b"", b""),
        (bytearray(b"xy"), b"xy"),
        ([97, 98, 99], b"abc"),
        ((0, 255), b"\x00\xff"),
        ([], b""),
        (memoryview(b"mv"), b"mv"),
        ([Index(7)], b"\x07"),
    ],
)
def test_byte_data_accepts_bytes_bytearray_and_sequences_of_small_ints(data, expected):
    assert hooks.take_bytes(data) == expected


@pytest.mark.parametrize(
    "data,error,message",
    [
        ("abc", TypeError, "argument 'data': cannot extract a `str` into a byte sequence"),
        (5, TypeError, "argument 'data': 'int' object is not an instance of 'Sequence'"),
        ({1, 2}, TypeError, "argument 'data': 'set' object is not an instance of 'Sequence'"),
        (None, TypeError, "argument 'data': 'None' is not an instance of 'Sequence'"),
        ([1, "a"], TypeError, "argument 'data': 'str' object cannot be interpreted as an integer"),
        ([1, 256], OverflowError, RANGE),
        ([-1], OverflowError, RANGE),
    ],
)
def test_byte_data_refusals(data, error, message):
    with pytest.raises(error) as info:
        hooks.take_bytes(data)
    assert str(info.value) == message


LIMIT = 4 * 1024 * 1024 + 1  # one item past the largest record


class LyingSequence:
    """Claims one item, yields zeros for ever."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return 0


def test_sequence_conversion_stops_one_item_past_the_largest_record():
    assert hooks.take_bytes_len([1] * (LIMIT + 10)) == LIMIT
    assert hooks.take_bytes_len([1] * (LIMIT - 1)) == LIMIT - 1
    assert hooks.take_bytes_len(LyingSequence()) == LIMIT


def test_bytes_objects_are_not_cut_at_the_item_limit():
    assert hooks.take_bytes_len(bytes(LIMIT + 10)) == LIMIT + 10


class ShortSequence:
    """Claims a huge length but holds two items."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError
        return i + 1


def test_sequence_length_is_never_trusted_for_allocation():
    assert hooks.take_bytes(ShortSequence()) == b"\x01\x02"


# ---------------------------------------------------------------- results


def test_result_conversions():
    assert hooks.make_record(-5, b"xyz") == (-5, b"xyz")
    assert hooks.make_record_length(2**63 - 1, 7) == (2**63 - 1, 7)
    assert hooks.make_list(3) == [0, 1, 2]
    assert hooks.make_list(0) == []
    assert hooks.make_optional(True) == "present"
    assert hooks.make_optional(False) is None
    assert hooks.take_str("x") == "x"


def test_paths_that_are_not_utf8_get_replacement_characters():
    assert hooks.path_text(b"/data/caf\xc3\xa9") == "/data/caf\u00e9"
    assert hooks.path_text(b"/data/a\xffb") == "/data/a\ufffdb"


# ---------------------------------------------------------------- borrow flag


def test_probe_slots_and_getter():
    probe = hooks.Probe()
    assert probe.exclusive(4) == 4
    assert probe.calls == 1
    assert repr(probe) == "Probe(calls=1)"
    assert iter(probe) is probe
    assert list(probe) == [3, 2, 1]
    assert list(probe) == []


# (method taking the borrow, re-entry from inside its argument conversion, error or None)
REENTRY = [
    ("exclusive", lambda p: p.calls, "Already mutably borrowed"),
    ("exclusive", lambda p: p.shared(1), "Already mutably borrowed"),
    ("exclusive", lambda p: repr(p), "Already mutably borrowed"),
    ("exclusive", lambda p: p.exclusive(1), "Already borrowed"),
    ("shared", lambda p: p.exclusive(1), "Already borrowed"),
    ("shared", lambda p: p.shared(1), None),
    ("shared", lambda p: p.calls, None),
    ("unborrowed", lambda p: p.exclusive(1), None),
]


@pytest.mark.parametrize("outer,reenter,error", REENTRY)
def test_reentering_an_object_during_a_call_respects_its_borrow(outer, reenter, error):
    probe = hooks.Probe()
    call = getattr(probe, outer)
    hook = Index(1, lambda: reenter(probe))
    if error is None:
        assert call(hook) == 1
    else:
        with pytest.raises(RuntimeError) as info:
            call(hook)
        assert info.value.args == (error,)
    # Every path releases the borrow again.
    assert probe.exclusive(2) == 2


@pytest.mark.parametrize("fail", [lambda p: p.fail(), lambda p: p.fault(), lambda p: p.exclusive("x")])
def test_borrow_is_released_when_the_call_fails(fail):
    probe = hooks.Probe()
    with pytest.raises(BaseException):
        fail(probe)
    assert probe.exclusive(3) == 3
    assert probe.calls == 1


# ---------------------------------------------------------------- cycle collector


class Box:
    """A plain object that can be weakly referenced."""


# (how the box comes to be reachable from a native holder, whether that forms a cycle)
HOLDINGS = [
    ("cycle_through_the_box_attribute", lambda box: setattr(box, "holder", hooks.Holder(box)), True),
    ("cycle_through_two_holders", lambda box: setattr(box, "holder", hooks.Holder(hooks.Holder(box))), True),
    ("no_cycle", lambda box: hooks.Holder(box), False),
]


@pytest.mark.parametrize("name,hold,cycle", HOLDINGS, ids=[h[0] for h in HOLDINGS])
def test_objects_held_by_a_native_instance_are_freed_also_in_a_cycle(name, hold, cycle):
    box = Box()
    hold(box)
    ref = weakref.ref(box)
    del box
    if cycle:
        gc.collect()
    assert ref() is None


def test_a_cycle_survives_collection_while_it_is_reachable():
    box = Box()
    box.holder = hooks.Holder(box)
    gc.collect()
    assert box.holder.value is box


def test_the_collector_sees_the_held_object_and_the_type():
    box = Box()
    holder = hooks.Holder(box)
    assert gc.is_tracked(holder)
    assert set(map(id, gc.get_referents(holder))) == {id(box), id(hooks.Holder)}
