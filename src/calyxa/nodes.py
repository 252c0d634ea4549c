"""Expression and condition nodes of calyxa models.

A model is a tree of small nodes, never changed once built. The transpiler converts a tree by
looking at the class of each node, so every concrete node class stands alone:
none of them derives from another. What they share lives in the unregistered
bases `Expression`, `Condition` and the underscore-prefixed helpers.

Python operators build nodes. The node set has no subtraction, division or
negation, so those are lowered everywhere in the same way:

    -a      MulOp([NumberLit(-1), a])
    a - b   AddOp([a, MulOp([NumberLit(-1), b])])
    a / c   MulOp([a, NumberLit(1 / c)])         for a number c
    a / e   MulOp([a, PowOp(e, NumberLit(-1))])  for an expression e

Sums and products of sums and products are flattened into one node, so a sum
built term by term in a loop stays one level deep.
"""

from __future__ import annotations

import numbers
from collections.abc import Iterable

# Binding strength of the text forms, Python's own order: a child is put in
# parentheses when it binds less tightly than its place requires.
_ADD, _MUL, _UNARY, _POW, _ATOM = range(5)


def _number(value: object) -> int | float:
    """The plain int or float behind a real number; TypeError for anything else."""
    # bool is an int to Python, but True in a model is a slip (often a
    # comparison of plain numbers), never a coefficient.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"expected a real number, not {type(value).__name__}")
    number = int(value) if isinstance(value, numbers.Integral) else float(value)
    if number != number:
        raise ValueError("NaN cannot be used in a model")
    return number


def as_expression(value: object, role: str) -> Expression:
    """`value` as an expression node, numbers wrapped as NumberLit.

    `role` names the place the value is used in, for the error message.
    """
    if isinstance(value, Expression):
        return value
    if isinstance(value, Condition):
        raise TypeError(f"{role} must be an expression, but got the condition {value}")
    try:
        return NumberLit(value)
    except TypeError:
        raise TypeError(
            f"{role} must be a number or a calyxa expression, not {type(value).__name__}"
        ) from None


def as_scalar(value: object, role: str) -> Expression:
    """Like `as_expression`, but refuses arrays that still need subscripts."""
    expr = as_expression(value, role)
    if expr.ndim:
        raise TypeError(
            f"{role} must be a scalar, but {expr} has {expr.ndim} dimension(s) left; "
            "subscript it first"
        )
    return expr


def as_condition(value: object, role: str) -> Condition:
    if isinstance(value, Condition):
        return value
    raise TypeError(
        f"{role} must be a condition (a comparison such as `x <= 1`), not {type(value).__name__}"
    )


def _wrap(node: Expression, strength: int) -> str:
    text = str(node)
    return f"({text})" if node._strength < strength else text


def _flat(node: object, cls: type) -> tuple:
    """The terms `node` contributes to a chain of `cls`: its own terms if it is one."""
    return node.terms if isinstance(node, cls) else (node,)


def _data_root(node: Expression) -> Expression:
    """The named array that a subscript or an array element finally indexes."""
    seen = set()
    while isinstance(node, (Subscript, Element)):
        # Nodes are plain objects a user can rewire; a chain that comes back to itself has no root.
        if id(node) in seen:
            raise ValueError(f"{node} indexes itself")
        seen.add(id(node))
        node = node.variable if isinstance(node, Subscript) else node.belong_to
    return node


def _data_shape(node: Expression) -> tuple[ArrayLength, ...]:
    return tuple(ArrayLength(node, axis=axis) for axis in range(node.ndim))


