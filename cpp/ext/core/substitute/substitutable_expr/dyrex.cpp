// The two-operand node: a power of one expression to another, or the remainder of their constant
// parts. Its rule (the arithmetic on plain numbers, what a power refuses) is
// calyxa_nodes/rules/dyrex.hpp, which the native evaluator applies too; the methods below fetch
// operands, dispatch on the kind and build results.
#include <calyxa_core/poly.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/dyrex.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include <cmath>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace nodes = calyxa_nodes;


namespace {

namespace logic = calyxa_nodes::rules::dyrex;

/// Kind dispatch by equality with the members in declaration order.
logic::Kind kind_of(const rt::Call &c, nb::handle kind) {
    // Pow matches index 0 and Mod index 1, which the cast turns into `logic::Kind`; anything else
    // becomes `Unknown`.
    int which = nodes::match_kind(kind, c.global(CX_NAME(names::binary_ope_kind::kName)),
                                  {CX_NAME(names::binary_ope_kind::kPow), CX_NAME(names::binary_ope_kind::kMod)});
    return which < 0 ? logic::Kind::Unknown : static_cast<logic::Kind>(which);
}

// An exact float is read directly. Anything else goes through `PyFloat_AsDouble`, where a result
// of -1.0 is an error only if an exception is set, so a genuine -1.0 still passes.
double as_double(nb::handle x) {
    if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
    double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) rt::throw_error();
    return v;
}

/// The number of keys of a polynomial's `coeff` and the length of its longest key.
std::pair<size_t, size_t> coeff_shape(nb::handle coeff) {
    // An empty `coeff` yields (0, 0). A key that is not a tuple counts as length 1. Example: keys
    // `(0, 1)` and `(3,)` give 2 terms with a longest key of 2.
    size_t terms = 0, key_len = 0;
    nodes::for_each(coeff, [&](nb::object key) {
        ++terms;
        size_t n = PyTuple_Check(key.ptr()) ? (size_t)PyTuple_GET_SIZE(key.ptr()) : 1;
        if (n > key_len) key_len = n;
    });
    return {terms, key_len};
}

// Unlike the condition nodes, no base `__init__` is called; the three attributes are just stored.
nb::object dyrex_init(rt::Call &c) {
    rt::setattr(c[0], CX_NAME("left"), c[1]);
    rt::setattr(c[0], CX_NAME("right"), c[2]);
    rt::setattr(c[0], CX_NAME("kind"), c[3]);
    return nb::none();
}

nb::object dyrex_operation(rt::Call &c) {
    // Both numbers are converted before the kind is read, so a non-numeric argument fails before
    // an unknown kind would.
    double left = as_double(c[1]);
    double right = as_double(c[2]);
    switch (kind_of(c, rt::getattr(c[0], CX_NAME("kind")))) {
    case logic::Kind::Pow: {
        logic::Complex z = logic::power(left, right);
        // A power whose imaginary part is exactly 0 comes back as a float; otherwise it comes back
        // as a complex number.
        if (z.im == 0) return rt::check(PyFloat_FromDouble(z.re));
        return rt::check(PyComplex_FromDoubles(z.re, z.im));
    }
    case logic::Kind::Mod: return rt::check(PyFloat_FromDouble(logic::remainder(left, right)));
    // An unknown kind raises `NotImplementedError` rather than `SubstituteError`, unlike
    // `_substitute`.
    default: PyErr_SetNone(PyExc_NotImplementedError); rt::throw_error();
    }
}

nb::object dyrex_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting an expression");
    nb::handle self = c[0], var_map = c[1], instance_data = c[2];
    // Both operands are substituted whatever the kind, left first: that fixes the index numbering
    // even where their variable terms are dropped or refused afterwards.
    nb::object left_node = rt::getattr(self, CX_NAME("left"));
    nb::object left = rt::call_method(left_node, CX_NAME("substitute"), {var_map, instance_data});
    nb::object right_node = rt::getattr(self, CX_NAME("right"));
    nb::object right = rt::call_method(right_node, CX_NAME("substitute"), {var_map, instance_data});

    switch (kind_of(c, rt::getattr(self, CX_NAME("kind")))) {
    case logic::Kind::Pow: {
        // The exponent is always refused if it has variable terms, whatever the base is.
        nodes::require_constant(c, right, right_node);
        nb::object exponent = rt::getattr(right, CX_NAME("constant"));
        auto [terms, key_len] = coeff_shape(rt::getattr(left, CX_NAME("coeff")));
        // A base with no terms skips the refusal checks and goes straight to `power`.
        if (terms) {
            // The exponent read the way `power` reads it, so an exponent it refuses fails with
            // the same error as there.
            bool variables = nodes::has_variable_terms(left);
            double e = as_double(exponent);
            switch (logic::power_refusal(terms, key_len, variables, e)) {
            // `NotWhole` refuses only a base with variable terms, through the same check as a
            // constant operand. `TooLarge` builds its message from `str(self)` and does not
            // return.
            case logic::PowerRefusal::NotWhole: nodes::require_constant(c, left, left_node); break;
            case logic::PowerRefusal::TooLarge:
                nodes::raise_substitute_error(c, nodes::power_too_large_message(rt::str(self)));
            case logic::PowerRefusal::None: break;
            }
        }
        // `power` rewrites `left` in place and returns nothing, so the substituted left operand
        // itself is the result.
        rt::call_method(left, CX_NAME("power"), {exponent});
        return left;
    }
    case logic::Kind::Mod: {
        nodes::require_constant(c, left, left_node);
        nodes::require_constant(c, right, right_node);
        nb::object dividend = rt::getattr(left, CX_NAME("constant"));
        nb::object divisor = rt::getattr(right, CX_NAME("constant"));
        // This is the interpreter's `%`, which takes the sign of the divisor, not the `fmod` of
        // `operation`. Example: -7 % 3 gives 2 here, while `operation` gives -1.
        nb::object rest = rt::check(PyNumber_Remainder(dividend.ptr(), divisor.ptr()));
        return nodes::constant_poly(c, rest);
    }
    // `raise_substitute_error` does not return, so no value follows this case.
    default: nodes::raise_substitute_error(c, "Unknown BinaryOpeKind");
    }
}

