"""Indrel: numbering of (label, subscripts) pairs, bounds, serial form."""

import numpy as np
import pytest

from calyxa_transpiler.core.indrel import Indrel, IntegerBound


@pytest.fixture
def reg():
    return Indrel({}, var_num=0, integer_bound={}, continuous_bound={})


def test_record_shape():
    assert Indrel({}, 0, {}, {}) == Indrel(var_map={}, var_num=0, integer_bound={}, continuous_bound={})
    assert repr(IntegerBound(0, 1)) == "IntegerBound(lower=0, upper=1)"
    with pytest.raises(TypeError):
        hash(IntegerBound(0, 1))


def test_numbering_in_order_of_first_registration(reg):
    got = [reg.add_variable(label=l, subscripts=s) for l, s in [("x", (0,)), ("y", ()), ("x", (1,)), ("x", (0,))]]
    assert got == [0, 1, 2, 0]
    assert reg.var_num == 3
    assert list(reg.var_map.items()) == [("x", {(0,): 0, (1,): 2}), ("y", {(): 1})]
    assert list(reg.var_map["x"]) == [(0,), (1,)]


def test_starts_at_var_num():
    reg = Indrel({}, 5, {}, {})
    assert reg.add_variable("a", ()) == 5 and reg.var_num == 6


def test_bounds(reg):
    assert reg.add_int_variable(label="n", subscripts=(), lower=0, upper=3) == 0
    assert reg.add_int_variable(label="n", subscripts=(), lower=1, upper=4) == 0
    assert reg.integer_bound == {"n": {(): IntegerBound(lower=1, upper=4)}}
    assert reg.add_cont_variable(label="n", subscripts=(), lower=0.5, upper=2.5) == 0
    assert reg.continuous_bound == {"n": {(): IntegerBound(0.5, 2.5)}}
    assert reg.add_variable(label="b", subscripts=(2,)) == 1
    assert reg.add_int_variable(label="b", subscripts=(2,), lower=0, upper=1) == 1
    assert list(reg.integer_bound) == ["n", "b"] and reg.var_num == 2
    lower = np.array(0)  # bounds are stored as given
    reg.add_cont_variable(label="c", subscripts=(0, 1), lower=lower, upper=None)
    assert reg.continuous_bound["c"][(0, 1)].lower is lower


@pytest.mark.parametrize(
    "method, kwargs, error, message",
    [
        ("add_variable", dict(label="x", subscripts=[0]), TypeError,
         "Argument 'subscripts' has incorrect type (expected tuple, got list)"),
        ("add_variable", dict(label=3, subscripts=()), TypeError,
         "Argument 'label' has incorrect type (expected str, got int)"),
        ("add_variable", dict(label="x", subscripts=None), TypeError,
         "Argument 'subscripts' has incorrect type (expected tuple, got NoneType)"),
        ("add_variable", dict(label="x"), TypeError, "add_variable() takes exactly 3 positional arguments (2 given)"),
        ("add_int_variable", dict(label="x", subscripts=(), lower=0), TypeError,
         "add_int_variable() takes exactly 5 positional arguments (4 given)"),
    ],
)
def test_argument_errors(reg, method, kwargs, error, message):
    with pytest.raises(error) as info:
        getattr(reg, method)(**kwargs)
    assert str(info.value) == message
    assert reg.var_num == 0 and reg.var_map == {}


def test_bound_is_stored_before_the_label_check(reg):
    with pytest.raises(TypeError, match="Argument 'label'"):
        reg.add_int_variable(label=3, subscripts=(), lower=0, upper=1)
    assert reg.integer_bound == {3: {(): IntegerBound(0, 1)}} and reg.var_map == {}
    with pytest.raises(TypeError, match="unhashable"):
        reg.add_cont_variable(label="y", subscripts=[0], lower=0, upper=1)
    assert reg.continuous_bound == {"y": {}}


def test_result_must_be_an_int():
    reg = Indrel({}, 1.5, {}, {})
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        reg.add_variable(label="x", subscripts=())
    assert reg.var_map == {"x": {(): 1.5}} and reg.var_num == 2.5
    reg = Indrel({"x": {(): 0.0}}, 1, {}, {})
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        reg.add_int_variable(label="x", subscripts=(), lower=0, upper=1)


