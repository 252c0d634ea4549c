"""Checks of a whole model: what no single node can see on its own.

`check_problem(problem)` raises for a model that would otherwise compile into something it
does not mean:

- an element used where nothing binds it (outside every sum, product and forall over it):
  KeyError. After a sum over i, i still holds the sum's last value during compilation, so
  `cx.sum(i, x[i]) + d[i]` would quietly read d at that last value;
- an element bound again inside a sum, product or forall over an element of the same name:
  ValueError. Elements are bound by name, so the inner one would overwrite the outer one's
  value for the rest of the outer operand;
- two elements of one name that run over different sets when one of them runs over an array:
  ValueError (compilation keeps one element per name for arrays);
- two decision variables of one name that differ in kind, shape or bounds, and two placeholders
  of one name with different numbers of dimensions: ValueError (a name is one registry label,
  one piece of instance data).

Shapes and bounds of decision variables are evaluated without any element bound, so an element
in them is unbound as well. `cx.Problem` runs the same checks on each item added with `+=`; the
transpiler runs `check_problem` again on the whole problem before it compiles, which also covers
a problem whose attributes were changed directly.
"""

from __future__ import annotations

from .nodes import (
    ArrayLength,
    Element,
    ModOp,
    NumberLit,
    Placeholder,
    PowOp,
    Range,
    Subscript,
    _Comparison,
    _DecisionVar,
    _BoundedVar,
    _Logical,
    _NaryOp,
    _Reduction,
    _UnaryFunction,
)

_NO_SCOPE: frozenset = frozenset()


def _over_array(element: Element) -> bool:
    return not isinstance(element.belong_to, Range) and element.belong_to.ndim > 0


def _element_set(element: Element) -> tuple[str, str]:
    belong_to = element.belong_to
    if isinstance(belong_to, Range):
        return "range", str(belong_to)
    return ("array" if belong_to.ndim > 0 else "number"), str(belong_to)


def _variable_definition(var: _DecisionVar) -> str:
    text = f"{type(var).__name__} {var.name} with shape ({', '.join(map(str, var.shape))}"
    text += ",)" if var.ndim == 1 else ")"
    if isinstance(var, _BoundedVar):
        text += f" and bounds [{var.lower_bound}, {var.upper_bound}]"
    return text


