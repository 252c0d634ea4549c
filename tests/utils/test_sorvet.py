"""Rough checks of values against typing annotations and the type errors built from them."""

import collections
import collections.abc as abc
import sys
import typing

import numpy as np
import pytest

from calyxa_transpiler.utils import sorvet


class Spy(type):
    """Metaclass that records which classes the instance test was asked about."""

    asked: list = []

    def __instancecheck__(cls, obj):
        Spy.asked.append(cls.__name__)
        return super().__instancecheck__(obj)


class Later(metaclass=Spy):
    pass


class TripleDict(dict, typing.Generic[typing.TypeVar("K"), typing.TypeVar("V"), typing.TypeVar("W")]):
    pass


CHECKS = [
    # unions: Optional takes the union road
    (None, typing.Optional[int], True),
    ("a", typing.Optional[int], False),
    (1, typing.Union[int, str], True),
    ("a", typing.Union[int, str], True),
    (1.0, typing.Union[int, str], False),
    # mappings: outer class, then the first value and the first key
    ({}, dict[str, int], True),
    ({"a": 1}, dict[str, int], True),
    ({"a": "b"}, dict[str, int], False),
    ({1: 2}, dict[str, int], False),
    ({"a": 1, 2: "b"}, dict[str, int], True),
    (collections.OrderedDict(a=1), abc.Mapping[str, int], True),
    ([("a", 1)], dict[str, int], False),
    ({"a": [1.0]}, dict[str, list[float]], True),
    ({"a": [1]}, dict[str, list[float]], False),
    # sequences: outer class, then the first element only
    ([], list[int], True),
    ([1, "a"], list[int], True),
    (["a", 1], list[int], False),
    ("abc", list[int], False),
    ((1,), list[int], False),
    ("abc", abc.Sequence[str], True),
    (["abc"], list[str], True),
    ((1, "a"), typing.Tuple[int, str], True),
    (("a", 1), tuple[int, str], True),  # the first element may be any of the classes
    ((1.0, "a"), tuple[int, str], False),
    # everything else passes once the outer class fits
    (np.zeros(3), np.ndarray, True),
    ([1.0], np.ndarray, False),
    ({1, "a"}, set[int], True),
    (None, type(None), True),
    (True, int, True),
    (1, float, False),
    ("Foo", str, True),
    # `X | Y` is a union like typing.Union
    (1, int | str, True),
    (None, int | None, True),
    (1.0, int | str, False),
    ([1], list[int] | None, True),
    (["a"], list[int] | None, False),
    ([None], list[int | None], True),
    ({"a": None}, dict[str, float | None], True),
    # one-argument generics inside others check their own argument
    ([[1]], list[list[int]], True),
    ([["a"]], list[list[int]], False),
    ([[]], list[list[int]], True),
    ([(1,)], list[list[int]], False),
    ({"a": [[1]]}, dict[str, list[list[int]]], True),
    ({"a": [["x"]]}, dict[str, list[list[int]]], False),
    ([{"a": 1}], list[dict[str, int]], True),
    ([{"a": "b"}], list[dict[str, int]], False),
    ([[1]], list[typing.Optional[list[int]]], True),
    ([None], list[typing.Optional[list[int]]], True),
    ([[1]], typing.List[typing.Sequence[int]], True),
    # tuple[T, ...] checks the elements against T
    ((1, 2), tuple[int, ...], True),
    (("a", 1), tuple[int, ...], False),
    ((), tuple[int, ...], True),
    (((1,), (2,)), typing.Tuple[tuple[int, ...], ...], True),
    (((1,), ("a",)), tuple[tuple[int, ...], ...], True),
    ((("a",),), tuple[tuple[int, ...], ...], False),
    ([1], tuple[int, ...], False),
    # typing.Any fits everything, wherever it stands
    (object(), typing.Any, True),
    (None, typing.Any, True),
    ([object()], list[typing.Any], True),
    ({1: object()}, dict[typing.Any, typing.Any], True),
    ({"a": 1}, dict[str, typing.Any], True),
    ({1: 1}, dict[str, typing.Any], False),
    ((1, None), tuple[typing.Any, ...], True),
    # bare container classes check the outer class only
    ([1], list, True),
    ([[1]], list, True),
    ({"a": 1}, dict, True),
    ({"a": 1}, typing.Dict, True),
    ([1], typing.List, True),
    ([1], abc.Sequence, True),
    (b"ab", bytes, True),
    ((1, 2), tuple, True),
    ([[1]], list[list], True),
    ([{"a": 1}], list[dict], True),
    ((["x"], 2), tuple[list, int], True),
    (({"a": 1}, 2), tuple[dict, int], True),
    ("abc", list, False),
    ({"a": 1}, list, False),
]


