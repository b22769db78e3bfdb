"""Conventions every native class shares: naming, flags, docstrings."""

import inspect
import weakref

import pytest

import kelvaran

CLASS_DOCS = {
    "Store": "",  # only the text signature "Store()"
    "StoreConfig": "",  # only the text signature
    "Dataset": None,
    "QueryIterator": None,
    "DatasetQueue": "Python wrapper for DatasetQueue.\n\nMaintains an open queue on a dataset, "
    "allowing push and consumer\ngroup operations.",
    "DatasetQueueConsumer": "Python wrapper for DatasetQueueConsumer.\n\nPolls for new records "
    "from a consumer group with configurable timeout.\nMultiple consumers for the same group "
    "share progress via mmap.",
    "JournalQueue": "Python wrapper for the built-in journal queue.",
    "JournalQueueConsumer": "Python wrapper for a journal queue consumer.",
    "DataSetInfo": "Immutable dataset configuration info.",
    "DataSetState": "Mutable dataset state info.",
    "DataSetInspectResult": "Result of `Store.inspect_dataset()`.",
    "DatasetQueueConsumerInfo": "Public configuration for a dataset queue consumer group.",
    "DatasetQueueConsumerState": "Durable state for a dataset queue consumer group.",
    "DatasetQueueConsumerPendingEntry": "Pending queue record state returned by "
    "DatasetQueueConsumer.inspect().",
    "DatasetQueueConsumerInspectResult": "Result of DatasetQueueConsumer.inspect().",
}
CONSTRUCTIBLE = {"Store", "StoreConfig"}
ALL_CLASSES = sorted(CLASS_DOCS)


def test_the_table_covers_every_module_class():
    assert set(ALL_CLASSES) == set(kelvaran.__all__[16:])


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_class_reports_builtins_as_its_module_and_its_docstring(name):
    cls = getattr(kelvaran, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == CLASS_DOCS[name]


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_class_cannot_be_subclassed(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (getattr(kelvaran, name),), {})


@pytest.mark.parametrize("name", sorted(set(ALL_CLASSES) - CONSTRUCTIBLE))
def test_class_without_constructor_cannot_be_called(name):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(kelvaran, name)()


@pytest.mark.parametrize("make", [kelvaran.Store, kelvaran.StoreConfig, kelvaran.StoreConfig.default])
def test_instances_take_no_new_attributes_and_no_weak_references(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.some_attribute = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_store_text_signature_is_empty_parentheses():
    assert kelvaran.Store.__text_signature__ == "()"
    assert str(inspect.signature(kelvaran.Store)) == "()"


def test_store_can_be_made_without_arguments_only():
    assert type(kelvaran.Store()) is kelvaran.Store
    with pytest.raises(TypeError, match=r"^Store\.__new__\(\) takes 0 positional arguments but 1 was given$"):
        kelvaran.Store(1)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'x'"):
        kelvaran.Store(x=1)


@pytest.mark.parametrize(
    "name,attribute,value",
    [
        # A replaced __new__ would make instances whose native value was never built.
        ("Dataset", "__new__", staticmethod(lambda cls: object.__new__(cls))),
        ("Store", "__new__", staticmethod(lambda cls: None)),
        # A getter replaced on the class would change every instance at once.
        ("StoreConfig", "flush_interval", property(lambda self: 0)),
        ("StoreConfig", "default", classmethod(lambda cls: None)),
        ("Store", "new_attribute", 1),
    ],
)
def test_class_attributes_cannot_be_set_or_deleted(name, attribute, value):
    cls = getattr(kelvaran, name)
    before = cls.__dict__.get(attribute)
    with pytest.raises(TypeError, match="immutable type"):
        setattr(cls, attribute, value)
    if before is not None:
        with pytest.raises(TypeError, match="immutable type"):
            delattr(cls, attribute)
    assert cls.__dict__.get(attribute) is before