class ModelCheck:
    """The checks, fed one objective part or term at a time; the tables of names it has met
    carry over from one item to the next."""

    def __init__(self):
        self.variables: dict[str, tuple[str, _DecisionVar]] = {}
        self.placeholders: dict[str, int] = {}
        self.elements: dict[str, tuple[tuple[str, str], Element]] = {}

    def copy(self) -> ModelCheck:
        other = ModelCheck()
        other.variables = dict(self.variables)
        other.placeholders = dict(self.placeholders)
        other.elements = dict(self.elements)
        return other

    def objective(self, expression) -> None:
        self._walk(expression, _NO_SCOPE, "the objective")

    def term(self, term, kind: str) -> None:
        """A constraint or custom penalty term: its forall binds its elements in order, each
        element's set and condition seeing only the elements before it (and itself, for the
        condition); the expression sees them all."""
        where = f"{kind} {term.label!r}"
        scope = _NO_SCOPE
        for element, condition in term.forall:
            self._bind(element, scope, where, "a forall entry")
            scope = scope | {element.name}
            if condition is not None:
                self._walk(condition, scope, where)
        self._walk(term.expression, scope, where)

    # --- the walk -------------------------------------------------------------------------

    def _bind(self, element: Element, scope: frozenset, where: str, binder: str) -> None:
        self._element(element, where)
        if element.name in scope:
            raise ValueError(
                f"in {where}: {binder} binds the element {element.name!r} again inside a sum, "
                f"product or forall over {element.name!r}; the inner one would overwrite the "
                f"outer one's value. Give the inner element another name."
            )
        belong_to = element.belong_to
        if isinstance(belong_to, Range):
            self._walk(belong_to.start, scope, where)
            self._walk(belong_to.end, scope, where)
        else:
            self._walk(belong_to, scope, where)

    def _walk(self, root, scope: frozenset, where: str) -> None:
        # An explicit stack: deep trees are the converter's concern, not a reason to fail here.
        stack = [(root, scope)]
        seen = set()
        while stack:
            node, scope = stack.pop()
            key = (id(node), scope)
            if key in seen:
                continue
            seen.add(key)
            children: tuple = ()
            if isinstance(node, NumberLit):
                continue
            if isinstance(node, Placeholder):
                self._placeholder(node, where)
            elif isinstance(node, _DecisionVar):
                self._variable(node, where)
            elif isinstance(node, Element):
                self._element(node, where)
                if node.name not in scope:
                    raise KeyError(
                        f"in {where}: the element {node.name!r} is used outside every sum, "
                        f"product and forall over it, where it has no value"
                    )
                if _over_array(node):
                    children = (node.belong_to,)
            elif isinstance(node, Subscript):
                children = (node.variable, *node.subscripts)
            elif isinstance(node, ArrayLength):
                children = (node.array,)
            elif isinstance(node, (_NaryOp, _Logical)):
                children = node.terms
            elif isinstance(node, _UnaryFunction):
                children = (node.operand,)
            elif isinstance(node, (ModOp, _Comparison)):
                children = (node.left, node.right)
            elif isinstance(node, PowOp):
                children = (node.base, node.exponent)
            elif isinstance(node, _Reduction):
                self._bind(node.index, scope, where, f"a {node._name} over {node.index.name!r}")
                inner = scope | {node.index.name}
                stack.append((node.operand, inner))
                if node.condition is not None:
                    stack.append((node.condition, inner))
            # Anything else is left to the transpiler, which names the class it cannot convert.
            stack.extend((child, scope) for child in reversed(children))

    # --- the tables of names ----------------------------------------------------------------

    def _placeholder(self, node: Placeholder, where: str) -> None:
        ndim = self.placeholders.setdefault(node.name, node.ndim)
        if ndim != node.ndim:
            raise ValueError(
                f"in {where}: the placeholder {node.name!r} is used with {node.ndim} dimension(s) "
                f"but also with {ndim}; one name is one piece of instance data"
            )

    def _variable(self, node: _DecisionVar, where: str) -> None:
        known = self.variables.get(node.name)
        if known is not None and known[1] is node:
            return
        definition = _variable_definition(node)
        if known is None:
            self.variables[node.name] = (definition, node)
            # Shapes and bounds are evaluated with no element bound.
            for part in (*node.shape, *((node.lower_bound, node.upper_bound)
                                        if isinstance(node, _BoundedVar) else ())):
                self._walk(part, _NO_SCOPE, f"{where}, {node.name}'s shape or bounds")
            return
        if known[0] != definition:
            raise ValueError(
                f"in {where}: two decision variables are named {node.name!r}: {known[0]}, and "
                f"{definition}; one name must mean one variable"
            )

    def _element(self, node: Element, where: str) -> None:
        known = self.elements.get(node.name)
        if known is not None and known[1] is node:
            return
        over = _element_set(node)
        if known is None:
            self.elements[node.name] = (over, node)
            return
        if known[0] != over and "array" in (known[0][0], over[0]):
            raise ValueError(
                f"in {where}: two elements named {node.name!r} run over different sets "
                f"({known[0][1]} and {over[1]}); an element over an array cannot share its name "
                f"with an element over another set"
            )
        if over[0] == "array":
            self.elements[node.name] = (over, node)


def check_problem(problem) -> None:
    """Raise if `problem` is malformed in one of the ways listed in this module's documentation."""
    check = ModelCheck()
    check.objective(problem.objective)
    for constraint in problem.constraints.values():
        check.term(constraint, "constraint")
    for term in problem.custom_penalty_terms.values():
        check.term(term, "custom penalty term")