class Expression:
    """Base of every expression node; gives Python's operators their model meaning."""

    # numpy would otherwise broadcast `array + expr` into an object array of
    # expressions; None makes it hand the operation to our reflected methods.
    __array_ufunc__ = None
    ndim = 0
    _strength = _ATOM

    def _operands(self, other: object, op: str) -> tuple[Expression, Expression]:
        role = f"an operand of {op!r}"
        return as_scalar(self, role), as_scalar(other, role)

    def __add__(self, other):
        return _add(*self._operands(other, "+"))

    def __radd__(self, other):
        a, b = self._operands(other, "+")
        return _add(b, a)

    def __sub__(self, other):
        a, b = self._operands(other, "-")
        return _add(a, _negate(b))

    def __rsub__(self, other):
        a, b = self._operands(other, "-")
        return _add(b, _negate(a))

    def __neg__(self):
        return _negate(as_scalar(self, "the operand of unary '-'"))

    def __mul__(self, other):
        return _mul(*self._operands(other, "*"))

    def __rmul__(self, other):
        a, b = self._operands(other, "*")
        return _mul(b, a)

    def __truediv__(self, other):
        return _divide(*self._operands(other, "/"))

    def __rtruediv__(self, other):
        a, b = self._operands(other, "/")
        return _divide(b, a)

    def __pow__(self, other):
        return PowOp(*self._operands(other, "**"))

    def __rpow__(self, other):
        a, b = self._operands(other, "**")
        return PowOp(b, a)

    def __mod__(self, other):
        return ModOp(*self._operands(other, "%"))

    def __rmod__(self, other):
        a, b = self._operands(other, "%")
        return ModOp(b, a)

    def __abs__(self):
        return AbsOp(self)

    # Comparisons build conditions. Python reflects `3 < x` into `x > 3` itself.
    def __eq__(self, other):
        return EqualOp(self, other)

    def __ne__(self, other):
        return NotEqualOp(self, other)

    def __lt__(self, other):
        return LessThanOp(self, other)

    def __le__(self, other):
        return LessThanEqualOp(self, other)

    def __gt__(self, other):
        return GreaterThanOp(self, other)

    def __ge__(self, other):
        return GreaterThanEqualOp(self, other)

    # Defining __eq__ drops the inherited hash; nodes stay hashable by identity.
    __hash__ = object.__hash__

    def __getitem__(self, key):
        subscripts = key if isinstance(key, tuple) else (key,)
        return Subscript(self, subscripts)

    def __iter__(self):
        # Without this, __getitem__ would make `for v in x` count up forever.
        raise TypeError(f"{self} is not iterable; use cx.sum or cx.prod over an element")

    def __str__(self):
        # Every node class writes its own text; a class that does not (a user's subclass) is
        # named by its class, since the default str() would come back through __repr__.
        return type(self).__name__

    def __repr__(self):
        return f"<{type(self).__name__} {self}>"


class Condition:
    """Base of every condition node: comparisons and their logical combinations."""

    __array_ufunc__ = None

    def __bool__(self):
        raise TypeError(
            f"the condition {self} has no truth value. Combine conditions with "
            "&, | and ^, and write a chained comparison such as `0 <= x <= 5` as two "
            "constraints."
        )

    def __and__(self, other):
        return AndOp((*_flat(self, AndOp), *_flat(as_condition(other, "an operand of '&'"), AndOp)))

    def __or__(self, other):
        return OrOp((*_flat(self, OrOp), *_flat(as_condition(other, "an operand of '|'"), OrOp)))

    def __xor__(self, other):
        # Exclusive or is associative (true for an odd count), so chains flatten too.
        return XorOp((*_flat(self, XorOp), *_flat(as_condition(other, "an operand of '^'"), XorOp)))

    def __str__(self):
        return type(self).__name__

    def __repr__(self):
        return f"<{type(self).__name__} {self}>"


# --- leaves -----------------------------------------------------------------


class NumberLit(Expression):
    """A constant. `value` is a plain int or float (numpy scalars are converted)."""

    def __init__(self, value: int | float):
        self.value = _number(value)

    @property
    def _strength(self):
        return _UNARY if self.value < 0 else _ATOM

    def __str__(self):
        return repr(self.value)


class Placeholder(Expression):
    """Instance data named `name`: a number (`ndim` 0) or an array of `ndim` axes."""

    def __init__(self, name: str, ndim: int = 0):
        self.name = _check_name(name)
        if isinstance(ndim, bool) or not isinstance(ndim, int) or ndim < 0:
            raise TypeError(f"ndim must be a non-negative int, not {ndim!r}")
        self.ndim = ndim

    @property
    def shape(self) -> tuple[ArrayLength, ...]:
        """The length of each axis, as expressions evaluated with the instance data."""
        return _data_shape(self)

    def __str__(self):
        return self.name


class Range:
    """The integers from `start` (included) to `end` (excluded); not an expression."""

    def __init__(self, start, end):
        self.start = as_scalar(start, "the start of a Range")
        self.end = as_scalar(end, "the end of a Range")

    def __str__(self):
        return f"range({self.start}, {self.end})"

    def __repr__(self):
        return f"<Range {self}>"


