// Condition nodes: comparisons of two expressions' constant parts, and the and / or / exclusive-or
// of a list of conditions.
//
// The nodes substitute through the Python-level protocol (each child through its public
// `substitute`), so Python subclasses and patched module attributes behave as they would in
// Python. How two constants compare and how a combination folds its terms' results are the rules
// of calyxa_nodes/rules/conditions.hpp, which the native evaluator applies too.
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/conditions.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/state.hpp>

#include <vector>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace nodes = calyxa_nodes;
namespace rules = calyxa_nodes::rules;

namespace {

// ------------------------------------------------------------------------------------------------
// Per-node logic

using rules::conditions::Compare;
using rules::conditions::Logic;

// Gives the operator text that `compare_str` places between the two sides; the trailing "?" covers
// any value outside the four listed cases.
const char *compare_text(Compare op) {
    switch (op) {
    case Compare::Equal: return "==";
    case Compare::LessEqual: return "<=";
    case Compare::NotEqual: return "!=";
    case Compare::Less: return "<";
    }
    return "?";
}

/// `left <op> right` with the interpreter's rich comparison, unconverted: numpy scalars give
/// numpy booleans and arrays element-wise arrays, which callers take as truth values.
nb::object compare_constants(Compare op, nb::handle left, nb::handle right) {
    // `py_op` turns the shared `Compare` value into the interpreter's rich-comparison code, so
    // this uses the same operator table as the native evaluator; a comparison that raises comes
    // out through `rt::check`.
    return rt::check(PyObject_RichCompare(left.ptr(), right.ptr(), rules::conditions::py_op(op)));
}

/// super(cls, self).__init__(*args), `cls` looked up in the module namespace now.
void init_super(rt::Call &c, PyObject *cls_name, std::initializer_list<nb::handle> args) {
    // The class is fetched from the module namespace on every call rather than captured once, so a
    // replaced module attribute changes which class `super` starts from.
    nodes::super_init(c.global(cls_name), c[0], args);
}

// ------------------------------------------------------------------------------------------------
// CompareCondition, ConstraintCondition, OtherConstraintCondition

nb::object compare_init(rt::Call &c) {
    // Both sides are stored before the base initializer runs; `CompareCondition` passes no
    // arguments up to its own base.
    rt::setattr(c[0], CX_NAME("left"), c[1]);
    rt::setattr(c[0], CX_NAME("right"), c[2]);
    init_super(c, CX_NAME("CompareCondition"), {});
    return nb::none();
}

// Stores `kind` (the fourth argument), then hands `left` and `right` to the next `__init__` after
// the subclass. For `ConstraintCondition(a, b, k)` that is `compare_init`, which stores `a` and
// `b`. The class name comes from a function so that it is fetched when called.
template <PyObject *(*ClassName)()> nb::object kinded_init(rt::Call &c) {
    rt::setattr(c[0], CX_NAME("kind"), c[3]);
    init_super(c, ClassName(), {c[1], c[2]});
    return nb::none();
}

// These name getters exist to serve as template arguments for `kinded_init`, which needs a
// function pointer rather than a runtime value.
PyObject *constraint_name() { return CX_NAME(names::kConstraintCondition); }
PyObject *other_constraint_name() { return CX_NAME(names::kOtherConstraintCondition); }

/// What distinguishes the two comparison classes: their enumeration and its members' operators.
struct CompareFamily {
    // The three getters name the enumeration and its two members. `ops[i]` is the operator for the
    // member that `match_kind` reports at index `i`, so the member order here and the order in
    // `ops` must agree.
    PyObject *(*enum_name)();
    PyObject *(*first)();
    PyObject *(*second)();
    Compare ops[2];
    const char *unknown_message;
};

// Member 0 (Equal) compares with `==` and member 1 (LessThanEqual) with `<=`.
const CompareFamily constraint_family = {
    [] { return CX_NAME(names::constraint_kind::kName); },
    [] { return CX_NAME(names::constraint_kind::kEqual); },
    [] { return CX_NAME(names::constraint_kind::kLessThanEqual); },
    {Compare::Equal, Compare::LessEqual},
    "Unknown ConstraintKind",
};

// Member 0 (NotEqual) compares with `!=` and member 1 (LessThan) with `<`.
const CompareFamily other_constraint_family = {
    [] { return CX_NAME(names::other_constraint_kind::kName); },
    [] { return CX_NAME(names::other_constraint_kind::kNotEqual); },
    [] { return CX_NAME(names::other_constraint_kind::kLessThan); },
    {Compare::NotEqual, Compare::Less},
    "Unknown OtherConstraintKind",
};

// Returns 0 or 1 for the matched member, or a negative value when `kind` matches neither, which
// callers check with `which < 0`.
int match_family(rt::Call &c, const CompareFamily &f, nb::handle kind) {
    nb::object enum_cls = c.global(f.enum_name());
    return nodes::match_kind(kind, enum_cls, {f.first(), f.second()});
}

// Each side is substituted, left before right, before either is checked or the kind is read. A bad
// kind is therefore only reported after both substitutions have run. Example: a
// `ConstraintCondition` with Equal whose sides substitute to constants 2.0 and 2.0 gives `which` =
// 0, then `2.0 == 2.0`, which yields True.
template <const CompareFamily &F> nb::object compare_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting a condition");
    nb::handle self = c[0], var_map = c[1], instance_data = c[2];
    nb::object left = rt::getattr(self, CX_NAME("left"));
    nb::object left_result = rt::call_method(left, CX_NAME("substitute"), {var_map, instance_data});
    nb::object right = rt::getattr(self, CX_NAME("right"));
    nb::object right_result = rt::call_method(right, CX_NAME("substitute"), {var_map, instance_data});
    // Only the constant parts are compared: a side with decision variables would be judged by
    // its constant alone, so it is refused (both sides are substituted and registered first).
    nodes::require_constant(c, left_result, left);
    nodes::require_constant(c, right_result, right);
    nb::object lc = rt::getattr(left_result, CX_NAME("constant"));
    nb::object rc = rt::getattr(right_result, CX_NAME("constant"));
    // The kind is read after substitution, and each call looks the enumeration up again.
    int which = match_family(c, F, rt::getattr(self, CX_NAME("kind")));
    // `raise_substitute_error` does not return here, so `which` is a valid index on the next line.
    if (which < 0) nodes::raise_substitute_error(c, F.unknown_message);
    return compare_constants(F.ops[which], lc, rc);
}

