"""DictionaryObject: a mapping's entries as attributes."""
import pytest

from velto.__internal.utils.other import DictionaryObject


def test_plain_class_with_constructor_only():
    assert DictionaryObject.__bases__ == (object,)
    assert [k for k in vars(DictionaryObject) if not k.startswith("__")] == []
    assert vars(DictionaryObject(data={})) == {}


def test_installation_arguments_read_as_attributes():
    weights = [{"name": "best.pt"}]
    args = {"algorithm_name": "yolo", "version": None, "weights": weights, "dataset": {"name": "cars"}}
    obj = DictionaryObject(args)
    assert (obj.algorithm_name, obj.version) == ("yolo", None)
    assert obj.weights is weights  # shared, not copied
    assert obj.dataset == {"name": "cars"} and not hasattr(obj.dataset, "name")  # nested mapping stays a mapping
    assert list(vars(obj)) == list(args)  # the mapping's order
    with pytest.raises(AttributeError):
        obj.project_id


@pytest.mark.parametrize("key", ["with-hyphen", "with blank", "1starts_with_digit", ""])
def test_non_identifier_keys_reachable_by_name(key):
    obj = DictionaryObject({key: "v"})
    assert getattr(obj, key) == "v"


def test_non_string_key_kept_but_unreachable():
    obj = DictionaryObject({1: "one", ("t",): "tuple", "a": "b"})
    assert vars(obj) == {1: "one", ("t",): "tuple", "a": "b"}
    assert obj.a == "b"


def test_pairs_last_value_wins():
    obj = DictionaryObject([("a", 1), ("b", 2), ("a", 3)])
    assert vars(obj) == {"a": 3, "b": 2}


def test_object_and_mapping_are_independent_afterwards():
    data = {"a": 1, "items": [1]}
    obj = DictionaryObject(data)
    data["b"] = 2
    data["a"] = 10
    del data["items"]
    assert not hasattr(obj, "b") and obj.a == 1 and obj.items == [1]
    obj.a = 5
    obj.c = 6
    del obj.items
    assert data == {"a": 10, "b": 2}
    assert vars(obj) == {"a": 5, "c": 6}


def test_shared_list_changes_show_in_mapping():
    data = {"weights": []}
    DictionaryObject(data).weights.append("w")
    assert data["weights"] == ["w"]


@pytest.mark.parametrize(
    "data, error",
    [(5, TypeError), (None, TypeError), ([1, 2], TypeError), (["abc"], ValueError), ([("a",)], ValueError)],
)
def test_bad_data_raises(data, error):
    with pytest.raises(error):
        DictionaryObject(data)