class Element(Expression):
    """A bound index named `name`, running over `belong_to`.

    `belong_to` is a Range, a scalar n (the values 0 to n - 1), or an array of
    instance data, in which case the element runs over the positions of its
    first axis and stands for the entry there (a row, if the array has more
    axes, so `ndim` is the array's minus one).
    """

    def __init__(self, name: str, belong_to):
        self.name = _check_name(name)
        if isinstance(belong_to, Range):
            self.ndim = 0
        else:
            belong_to = as_expression(belong_to, "the set of an element")
            if belong_to.ndim and not isinstance(_data_root(belong_to), Placeholder):
                raise TypeError(
                    "an element runs over a Range, a number of values or an array of "
                    f"instance data, not over {belong_to}"
                )
            self.ndim = max(belong_to.ndim - 1, 0)
        self.belong_to = belong_to

    @property
    def shape(self) -> tuple[ArrayLength, ...]:
        return _data_shape(self)

    def __str__(self):
        return self.name


class _DecisionVar(Expression):
    """A decision variable named `name`, an array when `shape` has entries."""

    def __init__(self, name: str, shape=()):
        self.name = _check_name(name)
        if not isinstance(shape, (tuple, list)):
            raise TypeError(f"shape must be a tuple such as (n,), not {type(shape).__name__}")
        self.shape = tuple(as_scalar(size, "a shape entry") for size in shape)
        for axis, size in enumerate(self.shape):
            # A length written as a number is checked now; one that depends on instance data is
            # checked when the model is compiled.
            if isinstance(size, NumberLit) and (size.value < 0 or size.value != int(size.value)):
                raise ValueError(
                    f"the length of axis {axis} of {self.name} must be a non-negative integer, "
                    f"not {size.value!r}"
                )
        self.ndim = len(self.shape)

    def __str__(self):
        return self.name


class BinaryVar(_DecisionVar):
    """A 0/1 decision variable."""


class _BoundedVar(_DecisionVar):
    def __init__(self, name: str, shape=(), *, lower_bound, upper_bound):
        super().__init__(name, shape)
        self.lower_bound = self._bound(lower_bound, "lower")
        self.upper_bound = self._bound(upper_bound, "upper")
        lower, upper = self.lower_bound, self.upper_bound
        if isinstance(lower, NumberLit) and isinstance(upper, NumberLit) and lower.value > upper.value:
            raise ValueError(
                f"{self.name} has the lower bound {lower.value!r} above its upper bound {upper.value!r}"
            )

    def _bound(self, value, which):
        # A bound is one value for every element, or an array holding one value
        # per element, indexed by the element's full subscript.
        bound = as_expression(value, f"the {which} bound of {self.name}")
        if bound.ndim not in (0, self.ndim):
            raise ValueError(
                f"the {which} bound of {self.name} has {bound.ndim} dimension(s); "
                f"it must be a scalar or have {self.ndim} like the variable"
            )
        return bound


class IntegerVar(_BoundedVar):
    """An integer decision variable between `lower_bound` and `upper_bound` (both included)."""


class ContinuousVar(_BoundedVar):
    """A real decision variable between `lower_bound` and `upper_bound`."""


class Subscript(Expression):
    """`variable` indexed by `subscripts` (a tuple, first axis first): `x[i, j]`."""

    def __init__(self, variable, subscripts):
        if not isinstance(variable, (Placeholder, Element, _DecisionVar, Subscript)):
            raise TypeError(f"only placeholders, decision variables and elements over arrays "
                            f"can be subscripted, not {variable}")
        self.variable = variable
        self.subscripts = tuple(_subscript(value) for value in subscripts)
        if len(self.subscripts) > variable.ndim:
            raise IndexError(
                f"{variable} has {variable.ndim} dimension(s) left but got "
                f"{len(self.subscripts)} subscript(s)"
            )
        self.ndim = variable.ndim - len(self.subscripts)
        _check_literal_positions(variable, self.subscripts)

    @property
    def shape(self) -> tuple[Expression, ...]:
        root = _data_root(self)
        if isinstance(root, _DecisionVar):
            return root.shape[root.ndim - self.ndim:]
        return _data_shape(self)

    def __str__(self):
        return f"{self.variable}[{', '.join(map(str, self.subscripts))}]"


