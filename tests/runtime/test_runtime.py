"""The exact Python-visible behaviour shared by every extension module, pinned byte for byte."""

import collections
import sys

import pytest

from tests.support.developer import needs_developer_module

t = needs_developer_module("_testing")


def _raise_value_error():
    raise ValueError("boom")


def _unbound_local_message(name):
    """What the running interpreter says when the local `name` is read before it is bound."""
    namespace = {}
    exec(f"def f():\n    if False:\n        {name} = None\n    return {name}\n", namespace)
    try:
        namespace["f"]()
    except UnboundLocalError as error:
        return str(error)


MESSAGES = [
    # argument counts
    (t.exact2, (1,), {}, TypeError, "exact2() takes exactly 2 positional arguments (1 given)"),
    (t.exact2, (1, 2, 3), {}, TypeError, "exact2() takes exactly 2 positional arguments (3 given)"),
    (t.exact2, (), {"a": 1}, TypeError, "exact2() takes exactly 2 positional arguments (1 given)"),
    (t.exact2, (), {"b": 1}, TypeError, "exact2() takes exactly 2 positional arguments (0 given)"),
    (t.one_opt, (), {}, TypeError, "one_opt() takes at least 1 positional argument (0 given)"),
    (t.one_opt, (1, 2, 3), {}, TypeError, "one_opt() takes at most 2 positional arguments (3 given)"),
    (t.none, (1,), {}, TypeError, "none() takes exactly 0 positional arguments (1 given)"),
    (t.kwonly, (1, 2), {"r": 0}, TypeError, "kwonly() takes exactly 1 positional argument (2 given)"),
    # keywords: a missing required argument is reported before a stray keyword
    (t.exact2, (1,), {"c": 2}, TypeError, "exact2() takes exactly 2 positional arguments (1 given)"),
    (t.exact2, (1, 2), {"a": 3}, TypeError, "exact2() got multiple values for keyword argument 'a'"),
    (t.exact2, (1,), {"b": 2, "c": 3}, TypeError, "exact2() got an unexpected keyword argument 'c'"),
    (t.none, (), {"x": 1}, TypeError, "none() got an unexpected keyword argument 'x'"),
    (t.kwonly, (1,), {}, TypeError, "kwonly() needs keyword-only argument r"),
    # exact argument types: subclasses refused, None only where allowed
    (t.typed, ([], None), {}, TypeError,
     "Argument 'd' has incorrect type (expected dict, got list)"),
    (t.typed, (collections.OrderedDict(), None), {}, TypeError,
     "Argument 'd' has incorrect type (expected dict, got collections.OrderedDict)"),
    (t.typed, (None, None), {}, TypeError,
     "Argument 'd' has incorrect type (expected dict, got NoneType)"),
    (t.typed, ({}, ()), {}, TypeError, "Argument 'l' has incorrect type (expected list, got tuple)"),
    # held values and results
    (t.expect_list, ((),), {}, TypeError, "Expected list, got tuple"),
    (t.expect_str, (1,), {}, TypeError, "Expected unicode, got int"),
    # unpacking
    (t.unpack2, ((1,),), {}, ValueError, "need more than 1 value to unpack"),
    (t.unpack2, ((),), {}, ValueError, "need more than 0 values to unpack"),
    (t.unpack2, ([1, 2, 3],), {}, ValueError, "too many values to unpack (expected 2)"),
    (t.unpack2, (iter([1]),), {}, ValueError, "need more than 1 value to unpack"),
    (t.unpack2, (iter([1, 2, 3]),), {}, ValueError, "too many values to unpack (expected 2)"),
    # records
    (t.Rec, (1,), {}, TypeError, "__init__() takes exactly 3 positional arguments (2 given)"),
    (t.Rec, (1, 2), {"c": 3}, TypeError, "__init__() got an unexpected keyword argument 'c'"),
    # methods count self
    (t.Thing().method, (1, 2), {}, TypeError, "method() takes at most 2 positional arguments (3 given)"),
    # messages that quote the interpreter follow the running one
    (t.unbound_local, ("kind",), {}, UnboundLocalError, _unbound_local_message("kind")),
]