// Each side is asked through its `extract` method, not `extract_expr`, with the same `check`. The
// two results are joined with `+`, left items first. The joined value must be exactly a `list`.
nb::object compare_extract_expr(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting from a condition");
    nb::handle self = c[0], check = c[1];
    nb::object left = rt::call_method(rt::getattr(self, CX_NAME("left")), CX_NAME("extract"), {check});
    nb::object right =
        rt::call_method(rt::getattr(self, CX_NAME("right")), CX_NAME("extract"), {check});
    nb::object joined = rt::check(PyNumber_Add(left.ptr(), right.ptr()));
    rt::expect_exact(joined, &PyList_Type);
    return joined;
}

// Unlike substitution, an unmatched kind does not raise here; its own `str` stands in for the
// operator. Example: sides printing `x` and `3` with Equal give `(x == 3)`.
template <const CompareFamily &F> nb::object compare_str(rt::Call &c) {
    rt::RecursionGuard guard(" while getting the str of a condition");
    nb::handle self = c[0];
    nb::object kind = rt::getattr(self, CX_NAME("kind"));
    int which = match_family(c, F, kind);
    nb::object op = which >= 0 ? nb::object(nb::str(compare_text(F.ops[which])))
                               : rt::check(PyObject_Str(kind.ptr()));
    nb::object left = nodes::text_of(rt::getattr(self, CX_NAME("left")));
    nb::object right = nodes::text_of(rt::getattr(self, CX_NAME("right")));
    return rt::check(PyUnicode_FromFormat("(%U %U %U)", left.ptr(), op.ptr(), right.ptr()));
}