class ArrayLength(Expression):
    """The length of an array of instance data along `axis`: `d.shape[0]`."""

    def __init__(self, array, axis: int = 0):
        if not isinstance(array, Expression) or not array.ndim or not isinstance(
            _data_root(array), Placeholder
        ):
            raise TypeError(f"lengths are taken of arrays of instance data, not of {array}")
        if isinstance(axis, bool) or not isinstance(axis, int) or not 0 <= axis < array.ndim:
            raise ValueError(f"{array} has no axis {axis!r}")
        self.array = array
        self.axis = axis

    def __str__(self):
        return f"{self.array}.shape[{self.axis}]"


def _check_name(name: object) -> str:
    if not isinstance(name, str) or not name:
        raise TypeError(f"a name must be a non-empty str, not {name!r}")
    return name


def _check_literal_positions(variable: Expression, subscripts: tuple) -> None:
    """Subscripts written as numbers must lie inside a decision variable's shape where its
    lengths are numbers too; the rest is checked when the model is compiled."""
    root = _data_root(variable)
    if not isinstance(root, _DecisionVar):
        return
    first_axis = root.ndim - variable.ndim
    for k, subscript in enumerate(subscripts):
        axis = first_axis + k
        length = root.shape[axis]
        if not isinstance(subscript, NumberLit):
            continue
        position = subscript.value
        if position < 0 or (isinstance(length, NumberLit) and position >= length.value):
            raise IndexError(
                f"subscript {position!r} is out of range for axis {axis} of {root.name} "
                f"(length {length})"
            )


def _subscript(value: object) -> Expression:
    if isinstance(value, Expression):
        return as_scalar(value, "a subscript")
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        if value < 0:
            # Negative positions would not count from the end: they would name
            # a different element altogether.
            raise IndexError(f"subscripts count from 0, got {value}")
        return NumberLit(value)
    raise TypeError(f"a subscript must be an int or a scalar expression, not {type(value).__name__}")


# --- arithmetic ---------------------------------------------------------------


class _NaryOp(Expression):
    """An operation over `terms`, a tuple of scalar expressions."""

    _name = ""

    def __init__(self, terms: Iterable):
        if isinstance(terms, (Expression, Condition)) or not isinstance(terms, Iterable):
            raise TypeError(f"terms must be a list of expressions, not {type(terms).__name__}")
        role = f"a term of {type(self).__name__}"
        self.terms = tuple(as_scalar(term, role) for term in terms)

    def __str__(self):
        return f"{self._name}({', '.join(map(str, self.terms))})"


class AddOp(_NaryOp):
    _strength = _ADD

    def __str__(self):
        if not self.terms:
            return "0"
        parts = [_wrap(self.terms[0], _ADD)]
        for term in self.terms[1:]:
            negated = _negated_text(term)
            parts.append(f"- {negated}" if negated is not None else f"+ {_wrap(term, _ADD)}")
        return " ".join(parts)


class MulOp(_NaryOp):
    _strength = _MUL

    def __str__(self):
        terms = self.terms
        if not terms:
            return "1"
        if _is_negative_literal(terms[0]) and len(terms) > 1:
            return "-" + _product_text(_drop_sign(terms), first_strength=_POW)
        return _product_text(terms)


class MaxOp(_NaryOp):
    _name = "max"


class MinOp(_NaryOp):
    _name = "min"


def _is_negative_literal(node: Expression) -> bool:
    return isinstance(node, NumberLit) and node.value < 0


def _drop_sign(terms: tuple) -> tuple:
    """The terms of a product whose first term is a negative literal, without the sign."""
    first = terms[0].value
    return terms[1:] if first == -1 else (NumberLit(-first), *terms[1:])


def _negated_text(term: Expression) -> str | None:
    """The text of -term when term is written with a leading minus, else None."""
    if _is_negative_literal(term):
        return repr(-term.value)
    if isinstance(term, MulOp) and len(term.terms) > 1 and _is_negative_literal(term.terms[0]):
        return _product_text(_drop_sign(term.terms), first_strength=_POW)
    return None


def _product_text(terms: tuple, first_strength: int = _MUL) -> str:
    parts = [_wrap(terms[0], first_strength)]
    for term in terms[1:]:
        # e ** -1 comes from a division and reads back as one.
        if isinstance(term, PowOp) and isinstance(term.exponent, NumberLit) and term.exponent.value == -1:
            parts.append(f"/ {_wrap(term.base, _UNARY)}")
        else:
            parts.append(f"* {_wrap(term, _UNARY)}")
    return " ".join(parts)


