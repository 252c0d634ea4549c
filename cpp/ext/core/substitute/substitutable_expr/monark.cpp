// The numeric function node: ceiling, floor, rounding, absolute value or a logarithm of the
// constant part of one expression.
//
// The functions work on doubles exactly as the interpreter's `math.ceil`, `math.floor`, `round`,
// `abs`, `math.log`, `math.log10` and `math.log2` do for a float: the same C library calls, the
// same domain rules, and the interpreter's own float-to-int conversion for the rounding kinds
// (which raises its overflow error for infinities and its value error for NaN). The arithmetic is
// in `monark_logic`, free of Python, so that a native tree evaluator can apply the same rules.
#include <calyxa_nodes/common.hpp>

#include <cmath>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace nodes = calyxa_nodes;

namespace calyxa_nodes::monark_logic {

/// The functions, in the declaration order of `UnaryOpeKind`.
enum class Kind { Ceil, Floor, Round, Abs, Ln, Log10, Log2 };
constexpr int kKindCount = 7;

/// One function value: `integral` results are whole numbers the caller turns into integers
/// (which fails for infinities and NaN); `domain_error` stands for the interpreter's
/// "math domain error".
struct Value {
    double value;
    bool integral;
    bool domain_error;
};

/// float.__round__ without digits: nearest integer, halves to even.
inline double round_half_even(double x) {
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

/// A logarithm with the interpreter's domain: positive numbers and +inf, NaN passes through;
/// zero, negative numbers and -inf are domain errors.
inline Value logarithm(double (*log_fn)(double), double x) {
    if (std::isnan(x)) return {x, false, false};
    if (x > 0.0) return {std::isinf(x) ? x : log_fn(x), false, false};
    return {0.0, false, true};
}

inline Value apply(Kind kind, double x) {
    switch (kind) {
    case Kind::Ceil: return {std::ceil(x), true, false};
    case Kind::Floor: return {std::floor(x), true, false};
    case Kind::Round: return {round_half_even(x), true, false};
    case Kind::Abs: return {std::fabs(x), false, false};
    case Kind::Ln: return logarithm([](double v) { return std::log(v); }, x);
    case Kind::Log10: return logarithm([](double v) { return std::log10(v); }, x);
    case Kind::Log2: return logarithm([](double v) { return std::log2(v); }, x);
    }
    return {0.0, false, true};
}

} // namespace calyxa_nodes::monark_logic

namespace {

namespace logic = calyxa_nodes::monark_logic;

/// The first member of `UnaryOpeKind` (declaration order) that `kind` equals by the interpreter's
/// `==`, or -1.
int match_unary(const rt::Call &c, nb::handle kind) {
    nb::object enum_cls = c.global(CX_NAME("UnaryOpeKind"));
    static PyObject *names[logic::kKindCount] = {rt::intern("CEIL"), rt::intern("FLOOR"),
                                                 rt::intern("ROUND"), rt::intern("ABS"),
                                                 rt::intern("LN"), rt::intern("LOG10"),
                                                 rt::intern("LOG2")};
    return nodes::match_kind(kind, enum_cls, names, logic::kKindCount);
}

nb::object to_python(const logic::Value &v) {
    if (v.domain_error) rt::raise(PyExc_ValueError, "math domain error");
    if (v.integral) return rt::check(PyLong_FromDouble(v.value));
    return rt::check(PyFloat_FromDouble(v.value));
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
    return to_python(logic::apply(static_cast<logic::Kind>(which), value));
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
    m.attr("SubstitutableExpr") =
        rt::import("calyxa_transpiler.core.substitute.substitutable_expr.expression").attr("SubstitutableExpr");
    m.attr("SubstitutedExpression") =
        rt::import("calyxa_transpiler.core.substitute.orvast").attr("SubstitutedExpression");
    m.attr("SubstituteError") = rt::import("calyxa_transpiler.exceptions").attr("SubstituteError");
    m.attr("Indrel") = rt::import("calyxa_transpiler.core.indrel").attr("Indrel");
    m.attr("InstanceData") = rt::import("calyxa_transpiler.core.instance_data").attr("InstanceData");

    rt::make_enum(m, "UnaryOpeKind", {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"});
    rt::make_class(
        m, "Monark", nb::make_tuple(m.attr("SubstitutableExpr")),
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
}