@pytest.mark.parametrize("func, args, kwargs, exc, message", MESSAGES)
def test_messages(func, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        func(*args, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is exc


@pytest.mark.parametrize(
    "func, args, kwargs, expected",
    [
        (t.exact2, (1,), {"b": 2}, (1, 2)),
        (t.exact2, (), {"b": 2, "a": 1}, (1, 2)),
        (t.one_opt, (1,), {}, (1, None)),
        (t.kwonly, (1,), {"r": 3}, (1, 1, 3)),
        (t.unpack2, ("ab",), {}, ("a", "b")),
        (t.typed, ({}, None), {}, None),
    ],
)
def test_accepted_calls(func, args, kwargs, expected):
    assert func(*args, **kwargs) == expected


def test_function_metadata():
    assert t.exact2.__name__ == t.exact2.__qualname__ == "exact2"
    assert t.exact2.__module__ == "calyxa_transpiler._testing"
    assert t.exact2.__doc__ == "Two required."
    assert t.exact2.__annotations__ == {"a": "int", "return": "tuple"}
    assert t.exact2.__defaults__ is None
    assert t.one_opt.__defaults__ == (None,)
    assert t.kwonly.__kwdefaults__ == {"k": 1}
    assert t.Thing.method.__qualname__ == "Thing.method"
    thing = t.Thing()
    assert thing.method(5) == (thing, 5)
    assert t.Thing.method(thing) == (thing, None)


SIGNATURES = [
    (t.exact2, "(a: 'int', b) -> 'tuple'"),
    (t.one_opt, "(a, b=None)"),
    (t.none, "()"),
    (t.kwonly, "(a, *, k=1, r)"),
    (t.Rec, "(a, b) -> 'None'"),
    (t.Thing.method, "(self, x=None)"),
    (t.Thing().method, "(x=None)"),
]


@pytest.mark.parametrize("func, expected", SIGNATURES)
def test_signatures_come_from_the_parameter_table(func, expected):
    import inspect
    import pydoc

    assert str(inspect.signature(func)) == expected
    if not isinstance(func, type):
        assert expected in pydoc.render_doc(func)  # help() shows it, not `(...)`


def test_signature_follows_the_function_as_it_stands():
    import inspect

    fn = t.self_default(None)  # a fresh function: its attributes can be changed freely
    assert str(inspect.signature(fn)).startswith("(x=(<function f at ")
    fn.__annotations__ = {"x": "tuple", "return": "tuple"}
    assert str(inspect.signature(fn)).endswith(") -> 'tuple'")
    for replaced in (5, None):
        fn.__annotations__ = replaced  # only a dict is read
        assert "tuple" not in str(inspect.signature(fn))
    mine = inspect.Signature([inspect.Parameter("y", inspect.Parameter.KEYWORD_ONLY)])
    fn.__signature__ = mine  # an assigned signature wins, as for a Python function
    assert inspect.signature(fn) is mine and fn.__dict__["__signature__"] is mine
    del fn.__signature__
    assert str(inspect.signature(fn)) == "(x=(<function f at %#x>, None))" % id(fn)
    with pytest.raises(AttributeError):
        del fn.__signature__
    # the names a call is parsed with are the signature's
    assert inspect.signature(t.kwonly).bind(1, r=2).arguments == {"a": 1, "r": 2}


def test_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(t, "inner", _raise_value_error, raising=False)
    with pytest.raises(RuntimeError):
        t.rewrap(True)
    monkeypatch.setattr(t, "inner", lambda: "patched")
    assert t.rewrap(True) == "patched"
    monkeypatch.delattr(t, "inner")
    with pytest.raises(NameError, match="name 'inner' is not defined"):
        t.rewrap(True)


@pytest.mark.parametrize("inside_handler", [False, True])
@pytest.mark.parametrize("with_cause", [True, False])
def test_error_chaining(monkeypatch, with_cause, inside_handler):
    monkeypatch.setattr(t, "inner", _raise_value_error, raising=False)

    def rewrap():
        with pytest.raises(RuntimeError) as info:
            t.rewrap(with_cause)
        return info.value

    if inside_handler:
        # a caller's own handled exception must not replace the caught one as the context
        try:
            raise KeyError("outer")
        except KeyError:
            err = rewrap()
        assert isinstance(err.__context__.__context__, KeyError)
    else:
        err = rewrap()
    assert isinstance(err.__context__, ValueError) and str(err.__context__) == "boom"
    if with_cause:
        assert err.__cause__ is err.__context__ and err.__suppress_context__
    else:
        assert err.__cause__ is None and not err.__suppress_context__


def test_records():
    r = t.Rec(1, {})
    assert repr(r) == "Rec(a=1, b={})"
    assert r == t.Rec(a=1, b={}) and r != t.Rec(1, {0: 1})
    assert t.Rec.__annotations__ == {"a": "int", "b": "dict"}
    assert t.Rec.__doc__ == "A record."
    with pytest.raises(TypeError, match="unhashable"):
        hash(r)
    r.a = 5
    assert r.a == 5
    r.b = r
    assert repr(r) == "Rec(a=5, b=...)"

    class Sub(t.Rec):
        pass

    s = Sub(1, 2)
    s.extra = 3  # Python subclasses get a __dict__
    assert repr(s).endswith(".Sub(a=1, b=2)") and s == Sub(1, 2) and s != t.Rec(1, 2)


def test_records_survive_misuse():
    with pytest.raises(TypeError, match="requires a 'Rec' object but received a 'int'"):
        t.Rec.__init__(5, 1, {})
    # the text form does not depend on class attributes a user can replace
    t.Rec.__match_args__ = 5
    try:
        assert repr(t.Rec(1, 2)) == "Rec(a=1, b=2)"
    finally:
        t.Rec.__match_args__ = ("a", "b")


def test_function_objects_survive_misuse():
    with pytest.raises(TypeError):
        type(t.exact2)()
    for value in (5, None):
        t.one_opt.__qualname__ = value
        assert repr(t.one_opt).startswith("<function one_opt at ")
    del t.one_opt.__qualname__
    assert repr(t.one_opt).startswith("<function one_opt at ")
    t.one_opt.__qualname__ = "one_opt"


def test_enum():
    import enum

    assert issubclass(t.Kind, enum.Enum)
    assert [m.value for m in t.Kind] == [1, 2] and t.Kind.FIRST.name == "FIRST"
    assert t.Kind.__module__ == "calyxa_transpiler._testing"


def test_deep_native_recursion_is_a_recursion_error():
    assert t.depth(50) == 50
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10**7)
    try:
        with pytest.raises(RecursionError):
            t.depth(10**6)
    finally:
        sys.setrecursionlimit(old)
    with pytest.raises(RecursionError):
        t.depth(10**6)


def test_modules_are_real_extension_modules():
    import importlib.machinery

    assert t.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_making_functions_does_not_grow_the_function_type():
    """Each function object holds exactly one reference to its (heap) type, released with it."""
    import gc

    from calyxa_transpiler.core.substitute.substitutable_expr import expression

    function_type = type(t.exact2)
    node = expression.Number(1)
    for _ in range(3):  # warm-up: caches and interned names settle
        node.extract_type(expression.Number)
    gc.collect()
    before = sys.getrefcount(function_type)
    for _ in range(100):
        node.extract_type(expression.Number)  # makes (and drops) a closure function per call
        t.self_default(None)
    gc.collect()
    assert sys.getrefcount(function_type) == before


def test_a_cycle_through_a_default_is_collected():
    import gc

    class Marker:
        pass

    gc.collect()
    instances_before = sys.getrefcount(Marker)  # every instance holds its class
    fn = t.self_default(Marker())
    assert fn()[0] is fn and type(fn()[1]) is Marker
    assert sys.getrefcount(Marker) == instances_before + 1
    del fn
    gc.collect()
    assert sys.getrefcount(Marker) == instances_before



class _IntSub(int):
    pass


class _Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "x",
    [0, 1, -1, 2**30 - 1, 2**30, -(2**30 - 1), -(2**30), 2**31, -(2**31), 2**62, 2**63 - 1, -(2**63),
     2**63, -(2**63) - 1, 10**30, -(10**30), True, False, _IntSub(-5), _IntSub(2**40), _Index()],
)
def test_the_inline_int_conversion_reads_as_the_interpreter_does(x):
    # Small ints are read inline, from the interpreter's own representation; everything else, and
    # every edge of that representation, must read as PyLong_AsLongLongAndOverflow reads it.
    v = x.__index__()
    expected = (v, 0) if -(2**63) <= v < 2**63 else (-1, 1 if v > 0 else -1)
    assert t.long_as_long_long(x) == expected