@pytest.mark.parametrize("obj, type_, expected", CHECKS)
def test_is_roughly_correct_type(obj, type_, expected):
    assert sorvet.is_roughly_correct_type(obj, type_) is expected
    if expected:
        assert sorvet.raise_type_error("v", obj, type_) is None
    else:
        with pytest.raises(TypeError, match=r"^Type of `v` is "):
            sorvet.raise_type_error("v", obj, type_)


def test_union_stops_at_the_first_fitting_argument():
    Spy.asked.clear()
    assert sorvet.is_roughly_correct_type(1, typing.Union[int, Later]) is True
    assert sorvet.is_roughly_correct_type(1, int | Later) is True
    assert Spy.asked == []
    assert sorvet.is_roughly_correct_type("a", typing.Union[int, Later]) is False
    assert Spy.asked == ["Later"]


@pytest.mark.parametrize(
    "obj, name",
    [
        ([], "list[Any]"),
        ([1, "a"], "list[int]"),
        ((1, 2), "tuple[int]"),
        ({}, "dict[Any, Any]"),
        ({"a": [1.0]}, "dict[str, list[float]]"),
        ({1: "a", "b": 2}, "dict[int, str]"),
        ([[]], "list[list[Any]]"),
        ([{}], "list[dict[Any, Any]]"),
        (None, "NoneType"),
        ("abc", "str"),
        (b"ab", "bytes[int]"),
        (range(0), "range[Any]"),
        ({1, 2}, "set"),
        (np.zeros(2), "ndarray"),
        (collections.OrderedDict(a=(1,)), "OrderedDict[str, tuple[int]]"),
    ],
)
def test_type_name(obj, name):
    assert sorvet._type_name(obj) == name


@pytest.mark.parametrize(
    "obj, type_, message",
    [
        ([1], dict[str, int], "Type of `x` is list[int], but dict[str, int] is expected."),
        ("a", int, "Type of `x` is str, but <class 'int'> is expected."),
        ("a", typing.Optional[int], "Type of `x` is str, but typing.Optional[int] is expected."),
        ([], dict, "Type of `x` is list[Any], but <class 'dict'> is expected."),
        (1.5, int | None, "Type of `x` is float, but int | None is expected."),
    ],
)
def test_raise_type_error_message(obj, type_, message):
    with pytest.raises(TypeError) as info:
        sorvet.raise_type_error("x", obj, type_)
    assert str(info.value) == message


def test_string_annotation_printed_as_written(monkeypatch):
    monkeypatch.setattr(sorvet, "is_roughly_correct_type", lambda obj, type_: False)
    with pytest.raises(TypeError) as info:
        sorvet.raise_type_error("x", {"a": (1,)}, "Mapping[str, int]")
    assert str(info.value) == "Type of `x` is dict[str, tuple[int]], but Mapping[str, int] is expected."


