"""Problems: an objective, constraints and custom penalty terms."""

from __future__ import annotations

import enum

from .checks import ModelCheck
from .nodes import Condition, Element, Expression, NumberLit, as_condition, as_scalar


class ProblemSense(enum.Enum):
    MINIMIZE = enum.auto()
    MAXIMIZE = enum.auto()


def _normalise_forall(forall) -> list[tuple[Element, Condition | None]]:
    """Forall entries as (element, condition-or-None) pairs, outermost first."""
    if forall is None:
        return []
    if not isinstance(forall, (list, tuple)):
        raise TypeError(
            "forall must be a list of elements or (element, condition) pairs, "
            f"not {type(forall).__name__}"
        )
    entries = []
    for entry in forall:
        if isinstance(entry, Element):
            entries.append((entry, None))
        elif (
            isinstance(entry, (tuple, list))
            and len(entry) == 2
            and isinstance(entry[0], Element)
            and (entry[1] is None or isinstance(entry[1], Condition))
        ):
            entries.append((entry[0], entry[1]))
        else:
            raise TypeError(
                f"a forall entry must be an element or an (element, condition) pair, not {entry!r}"
            )
    return entries


def _forall_text(forall: list) -> str:
    if not forall:
        return ""
    entries = (
        element.name if condition is None else f"({element.name} | {condition})"
        for element, condition in forall
    )
    return "  forall " + ", ".join(entries)


class _Term:
    def __init__(self, label: str, expression, forall):
        if not isinstance(label, str) or not label:
            raise TypeError(f"a label must be a non-empty str, not {label!r}")
        self.label = label
        self.expression = expression
        self.forall = _normalise_forall(forall)

    def __str__(self):
        return f"{self.label}: {self.expression}{_forall_text(self.forall)}"

    def __repr__(self):
        return f"<{type(self).__name__} {self}>"


class Constraint(_Term):
    """`condition` must hold, once for every combination of the forall elements.

    The condition is stored as `expression`.
    """

    def __init__(self, label: str, condition: Condition, forall=None):
        super().__init__(label, as_condition(condition, f"the condition of constraint {label!r}"), forall)


class CustomPenaltyTerm(_Term):
    """`expression` is added as a penalty, once for every forall combination."""

    def __init__(self, label: str, expression, forall=None):
        super().__init__(label, as_scalar(expression, f"the penalty {label!r}"), forall)


class Problem:
    """An optimisation problem, built with `+=`.

    `problem += expr` sets the objective (the first time) or adds to it;
    `problem += cx.Constraint(...)` and `problem += cx.CustomPenaltyTerm(...)`
    add under their labels, which must be unique across both kinds.
    """

    def __init__(self, name: str, sense: ProblemSense = ProblemSense.MINIMIZE):
        if not isinstance(name, str):
            raise TypeError(f"a problem name must be a str, not {type(name).__name__}")
        if not isinstance(sense, ProblemSense):
            raise ValueError(
                f"sense must be cx.ProblemSense.MINIMIZE or cx.ProblemSense.MAXIMIZE, not {sense!r}"
            )
        self.name = name
        self.sense = sense
        # An empty problem still has an objective the transpiler can convert.
        self.objective: Expression = NumberLit(0)
        self.constraints: dict[str, Constraint] = {}
        self.custom_penalty_terms: dict[str, CustomPenaltyTerm] = {}
        self._objective_set = False
        # The names met so far (see calyxa.checks); an item that fails the checks is not added.
        self._check = ModelCheck()

    def __iadd__(self, other):
        check = self._check.copy()
        if isinstance(other, (Constraint, CustomPenaltyTerm)):
            self._check_label(other.label)
            is_constraint = isinstance(other, Constraint)
            check.term(other, "constraint" if is_constraint else "custom penalty term")
            table = self.constraints if is_constraint else self.custom_penalty_terms
            table[other.label] = other
        elif isinstance(other, Condition):
            raise TypeError(
                f"wrap the condition {other} in cx.Constraint(label, condition) to add it"
            )
        else:
            expr = as_scalar(other, "the objective")
            check.objective(expr)
            self.objective = self.objective + expr if self._objective_set else expr
            self._objective_set = True
        self._check = check
        return self

    def _check_label(self, label: str) -> None:
        for kind, table in (("constraint", self.constraints),
                            ("custom penalty term", self.custom_penalty_terms)):
            if label in table:
                raise ValueError(f"label {label!r} is already used by a {kind} of problem {self.name!r}")

    def __str__(self):
        lines = [f"Problem {self.name!r} ({self.sense.name.lower()})", f"  objective: {self.objective}"]
        for title, table in (("constraints", self.constraints),
                             ("custom penalty terms", self.custom_penalty_terms)):
            if table:
                lines.append(f"  {title}:")
                lines.extend(f"    {term}" for term in table.values())
        return "\n".join(lines)

    def __repr__(self):
        return f"<Problem {self.name!r}>"
