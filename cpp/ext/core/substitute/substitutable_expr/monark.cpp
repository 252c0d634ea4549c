// The numeric function node: ceiling, floor, rounding, absolute value or a logarithm of the
// constant part of one expression.
//
// The functions work on doubles exactly as the interpreter's `math.ceil`, `math.floor`, `round`,
// `abs`, `math.log`, `math.log10` and `math.log2` do for a float: the same C library calls, the
// same domain rules, and the interpreter's own float-to-int conversion for the rounding kinds
// (which raises its overflow error for infinities and its value error for NaN). The arithmetic is
// the rule of calyxa_nodes/rules/monark.hpp, free of Python, which the native evaluator applies too.
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/monark.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/state.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace nodes = calyxa_nodes;


namespace {

namespace logic = calyxa_nodes::rules::monark;

/// The first member of `UnaryOpeKind` (declaration order) that `kind` equals by the interpreter's
/// `==`, or -1.
int match_unary(const rt::Call &c, nb::handle kind) {
    nb::object enum_cls = c.global(CX_NAME(names::unary_ope_kind::kName));
    static PyObject *names[logic::kKindCount] = {
        rt::intern(logic::kKindNames[0]), rt::intern(logic::kKindNames[1]), rt::intern(logic::kKindNames[2]),
        rt::intern(logic::kKindNames[3]), rt::intern(logic::kKindNames[4]), rt::intern(logic::kKindNames[5]),
        rt::intern(logic::kKindNames[6])};
    return nodes::match_kind(kind, enum_cls, names, logic::kKindCount);
}


// ------------------------------------------------------------------------------------------------
// Monark

nb::object init(rt::Call &c) {
    rt::setattr(c[0], CX_NAME("operand"), c[1]);
    rt::setattr(c[0], CX_NAME("kind"), c[2]);
    return nb::none();
}

nb::object operation(rt::Call &c) {
    // The argument is a float from the start: a non-number fails before the kind is read.
    double value = PyFloat_CheckExact(c[1].ptr()) ? PyFloat_AS_DOUBLE(c[1].ptr())
                                                  : PyFloat_AsDouble(c[1].ptr());
    if (value == -1.0 && PyErr_Occurred()) rt::throw_error();
    int which = match_unary(c, rt::getattr(c[0], CX_NAME("kind")));
    if (which < 0) {
        PyErr_SetNone(PyExc_NotImplementedError);
        rt::throw_error();
    }
    return logic::to_python(logic::apply(static_cast<logic::Kind>(which), value));
}

nb::object extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting from an expression");
    return nodes::extract_children(c[0], c[1], {CX_NAME("operand")});
}

nb::object substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting an expression");
    nb::handle self = c[0];
    nb::object operand = rt::getattr(self, CX_NAME("operand"));
    nb::object result = rt::call_method(operand, CX_NAME("substitute"), {c[1], c[2]});
    // The function sees the constant part only; decision variables would vanish silently.
    nodes::require_constant(c, result, operand);
    nb::object constant = rt::getattr(result, CX_NAME("constant"));
    nb::object value = rt::call_method(self, CX_NAME("operation"), {constant});
    return nodes::constant_poly(c, value);
}

nb::object to_str(rt::Call &c) {
    rt::RecursionGuard guard(" while getting the str of an expression");
    nb::handle self = c[0];
    nb::object name = rt::getattr(rt::getattr(self, CX_NAME("kind")), CX_NAME("name"));
    nb::object lower = rt::call_method(name, CX_NAME("lower"), {});
    nb::object operand = nodes::text_of(rt::getattr(self, CX_NAME("operand")));
    return rt::check(PyUnicode_FromFormat("%S(%U)", lower.ptr(), operand.ptr()));
}

} // namespace

NB_MODULE(monark, m) {
    m.attr("enum") = rt::import("enum");
    m.attr("typ") = rt::import("typing");
    m.attr(names::kSubstitutableExpr) =
        rt::import(names::kExpressionModule).attr(names::kSubstitutableExpr);
    m.attr(names::kSubstitutedExpression) =
        rt::import(names::kOrvastModule).attr(names::kSubstitutedExpression);
    m.attr(names::kSubstituteError) = rt::import(names::kExceptionsModule).attr(names::kSubstituteError);
    m.attr(names::kIndrel) = rt::import(names::kIndrelModule).attr(names::kIndrel);
    m.attr(names::kInstanceData) = rt::import(names::kInstanceDataModule).attr(names::kInstanceData);

    rt::make_enum(m, names::unary_ope_kind::kName, names::member_list(names::unary_ope_kind::kMembers));
    rt::make_class(
        m, names::kMonark, nb::make_tuple(m.attr(names::kSubstitutableExpr)),
        {{{"__init__",
           {rt::req("self"), rt::req("operand"), rt::req("kind")},
           nullptr,
           {{"operand", "SubstitutableExpr"}, {"kind", "UnaryOpeKind"}}},
          init},
         {{"operation", {rt::req("self"), rt::req("value")}, nullptr,
           {{"value", "float"}, {"return", "float"}}},
          operation},
         {{"extract", {rt::req("self"), rt::req("check")}, nullptr,
           {{"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list[SubstitutableExpr]"}}},
          extract},
         {{"_substitute",
           {rt::req("self"), rt::req("var_map"), rt::req("instance_data")},
           nullptr,
           {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", "SubstitutedExpression"}}},
          substitute},
         {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, to_str}},
        "A numeric function (ceiling, floor, rounding, absolute value, logarithm) of an expression.");
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
