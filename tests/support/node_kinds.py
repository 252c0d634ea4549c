"""What node classes and kinds a tree holds, for tests that claim their random trees cover them."""

from calyxa_transpiler.core.substitute import substitutable_expr as se

CHILDREN = ("left", "right", "operand", "condition", "array", "variable", "start", "end", "lower", "upper", "index")
CHILD_LISTS = ("operands", "subscripts", "terms")


def kinds_in(node, seen=None):
    """Every (class name, kind) in the tree below `node` (kind None for nodes without one; a
    decision variable's kind is left out)."""
    seen = set() if seen is None else seen
    kind = None if isinstance(node, se.DecisionVariable) else node.__dict__.get("kind")
    seen.add((type(node).__name__, kind))
    children = [node.__dict__.get(name) for name in CHILDREN]
    for name in CHILD_LISTS:
        children.extend(node.__dict__.get(name, []))
    for child in children:
        if isinstance(child, (se.SubstitutableExpr, se.SubstitutableCondition)):
            kinds_in(child, seen)
    return seen


def every_kind():
    """Every node class the native evaluator owns, with every kind it can have."""
    kinds = {(cls, None) for cls in ("Number", "Difference", "Element", "DecisionVariable", "Placeholder", "Subscript",
                                      "ArrayLength", "TrueCondition")}
    kinds |= {("MultipleOperator", k) for k in se.MultipleOpeKind} | {("Foldex", k) for k in se.ReductionOpeKind}
    kinds |= {("Dyrex", k) for k in se.BinaryOpeKind} | {("Monark", k) for k in se.UnaryOpeKind}
    kinds |= {("ConstraintCondition", k) for k in se.ConstraintKind}
    kinds |= {("OtherConstraintCondition", k) for k in se.OtherConstraintKind}
    kinds |= {("ConditionOperator", k) for k in se.ConditionOperatorKind}
    return kinds