nb::object dyrex_extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting from an expression");
    // Extracts from `left`, then from `right`, with the same `check`.
    return nodes::extract_children(c[0], c[1], {CX_NAME("left"), CX_NAME("right")});
}

nb::object dyrex_str(rt::Call &c) {
    rt::RecursionGuard guard(" while getting the str of an expression");
    nb::handle self = c[0];
    nb::object left = rt::check(PyObject_Str(rt::getattr(self, CX_NAME("left")).ptr()));
    // The operator is shown by the enum member's `name`, so the text reads `(left NAME right)`
    // with the member name, not a symbol.
    nb::object kind = rt::getattr(rt::getattr(self, CX_NAME("kind")), CX_NAME("name"));
    nb::object name = rt::check(PyObject_Str(kind.ptr()));
    nb::object right = rt::check(PyObject_Str(rt::getattr(self, CX_NAME("right")).ptr()));
    nb::object parts = nb::make_tuple(nb::str("("), left, nb::str(" "), name, nb::str(" "), right, nb::str(")"));
    return rt::check(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
}

} // namespace

NB_MODULE(dyrex, m) {
    // These module attributes let the annotation strings and the `c.global` lookups resolve.
    // `SubstitutedExpression` is imported so the `_substitute` return annotation names a real
    // class.
    m.attr("typ") = rt::import("typing");
    m.attr("enum") = rt::import("enum");
    nb::object expression = rt::import(names::kExpressionModule);
    m.attr(names::kSubstitutableExpr) = expression.attr(names::kSubstitutableExpr);
    m.attr(names::kSubstitutedExpression) = rt::import(names::kOrvastModule).attr(names::kSubstitutedExpression);
    m.attr(names::kSubstituteError) = rt::import(names::kExceptionsModule).attr(names::kSubstituteError);
    m.attr(names::kIndrel) = rt::import(names::kIndrelModule).attr(names::kIndrel);
    m.attr(names::kInstanceData) = rt::import(names::kInstanceDataModule).attr(names::kInstanceData);

    // The enumeration is made before the class, which both annotates `kind` with it and looks it
    // up by name in `kind_of`.
    rt::make_enum(m, names::binary_ope_kind::kName, names::member_list(names::binary_ope_kind::kMembers));
    rt::make_class(
        m, names::kDyrex, nb::make_tuple(m.attr(names::kSubstitutableExpr)),
        {
            {{"__init__",
              {rt::req("self"), rt::req("left"), rt::req("right"), rt::req("kind")},
              nullptr,
              {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}, {"kind", "BinaryOpeKind"},
               {"return", "None"}}},
             dyrex_init},
            {{"operation",
              {rt::req("self"), rt::req("left"), rt::req("right")},
              "The operator on two plain numbers, taken as floats. A power is computed in complex "
              "arithmetic (a negative base with a fractional exponent gives a complex number); a "
              "remainder is C's fmod: sign of `left`, NaN for a zero `right`.",
              {{"left", "float"}, {"right", "float"}, {"return", "float"}}},
             dyrex_operation},
            {{"_substitute",
              {rt::req("self"), rt::req("var_map"), rt::req("instance_data")},
              "Substitute `left`, then `right`. A power raises the left polynomial in place to the "
              "constant of the right one and returns it; a remainder returns a new constant, the "
              "interpreter's `%` of the two constants (sign of the divisor). Decision-variable terms "
              "in a remainder operand or an exponent, or in a base raised to anything but a whole "
              "number >= 0, raise SubstituteError.",
              {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", "SubstitutedExpression"}}},
             dyrex_substitute},
            {{"extract",
              {rt::req("self"), rt::req("check")},
              nullptr,
              {{"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list"}}},
             dyrex_extract},
            {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, dyrex_str},
        },
        "Power (`left` to the constant `right`) or remainder of two expressions.");
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
