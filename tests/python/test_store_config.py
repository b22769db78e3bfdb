"""StoreConfig: keyword-only construction into the engine value, read back by getters."""

import inspect

import pytest

import _kelvaran_testhooks as hooks
from kelvaran import StoreConfig

SIGNATURE = (
    "(*, flush_interval=15, idle_timeout=1800, data_segment_size=67108864, "
    "index_segment_size=16777216, initial_data_segment_size=262144, "
    "initial_index_segment_size=16384, compress_level=6, cache_max_memory=268435456, "
    "cache_idle_timeout=1800, retention_check_hour=0, enable_background_thread=True, "
    "enable_journal=True, read_only=None)"
)

# Getter name -> default, in signature order.
DEFAULTS = {
    "flush_interval": 15,
    "idle_timeout": 1800,
    "data_segment_size": 67108864,
    "index_segment_size": 16777216,
    "initial_data_segment_size": 262144,
    "initial_index_segment_size": 16384,
    "compress_level": 6,
    "cache_max_memory": 268435456,
    "cache_idle_timeout": 1800,
    "retention_check_hour": 0,
    "enable_background_thread": True,
    "enable_journal": True,
    "read_only": None,
}

# A value for each keyword that differs from its default and is stored as given.
CHANGED = {
    "flush_interval": 1,
    "idle_timeout": 0,
    "data_segment_size": 1048576,
    "index_segment_size": 65536,
    "initial_data_segment_size": 4096,
    "initial_index_segment_size": 2048,
    "compress_level": 3,
    "cache_max_memory": 0,
    "cache_idle_timeout": 31536000,
    "retention_check_hour": 23,
    "enable_background_thread": False,
    "enable_journal": False,
    "read_only": True,
}


def values(config):
    return {name: getattr(config, name) for name in DEFAULTS}


def test_class_docstring_is_the_constructor_text_signature():
    assert StoreConfig.__text_signature__ == SIGNATURE
    assert str(inspect.signature(StoreConfig)) == SIGNATURE
    assert list(inspect.signature(StoreConfig).parameters) == list(DEFAULTS)


def test_signature_defaults_are_what_the_getters_report():
    params = inspect.signature(StoreConfig).parameters
    assert {name: p.default for name, p in params.items()} == DEFAULTS
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())


def test_constructor_without_arguments_and_default_give_the_engine_defaults():
    assert values(StoreConfig()) == DEFAULTS
    assert values(StoreConfig.default()) == DEFAULTS
    assert type(StoreConfig.default()) is StoreConfig


def test_default_is_a_class_method_with_a_bare_text_signature():
    assert StoreConfig.default.__text_signature__ == "($cls)"
    assert StoreConfig.default.__self__ is StoreConfig
    with pytest.raises(TypeError):
        StoreConfig.default(1)


@pytest.mark.parametrize("name", list(CHANGED))
def test_each_keyword_reaches_its_own_getter_only(name):
    config = StoreConfig(**{name: CHANGED[name]})
    assert values(config) == {**DEFAULTS, name: CHANGED[name]}


def test_every_keyword_at_once():
    assert values(StoreConfig(**CHANGED)) == CHANGED


@pytest.mark.parametrize(
    "name,given,stored",
    [
        ("compress_level", 9, 9),
        ("compress_level", 12, 9),
        ("compress_level", 255, 9),
        ("retention_check_hour", 30, 23),
        ("retention_check_hour", 255, 23),
    ],
)
def test_compress_level_and_retention_hour_are_clamped(name, given, stored):
    assert getattr(StoreConfig(**{name: given}), name) == stored


@pytest.mark.parametrize("read_only", [None, False, True])
def test_read_only_keeps_unset_apart_from_false(read_only):
    assert StoreConfig(read_only=read_only).read_only is read_only


