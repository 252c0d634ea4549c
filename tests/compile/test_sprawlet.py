"""Forall expansion (module sprawlet): order, bindings, conditions, errors."""

import pytest

from calyxa_transpiler.core.compile import sprawlet as sprawlet_module
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute import substitutable_expr as se
from calyxa_transpiler.exceptions import SubstituteError

sprawlet = sprawlet_module.sprawlet


class Cond(se.SubstitutableCondition):
    """A condition on the current element values."""

    def __init__(self, test):
        self.test = test

    def _substitute(self, var_map, instance_data):
        return self.test(instance_data.indices)


class CountedElement(se.Element):
    """An element that counts how often its range is asked for."""

    calls = 0

    def get_index_values(self, var_map, instance_data):
        type(self).calls += 1
        return super().get_index_values(var_map, instance_data)


def elem(name, end, start=0):
    wrap = lambda v: v if isinstance(v, se.SubstitutableExpr) else se.Number(v)
    return se.Element(name, wrap(start), wrap(end))


def always():
    return se.TrueCondition()


def data():
    return InstanceData({}, {}, [])


def test_empty_forall_gives_one_empty_combination_and_binds_nothing():
    d = data()
    d.indices["i"] = 7
    assert sprawlet([], d) == [[]]
    assert dict(d.indices) == {"i": 7}


@pytest.mark.parametrize(
    "forall, expected, bound",
    [
        ([(elem("i", 3), always())], [[0], [1], [2]], {"i": 2}),
        ([(elem("i", 0), always())], [], {}),
        ([(elem("i", 3), Cond(lambda ix: False))], [], {"i": 2}),
        # j != i: the last value tried (2 for j) stays bound though its condition failed.
        ([(elem("i", 3), always()), (elem("j", 3), Cond(lambda ix: ix["i"] != ix["j"]))],
         [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]], {"i": 2, "j": 2}),
        # An inner range read with the outer element bound: j from 0 to i.
        ([(elem("i", 3), always()), (elem("j", elem("i", 0)), always())],
         [[1, 0], [2, 0], [2, 1]], {"i": 2, "j": 1}),
        # Fractional bounds truncate toward zero.
        ([(elem("i", 3.7, start=1.9), always())], [[1], [2]], {"i": 2}),
    ],
    ids=["one", "empty-range", "none-passes", "j-not-i", "inner-range-reads-outer", "fractional"],
)
def test_expansion(forall, expected, bound):
    d = data()
    result = sprawlet(forall, d)
    assert result == expected
    assert dict(d.indices) == bound
    # Every combination is its own list.
    assert len({id(c) for c in result}) == len(result)
    if result:
        result[0].append(99)
        assert all(len(c) == len(forall) for c in result[1:])


def test_failing_outer_value_skips_inner_ranges():
    CountedElement.calls = 0
    j = CountedElement("j", se.Number(0), se.Number(2))
    d = data()
    result = sprawlet([(elem("i", 3), Cond(lambda ix: ix["i"] < 2)), (j, always())], d)
    assert result == [[0, 0], [0, 1], [1, 0], [1, 1]]
    assert CountedElement.calls == 2
    assert dict(d.indices) == {"i": 2, "j": 1}


def test_three_levels_lexicographic():
    forall = [(elem(n, 2), always()) for n in "abc"]
    assert sprawlet(forall, data()) == [[a, b, c] for a in range(2) for b in range(2) for c in range(2)]


def test_substitute_error_gets_forall_prefix_and_cause():
    def fail(ix):
        raise SubstituteError("m")

    d = data()
    with pytest.raises(SubstituteError) as info:
        sprawlet([(elem("i", 3), always()), (elem("j", 2), Cond(fail))], d)
    assert str(info.value) == "in forall: m"
    assert type(info.value.__cause__) is SubstituteError and str(info.value.__cause__) == "m"
    assert dict(d.indices) == {"i": 0, "j": 0}


def test_other_errors_pass_unchanged():
    def fail(ix):
        raise ValueError("v")

    with pytest.raises(ValueError, match="^v$") as info:
        sprawlet([(elem("i", 3), always()), (elem("j", 2), Cond(fail))], data())
    assert info.value.__cause__ is None
    # An element whose range reads an element nobody bound.
    with pytest.raises(KeyError):
        sprawlet([(elem("i", se.Element("nobody", se.Number(0), se.Number(0))), always())], data())


@pytest.mark.parametrize(
    "pair, message",
    [((1, 2, 3), "too many values to unpack (expected 2)"), ((1,), "need more than 1 value to unpack")],
)
def test_pair_unpacking(pair, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        sprawlet([pair], data())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: sprawlet((), data()), "Argument 'forall' has incorrect type (expected list, got tuple)"),
        (lambda: sprawlet(None, data()), "Argument 'forall' has incorrect type (expected list, got NoneType)"),
        (lambda: sprawlet([]), "sprawlet() takes exactly 2 positional arguments (1 given)"),
        (lambda: sprawlet_module._sprawlet([]), "_sprawlet() takes at least 2 positional arguments (1 given)"),
        (lambda: sprawlet_module._sprawlet([], 0, 0, [], [], 0),
         "_sprawlet() takes at most 5 positional arguments (6 given)"),
        (lambda: sprawlet_module._sprawlet([], data(), True), "Argument 'depth' has incorrect type (expected int, got bool)"),
        (lambda: sprawlet_module._sprawlet([], data(), 0, None),
         "Argument 'expanded_values' has incorrect type (expected list, got NoneType)"),
        (lambda: sprawlet_module._sprawlet([], data(), 0, [], ()),
         "Argument 'indices' has incorrect type (expected list, got tuple)"),
        (lambda: sprawlet([], data(), depth=0), "sprawlet() got an unexpected keyword argument 'depth'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_worker_shares_its_default_lists():
    worker = sprawlet_module._sprawlet
    depth, expanded, indices = worker.__defaults__
    assert depth == 0 and expanded == [] and indices == []
    sprawlet([(elem("i", 2), always())], data())
    assert worker.__defaults__[1] is expanded and expanded == [] and indices == []
    # Called directly with its defaults, it fills the shared list (and a fresh index list).
    worker([(elem("i", 2), always())], data())
    assert expanded == [[0], [1]] and indices == []
    expanded.clear()


def test_worker_is_looked_up_at_call_time(monkeypatch):
    calls = []
    original = sprawlet_module._sprawlet

    def spy(forall, data, depth, expanded_values, indices):
        calls.append((depth, list(indices)))
        return original(forall, data, depth, expanded_values, indices)

    monkeypatch.setattr(sprawlet_module, "_sprawlet", spy)
    forall = [(elem("i", 2), always()), (elem("j", 2), always())]
    assert sprawlet(forall, data()) == [[0, 0], [0, 1], [1, 0], [1, 1]]
    # The first level is entered from sprawlet; the native worker goes deeper through the
    # namespace too, once per passing outer value.
    assert calls == [(0, []), (1, [0, 0]), (1, [1, 1])]


def test_deep_forall_raises_recursion_error():
    forall = [(elem(f"e{k}", 1), always()) for k in range(20000)]
    with pytest.raises(RecursionError):
        sprawlet(forall, data())