def test_calls_go_through_the_module_namespace(monkeypatch):
    real_check, real_name = sorvet.is_roughly_correct_type, sorvet._type_name
    checked, named = [], []

    def check(obj, type_):
        checked.append((obj, type_))
        return real_check(obj, type_)

    def name(obj):
        named.append(obj)
        return real_name(obj)

    monkeypatch.setattr(sorvet, "is_roughly_correct_type", check)
    monkeypatch.setattr(sorvet, "_type_name", name)
    with pytest.raises(TypeError, match=r"^Type of `d` is dict\[str, list\[str\]\], but "):
        sorvet.raise_type_error("d", {"k": ["s"]}, dict[str, list[int]])
    # the first value is checked before the first key; a list's element against the argument tuple
    assert checked == [
        ({"k": ["s"]}, dict[str, list[int]]),
        (["s"], list[int]),
        ("s", (int,)),
        ("k", str),
    ]
    # the type name is computed before the annotation is turned into text, the key before the value
    assert named == [{"k": ["s"]}, "k", ["s"], "s"]


def test_the_sequence_test_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(sorvet, "Sequence", tuple)
    assert sorvet._type_name([(1,)]) == "list"
    assert sorvet._type_name(([1],)) == "tuple[list]"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: sorvet.raise_type_error(None, 1, int), TypeError,
         "Argument 'var_name' has incorrect type (expected str, got NoneType)"),
        (lambda: sorvet.raise_type_error(b"x", 1, int), TypeError,
         "Argument 'var_name' has incorrect type (expected str, got bytes)"),
        # refused before anything is checked, even for a fitting value
        (lambda: sorvet.raise_type_error(type("S", (str,), {})("x"), 1, int), TypeError,
         "Argument 'var_name' has incorrect type (expected str, got S)"),
        (lambda: sorvet.raise_type_error("x", 1), TypeError,
         "raise_type_error() takes exactly 3 positional arguments (2 given)"),
        (lambda: sorvet.is_roughly_correct_type(1, int, None), TypeError,
         "is_roughly_correct_type() takes exactly 2 positional arguments (3 given)"),
        (lambda: sorvet._type_name(obj=1, type_=int), TypeError,
         "_type_name() got an unexpected keyword argument 'type_'"),
        # errors of the check reach the caller unchanged
        (lambda: sorvet.is_roughly_correct_type({"a": 1}, abc.Collection[str]), ValueError,
         "need more than 1 value to unpack"),
        (lambda: sorvet.raise_type_error("x", TripleDict(a=1), TripleDict[str, int, int]), ValueError,
         "too many values to unpack (expected 2)"),
        (lambda: sorvet.raise_type_error("x", 1, "int"), TypeError,
         "isinstance() arg 2 must be a type, a tuple of types, or a union"),
        # several arguments form a class tuple, which the instance test checks as it is
        (lambda: sorvet.is_roughly_correct_type(("a", [2]), tuple[int, list[int]]), TypeError,
         "isinstance() argument 2 cannot be a parameterized generic"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_keywords_accepted():
    assert sorvet.raise_type_error(type_=int, obj=1, var_name="x") is None
    assert sorvet.is_roughly_correct_type(1, type_=str) is False
    assert sorvet._type_name(obj=[1]) == "list[int]"


def _self_containing():
    lst = []
    lst.append(lst)
    dct = {}
    dct["k"] = dct
    return [lst, dct, [lst], {"a": [dct]}]


@pytest.mark.parametrize("obj", _self_containing())
@pytest.mark.parametrize("limit", [None, 10**7])
def test_self_containing_values_raise_recursion_error(obj, limit):
    old = sys.getrecursionlimit()
    if limit:
        # far beyond what the C stack can hold: the guard must still stop first
        sys.setrecursionlimit(limit)
    try:
        with pytest.raises(RecursionError):
            sorvet._type_name(obj)
        with pytest.raises(RecursionError):
            sorvet.raise_type_error("x", obj, int)
    finally:
        sys.setrecursionlimit(old)
    # the check only goes as deep as the annotation
    assert sorvet.is_roughly_correct_type(obj, type(obj)) is True
    assert sorvet.is_roughly_correct_type(obj, list[list[list[list]]]) is isinstance(obj, list)