@pytest.mark.parametrize("keyword", ["flush_interval", "idle_timeout", "cache_idle_timeout"])
@pytest.mark.parametrize("seconds", [0, 1, 9223372037, 2**64 - 1])
def test_durations_keep_every_whole_number_of_seconds(keyword, seconds):
    assert getattr(StoreConfig(**{keyword: seconds}), keyword) == seconds


def test_sizes_are_not_validated_here():
    config = StoreConfig(data_segment_size=0, initial_data_segment_size=2**64 - 1)
    assert config.data_segment_size == 0
    assert config.initial_data_segment_size == 2**64 - 1


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_integer_keywords_accept_index_objects():
    config = StoreConfig(flush_interval=Index(7), compress_level=Index(2))
    assert (config.flush_interval, config.compress_level) == (7, 2)


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"compress_level": 256}, "out of range integral type conversion attempted"),
        ({"compress_level": -1}, "out of range integral type conversion attempted"),
        ({"retention_check_hour": 256}, "out of range integral type conversion attempted"),
        ({"flush_interval": -1}, "can't convert negative int to unsigned"),
        ({"data_segment_size": 2**64}, "int too big to convert"),
    ],
)
def test_out_of_range_values_raise_overflow_error_without_a_prefix(kwargs, message):
    with pytest.raises(OverflowError) as info:
        StoreConfig(**kwargs)
    assert str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "name,value,inner",
    [
        ("flush_interval", None, "'NoneType' object cannot be interpreted as an integer"),
        ("flush_interval", "5", "'str' object cannot be interpreted as an integer"),
        ("cache_max_memory", 1.5, "'float' object cannot be interpreted as an integer"),
        ("compress_level", None, "'NoneType' object cannot be interpreted as an integer"),
        ("enable_journal", None, "'None' is not an instance of 'bool'"),
        ("enable_background_thread", 1, "'int' object is not an instance of 'bool'"),
        ("read_only", 0, "'int' object is not an instance of 'bool'"),
    ],
)
def test_wrong_types_raise_type_error_naming_the_keyword(name, value, inner):
    with pytest.raises(TypeError) as info:
        StoreConfig(**{name: value})
    assert str(info.value) == f"argument '{name}': {inner}"
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == inner


def test_first_failing_keyword_in_signature_order_wins():
    # Keyword order in the call does not matter; conversion follows the signature.
    with pytest.raises(TypeError, match=r"^argument 'idle_timeout'"):
        StoreConfig(enable_journal=None, idle_timeout="x")


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((15,), {}, r"^StoreConfig\.__new__\(\) takes 0 positional arguments but 1 was given$"),
        ((), {"flush": 1}, r"^StoreConfig\.__new__\(\) got an unexpected keyword argument 'flush'$"),
    ],
)
def test_positional_and_unknown_arguments_are_refused(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        StoreConfig(*args, **kwargs)


def test_getters_are_read_only():
    config = StoreConfig()
    with pytest.raises(AttributeError):
        config.flush_interval = 5
    assert config.flush_interval == 15


def test_objects_compare_by_identity():
    a, b = StoreConfig(), StoreConfig()
    assert a != b and a == a


def test_config_is_accepted_where_a_store_config_instance_is_expected():
    assert hooks.take_config(StoreConfig(flush_interval=42)) == 42
    assert hooks.take_optional_config(StoreConfig.default()) == 15
    assert hooks.take_optional_config(None) is None
    assert hooks.take_optional_config() is None


@pytest.mark.parametrize("value,actual", [(5, "'int' object"), (None, "'None'"), (StoreConfig, "'type' object")])
def test_anything_else_is_refused_naming_store_config(value, actual):
    with pytest.raises(TypeError) as info:
        hooks.take_config(value)
    assert str(info.value) == f"argument 'config': {actual} is not an instance of 'StoreConfig'"


def test_instances_made_by_another_extension_are_of_the_same_class():
    config = hooks.make_store_config()
    assert type(config) is StoreConfig
    assert values(config) == DEFAULTS