def _add(a: Expression, b: Expression) -> AddOp:
    return AddOp((*_flat(a, AddOp), *_flat(b, AddOp)))


def _mul(a: Expression, b: Expression) -> MulOp:
    return MulOp((*_flat(a, MulOp), *_flat(b, MulOp)))


def _negate(a: Expression) -> MulOp:
    return _mul(NumberLit(-1), a)


def _divide(a: Expression, b: Expression) -> MulOp:
    if isinstance(b, NumberLit):
        if b.value == 0:
            raise ZeroDivisionError(f"{a} is divided by zero")
        return _mul(a, NumberLit(1 / b.value))
    return _mul(a, PowOp(b, NumberLit(-1)))


class _UnaryFunction(Expression):
    """A function of one scalar `operand`."""

    _name = ""

    def __init__(self, operand):
        self.operand = as_scalar(operand, f"the operand of {self._name}")

    def __str__(self):
        return f"{self._name}({self.operand})"


class LnOp(_UnaryFunction):
    _name = "ln"


class Log2Op(_UnaryFunction):
    _name = "log2"


class Log10Op(_UnaryFunction):
    _name = "log10"


class CeilOp(_UnaryFunction):
    _name = "ceil"


class FloorOp(_UnaryFunction):
    _name = "floor"


class AbsOp(_UnaryFunction):
    _name = "abs"


class ModOp(Expression):
    """The remainder of `left` divided by `right`: `left % right`."""

    _strength = _MUL

    def __init__(self, left, right):
        self.left = as_scalar(left, "the dividend of '%'")
        self.right = as_scalar(right, "the divisor of '%'")

    def __str__(self):
        return f"{_wrap(self.left, _MUL)} % {_wrap(self.right, _UNARY)}"


class PowOp(Expression):
    """`base` raised to `exponent`: `base ** exponent`."""

    _strength = _POW

    def __init__(self, base, exponent):
        self.base = as_scalar(base, "the base of '**'")
        self.exponent = as_scalar(exponent, "the exponent of '**'")

    def __str__(self):
        return f"{_wrap(self.base, _ATOM)} ** {_wrap(self.exponent, _UNARY)}"


class _Reduction(Expression):
    """`operand` summed (or multiplied) over the values of the element `index`
    for which `condition` holds; `condition` None means every value."""

    _name = ""

    def __init__(self, index, operand, condition=None):
        if not isinstance(index, Element):
            raise TypeError(f"the index of {self._name} must be an Element, not {index!r}")
        self.index = index
        self.operand = as_scalar(operand, f"the operand of {self._name}")
        self.condition = None if condition is None else as_condition(
            condition, f"the condition of {self._name}"
        )

    def __str__(self):
        over = self.index.name if self.condition is None else f"{self.index.name} | {self.condition}"
        return f"{self._name}_{{{over}}}({self.operand})"


class SumOp(_Reduction):
    _name = "sum"


class ProdOp(_Reduction):
    _name = "prod"


# --- conditions -----------------------------------------------------------------


class _Comparison(Condition):
    """`left` compared with `right`, both scalar expressions."""

    _symbol = ""

    def __init__(self, left, right):
        role = f"a side of {self._symbol!r}"
        self.left = as_scalar(left, role)
        self.right = as_scalar(right, role)

    def __str__(self):
        return f"{self.left} {self._symbol} {self.right}"


class EqualOp(_Comparison):
    _symbol = "=="


class NotEqualOp(_Comparison):
    _symbol = "!="


class LessThanOp(_Comparison):
    _symbol = "<"


class LessThanEqualOp(_Comparison):
    _symbol = "<="


class GreaterThanOp(_Comparison):
    _symbol = ">"


class GreaterThanEqualOp(_Comparison):
    _symbol = ">="


class _Logical(Condition):
    """A logical combination of the conditions in `terms` (a tuple)."""

    _symbol = ""

    def __init__(self, terms: Iterable):
        if not isinstance(terms, Iterable):
            raise TypeError(f"terms must be a list of conditions, not {type(terms).__name__}")
        self.terms = tuple(as_condition(term, f"a term of {self._symbol!r}") for term in terms)

    def __str__(self):
        return f" {self._symbol} ".join(f"({term})" for term in self.terms)


class AndOp(_Logical):
    _symbol = "&"


class OrOp(_Logical):
    _symbol = "|"


class XorOp(_Logical):
    _symbol = "^"