// ------------------------------------------------------------------------------------------------
// ConditionOperator

const char *logic_text[] = {"AND", "OR", "XOR"};

// Indices 0, 1 and 2 are And, Or and Xor. That order must agree with both `logic_text` and the
// `Logic` cast in `operator_substitute`.
int match_logic(rt::Call &c, nb::handle kind) {
    return nodes::match_kind(kind, c.global(CX_NAME(names::condition_operator_kind::kName)),
                      {CX_NAME(names::condition_operator_kind::kAnd), CX_NAME(names::condition_operator_kind::kOr),
                       CX_NAME(names::condition_operator_kind::kXor)});
}

nb::object operator_init(rt::Call &c) {
    // Only an exact `list` is accepted for `terms`, which is stored as given.
    c.arg_exact(1, &PyList_Type, false);
    rt::setattr(c[0], CX_NAME("terms"), c[1]);
    rt::setattr(c[0], CX_NAME("kind"), c[2]);
    init_super(c, CX_NAME(names::kConditionOperator), {});
    return nb::none();
}

// Terms are pulled one at a time from an iterator. Each term is substituted only when `combine`
// asks for the next result, so how many terms get substituted is decided by `combine`. The kind is
// checked before any term is touched, unlike the comparison nodes.
nb::object operator_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting a condition");
    nb::handle self = c[0], var_map = c[1], instance_data = c[2];
    int which = match_logic(c, rt::getattr(self, CX_NAME("kind")));
    if (which < 0) nodes::raise_substitute_error(c, "Unknown ConditionOperatorKind");
    nb::object it = rt::check(PyObject_GetIter(rt::getattr(self, CX_NAME("terms")).ptr()));
    return rules::conditions::combine(static_cast<Logic>(which), [&](nb::object &result) {
        // `PyIter_Next` returns null both at the end and on failure; `PyErr_Occurred` tells the
        // two apart, so an error inside the iterator is raised instead of being read as the end.
        PyObject *t = PyIter_Next(it.ptr());
        if (!t) {
            if (PyErr_Occurred()) rt::throw_error();
            return false;
        }
        // `PyIter_Next` hands back a new reference, which `steal` takes over without adding
        // another.
        nb::object term = nb::steal(t);
        result = rt::call_method(term, CX_NAME("substitute"), {var_map, instance_data});
        return true;
    });
}

// Each term's `extract_expr` result is appended into one flat list, in term order.
nb::object operator_extract_expr(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting from a condition");
    nb::handle self = c[0], check = c[1];
    nb::list out;
    nodes::for_each(rt::getattr(self, CX_NAME("terms")), [&](nb::object term) {
        nodes::extend(out, rt::call_method(term, CX_NAME("extract_expr"), {check}));
    });
    return out;
}

// The separator is built from the operator text with a space on each side, for example `" OR "`.
// The joined terms are then wrapped in one pair of parentheses. As in `compare_str`, an unmatched
// kind prints through its own `str` instead of raising.
nb::object operator_str(rt::Call &c) {
    rt::RecursionGuard guard(" while getting the str of a condition");
    nb::handle self = c[0];
    nb::object kind = rt::getattr(self, CX_NAME("kind"));
    int which = match_logic(c, kind);
    nb::object op = which >= 0 ? nb::object(nb::str(logic_text[which]))
                               : rt::check(PyObject_Str(kind.ptr()));
    nb::object sep = rt::check(PyUnicode_FromFormat(" %U ", op.ptr()));
    nb::object body = nodes::join_str(sep, rt::getattr(self, CX_NAME("terms")));
    return rt::check(PyUnicode_FromFormat("(%U)", body.ptr()));
}

// ------------------------------------------------------------------------------------------------
// Signatures

const char *kCheckAnn = "typ.Callable[[SubstitutableExpr], bool]";
const char *kExprListAnn = "list[SubstitutableExpr]";