def test_subclass_registration_goes_through_its_add_variable():
    calls = []

    class Logged(Indrel):
        def add_variable(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().add_variable(*args, **kwargs)

    reg = Logged({}, 0, {}, {})
    assert reg.add_int_variable(label="n", subscripts=(1,), lower=0, upper=2) == 0
    assert calls == [(("n", (1,)), {})]  # positional, as registration always does
    assert reg.integer_bound == {"n": {(1,): IntegerBound(0, 2)}}


@pytest.mark.parametrize("method", ["add_int_variable", "add_cont_variable"])
def test_registration_goes_through_a_patched_add_variable(reg, monkeypatch, method):
    calls = []
    original = Indrel.add_variable

    def patched(self, label, subscripts):
        calls.append((label, subscripts))
        return original(self, label, subscripts)

    monkeypatch.setattr(Indrel, "add_variable", patched)
    assert getattr(reg, method)(label="n", subscripts=(1,), lower=0, upper=2) == 0
    assert calls == [("n", (1,))]


# ------------------------------------------------------------------------------------------------
# serial form


def test_serial_form(reg):
    reg.add_variable(label="x", subscripts=(0, 0))
    reg.add_variable(label="x", subscripts=(0, 1))
    assert reg.to_serializable() == {
        "class": "Indrel",
        "var_map": {"x": {"subscripts": [(0, 0), (0, 1)], "index": [0, 1]}},
        "var_num": 2,
        "integer_bound": {},
    }
    reg = Indrel({}, 0, {}, {})
    reg.add_int_variable(label="n", subscripts=(), lower=0, upper=5)
    reg.var_map["empty"] = {}
    form = reg.to_serializable()
    assert list(form) == ["class", "var_map", "var_num", "integer_bound"]
    assert form["integer_bound"] == {"n": {"subscripts": [()], "bound": [{"lower": 0, "upper": 5}]}}
    assert form["var_map"] == {"n": {"subscripts": [()], "index": [0]}, "empty": {"subscripts": [], "index": []}}
    assert Indrel.from_serializable(form) == reg


def test_from_serializable_drops_continuous_bounds_and_converts_subscripts(reg):
    reg.add_cont_variable(label="c", subscripts=(1,), lower=0.0, upper=1.0)
    back = Indrel.from_serializable(reg.to_serializable())
    assert back.var_map == reg.var_map and back.var_num == 1 and back.continuous_bound == {}
    form = {"class": "Indrel", "var_map": {"x": {"subscripts": [[0, 1], [2, 3], [4]], "index": [7, 8]}},
            "var_num": 9, "integer_bound": {"x": {"subscripts": [[0, 1]], "bound": [{"lower": 1, "upper": 2}]}}}
    back = Indrel.from_serializable(form)
    assert back.var_map == {"x": {(0, 1): 7, (2, 3): 8}}
    assert back.integer_bound == {"x": {(0, 1): IntegerBound(1, 2)}}

    class Sub(Indrel):
        pass

    assert type(Sub.from_serializable(form)) is Indrel


@pytest.mark.parametrize(
    "form, error, message",
    [
        ({"class": "SubstitutedExpression"}, ValueError, "Invalid class: SubstitutedExpression"),
        ({"class": 3}, ValueError, "Invalid class: 3"),
        ({}, KeyError, "'class'"),
        ({"class": "Indrel", "var_map": {}}, KeyError, "'integer_bound'"),
        ({"class": "Indrel", "var_map": {"x": {"index": []}}}, KeyError, "'subscripts'"),
        ({"class": "Indrel", "var_map": {}, "integer_bound": {}}, KeyError, "'var_num'"),
        ({"class": "Indrel", "var_map": {}, "integer_bound": {"n": {"subscripts": [()], "bound": [{"lower": 0}]}}},
         KeyError, "'upper'"),
    ],
)
def test_from_serializable_errors(form, error, message):
    with pytest.raises(error) as info:
        Indrel.from_serializable(form)
    assert str(info.value) == message


def test_from_serializable_argument_type():
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected dict, got list\)$"):
        Indrel.from_serializable([])
