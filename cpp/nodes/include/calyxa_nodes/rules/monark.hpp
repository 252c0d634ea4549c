// The numeric function node's rule: its arithmetic, free of Python objects except where a result
// becomes one: shared by the node module and the native tree evaluator.
#pragma once

#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>

#include <cmath>

namespace calyxa_nodes::rules::monark {

/// The functions, in the declaration order of `UnaryOpeKind`.
enum class Kind { Ceil, Floor, Round, Abs, Ln, Log10, Log2 };
constexpr int kKindCount = 7;
/// Their member names, in the same order.
constexpr const char *const *kKindNames = calyxa_rt::names::unary_ope_kind::kMembers;
static_assert(std::size(calyxa_rt::names::unary_ope_kind::kMembers) == kKindCount);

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

/// The value as the interpreter gives it: an int for the rounding kinds (its overflow error for
/// infinities, its value error for NaN), else a float; "math domain error" outside a logarithm's
/// domain.
inline nanobind::object to_python(const Value &v) {
    if (v.domain_error) calyxa_rt::raise(PyExc_ValueError, "math domain error");
    if (v.integral) return calyxa_rt::check(PyLong_FromDouble(v.value));
    return calyxa_rt::check(PyFloat_FromDouble(v.value));
}

} // namespace calyxa_nodes::rules::monark