// The native body is registered as `_substitute`, while children are reached through their public
// `substitute`.
rt::MethodDef substitute_def(rt::Impl impl) {
    return {{"_substitute",
             {rt::req("self"), rt::req("var_map"), rt::req("instance_data")},
             nullptr,
             {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", "bool"}}},
            impl};
}

rt::MethodDef extract_expr_def(rt::Impl impl) {
    return {{"extract_expr", {rt::req("self"), rt::req("check")}, nullptr,
             {{"check", kCheckAnn}, {"return", kExprListAnn}}},
            impl};
}

rt::MethodDef str_def(rt::Impl impl) {
    return {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, impl};
}

// Both comparison classes share this signature and differ only in the annotation of `kind`.
rt::MethodDef kinded_init_def(rt::Impl impl, const char *kind_ann) {
    return {{"__init__",
             {rt::req("self"), rt::req("left"), rt::req("right"), rt::req("kind")},
             nullptr,
             {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}, {"kind", kind_ann}}},
            impl};
}

} // namespace

// Each import is placed on the module so that annotation strings such as `typ.Callable[...]`
// resolve against it. It also lets `c.global` find the base classes, the enumerations and
// `SubstituteError` when called.
NB_MODULE(conditions, m) {
    m.attr("enum") = rt::import("enum");
    m.attr("typ") = rt::import("typing");
    nb::object expression = rt::import(names::kExpressionModule);
    m.attr(names::kSubstitutableExpr) = expression.attr(names::kSubstitutableExpr);
    m.attr(names::kSubstitutableCondition) = expression.attr(names::kSubstitutableCondition);
    m.attr(names::kSubstituteError) = rt::import(names::kExceptionsModule).attr(names::kSubstituteError);
    m.attr(names::kIndrel) = rt::import(names::kIndrelModule).attr(names::kIndrel);
    m.attr(names::kInstanceData) = rt::import(names::kInstanceDataModule).attr(names::kInstanceData);

    // `CompareCondition` defines only `__init__`; it is the shared base that the two kinded
    // classes below derive from.
    nb::object compare = rt::make_class(
        m, "CompareCondition", nb::make_tuple(m.attr(names::kSubstitutableCondition)),
        {{{"__init__",
           {rt::req("self"), rt::req("left"), rt::req("right")},
           nullptr,
           {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}}},
          compare_init}},
        "A comparison of the constant parts of two expressions.");
    // Each enumeration is created before the class whose `__init__` annotation names it.
    rt::make_enum(m, names::constraint_kind::kName, names::member_list(names::constraint_kind::kMembers));
    rt::make_enum(m, names::other_constraint_kind::kName, names::member_list(names::other_constraint_kind::kMembers));
    rt::make_class(m, names::kConstraintCondition, nb::make_tuple(compare),
                   {kinded_init_def(kinded_init<constraint_name>, "ConstraintKind"),
                    substitute_def(compare_substitute<constraint_family>),
                    extract_expr_def(compare_extract_expr),
                    str_def(compare_str<constraint_family>)},
                   "Equality or at-most comparison; also the condition of a model constraint.");
    rt::make_class(m, names::kOtherConstraintCondition, nb::make_tuple(compare),
                   {kinded_init_def(kinded_init<other_constraint_name>, "OtherConstraintKind"),
                    substitute_def(compare_substitute<other_constraint_family>),
                    extract_expr_def(compare_extract_expr),
                    str_def(compare_str<other_constraint_family>)},
                   "Not-equal or less-than comparison, used in conditions only.");
    rt::make_enum(m, names::condition_operator_kind::kName,
                  names::member_list(names::condition_operator_kind::kMembers));
    rt::make_class(m, names::kConditionOperator, nb::make_tuple(m.attr(names::kSubstitutableCondition)),
                   {{{"__init__",
                      {rt::req("self"), rt::req("terms"), rt::req("kind")},
                      nullptr,
                      {{"terms", "list[SubstitutableCondition]"}, {"kind", "ConditionOperatorKind"}}},
                     operator_init},
                    substitute_def(operator_substitute),
                    extract_expr_def(operator_extract_expr),
                    str_def(operator_str)},
                   "The and, or or exclusive-or of a list of conditions.");
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
