// Flattening of higher-order expression trees into one polynomial over binary indices.
//
// Leaves are encoded by the caller's encoder, in left-to-right order and once each; sums and
// products fold their operands with `add_coeff` / `mul_coeff` of the tree module; a power squares
// its operand with `square_coeff` (a binary variable is its own square, so the square of a
// polynomial needs only the cross terms and the own terms of its keys) and multiplies the
// operand in for every further degree. Every function of the module, and the tree classes, are
// looked up in the module namespace at each call, so a patched name takes effect.
//
// Native work: squaring, and a power's repeated products, run on native maps (binary_poly.hpp)
// when the coefficients are plain and `square_coeff` / `mul_coeff` are still the functions bound
// at load; otherwise the same steps run on Python objects or through the patched names.
#include <calyxa_core/binary_poly.hpp>
#include <calyxa_core/whole_number.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include <cmath>
#include <limits>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace bp = calyxa_core::binary_poly;
using calyxa_core::num::mul;
using calyxa_core::py::PyPolicy;

namespace {

constexpr const char *kModule = "calyxa_transpiler.core.pubo.ostrel";
constexpr const char *kTreeModule = "calyxa_transpiler.core.substitute.higher_subsititute";

/// Calls that took the native path (read by the tests through `_fast_path_runs`).
size_t g_fast_runs = 0;

/// The constant squared on the double. The exponent goes through a volatile: a compiler would
/// fold pow(x, 2.0) into x * x, and the interpreter's `x ** 2` is libm's pow.
double square_double(double x) {
    volatile double two = 2.0;
    return std::pow(x, two);
}

// ---- square_coeff --------------------------------------------------------------------------------

nb::object square_generic(nb::handle coeff, double constant) {
    auto items = bp::items_of(coeff);
    nb::object result = rt::check(PyDict_New());
    nb::object two = nb::int_(2);
    nb::object two_constant = rt::check(PyFloat_FromDouble(2.0 * constant));
    bp::SignalCheck signals;
    for (size_t i = 0, n = items.size(); i < n; ++i) {
        const auto &[ki, ci] = items[i];
        for (size_t j = i + 1; j < n; ++j) {
            const auto &[kj, cj] = items[j];
            nb::object key = bp::concat_key_object(ki, kj);
            nb::object twice = rt::check(PyNumber_Multiply(two.ptr(), ci.ptr()));
            bp::enter_object(result, key, rt::check(PyNumber_Multiply(twice.ptr(), cj.ptr())));
            signals.tick();
        }
        nb::object sq = rt::check(PyNumber_Power(ci.ptr(), two.ptr(), Py_None));
        nb::object lin = rt::check(PyNumber_Multiply(two_constant.ptr(), ci.ptr()));
        bp::enter_object(result, ki, rt::check(PyNumber_Add(sq.ptr(), lin.ptr())));
    }
    return nb::make_tuple(result, rt::check(PyFloat_FromDouble(square_double(constant))));
}

/// square_coeff's body, after its arguments were checked and the constant converted.
nb::object square_checked(const rt::Call &c, nb::handle coeff, double constant) {
    bp::TermList terms;
    if (!rt::force_generic(c) && bp::read_terms(coeff, terms)) {
        ++g_fast_runs;
        nb::object dict = bp::square(terms, constant).to_dict();
        return nb::make_tuple(dict, rt::check(PyFloat_FromDouble(square_double(constant))));
    }
    return square_generic(coeff, constant);
}

double as_double(nb::handle x) {
    double d = PyFloat_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) rt::throw_error();
    return d;
}

nb::object square_coeff(rt::Call &c) {
    double constant = as_double(c[1]); // a constant that is no real number fails before the dict is looked at
    c.arg_exact(0, &PyDict_Type, false);
    return square_checked(c, c[0], constant);
}

// ---- higher_tree_to_binary_coeff -----------------------------------------------------------------

bool is_instance(rt::Call &c, nb::handle node, PyObject *class_name) {
    nb::object cls = c.global(class_name);
    int r = PyObject_IsInstance(node.ptr(), cls.ptr());
    if (r < 0) rt::throw_error();
    return r != 0;
}

/// Flatten a subtree through the module's public `higher_tree_to_binary_coeff`.
std::vector<nb::object> flatten(rt::Call &c, nb::handle subtree, nb::handle encoder) {
    nb::object pair = rt::call(c.global(CX_NAME("higher_tree_to_binary_coeff")), {subtree, encoder});
    return rt::unpack_exact(pair, 2);
}

/// `container[key]`
nb::object item(nb::handle container, nb::handle key) { return rt::check(PyObject_GetItem(container.ptr(), key.ptr())); }

nb::object node_type_name(nb::handle obj) { return rt::check(PyType_GetName(Py_TYPE(obj.ptr()))); }

/// A sum or a product: the first operand's pair, each further operand flattened just before it
/// is folded in with `fold` (looked up at each step).
nb::object fold(rt::Call &c, nb::handle node, nb::handle encoder, PyObject *fold_name, const char *what) {
    nb::object operands = rt::getattr(node, CX_NAME("operands"));
    Py_ssize_t n = PyObject_Length(operands.ptr());
    if (n < 0) rt::throw_error();
    if (n == 0)
        rt::raise(PyExc_ValueError, "%U without operands: %s needs at least one operand",
                  node_type_name(node).ptr(), what);
    nb::object first = item(operands, nb::int_(0));
    std::vector<nb::object> acc = flatten(c, first, encoder);
    // operands[1:], read anew
    nb::object tail = rt::check(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None));
    nb::object rest = item(rt::getattr(node, CX_NAME("operands")), tail);
    nb::object it = rt::check(PyObject_GetIter(rest.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object operand = nb::steal(item);
        std::vector<nb::object> pair = flatten(c, operand, encoder);
        nb::object folded = rt::call(c.global(fold_name), {acc[0], acc[1], pair[0], pair[1]});
        acc = rt::unpack_exact(folded, 2);
    }
    if (PyErr_Occurred()) rt::throw_error();
    return nb::make_tuple(acc[0], acc[1]);
}

/// A power as a Python int: a whole number of 0 or more (a whole float such as 3.0 counts, in
/// whatever form the tree holds it: numpy scalars and 0-d arrays too); anything else is a
/// malformed tree.
nb::object whole_power(nb::handle node, nb::handle power) {
    nb::object n = calyxa_core::whole_number(power);
    if (n) {
        nb::object zero = nb::int_(0);
        int negative = PyObject_RichCompareBool(n.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) rt::throw_error();
        if (!negative) return n;
    }
    rt::raise(PyExc_ValueError, "%U with the power %R: the power must be a whole number of 0 or more",
              node_type_name(node).ptr(), power.ptr());
}

/// The operand's pair raised to `count + 2` natively, when the operand's coefficients are plain
/// and `square_coeff` and (for count > 0) `mul_coeff` are the functions bound at load. Null when
/// that does not hold: nothing has happened then.
nb::object native_power(rt::Call &c, const std::vector<nb::object> &pair, long long count) {
    namespace ev = calyxa_rt;
    if (rt::force_generic(c) || !ev::names_as_loaded(kModule, {"square_coeff"})) return {};
    if (count > 0) {
        if (!ev::names_as_loaded(kModule, {"mul_coeff"})) return {};
        // mul_coeff must be the tree module's own, as that module bound it.
        PyObject *ours = ev::loaded_value(kModule, "mul_coeff");
        if (!ours || ours != ev::loaded_value(kTreeModule, "mul_coeff")) return {};
    }
    bp::TermList terms;
    bp::Num k;
    if (!bp::native_number(pair[1], k) || !bp::read_terms(pair[0], terms)) return {};
    ++g_fast_runs;
    double kd = k.is_float() ? k.as_float() : (double)k.as_int();
    bp::Accumulator acc = bp::square(terms, kd);
    bp::Num constant = bp::Num::real(square_double(kd));
    for (long long i = 0; i < count; ++i) {
        if (PyErr_CheckSignals() < 0) rt::throw_error();
        bp::TermList running = acc.release();
        acc = bp::multiply(running, constant, terms, k);
        constant = mul<PyPolicy>(constant, k);
    }
    nb::object dict = acc.to_dict();
    return nb::make_tuple(dict, calyxa_core::py::to_object(constant));
}

nb::object power_node(rt::Call &c, nb::handle node, nb::handle encoder) {
    // The power is checked before the operand is flattened: a malformed tree fails before the
    // encoder has handed out any binary index for it.
    nb::object power = whole_power(node, rt::getattr(node, CX_NAME("power")));
    std::vector<nb::object> pair = flatten(c, rt::getattr(node, CX_NAME("operand")), encoder);
    int overflow = 0;
    long long p = rt::compat::long_as_long_long(power.ptr(), &overflow);
    if (!overflow && p == 1) return nb::make_tuple(pair[0], pair[1]);
    if (!overflow && p == 0) return nb::make_tuple(nb::dict(), nb::int_(1));
    long long count = overflow ? std::numeric_limits<long long>::max() : p - 2;
    if (nb::object result = native_power(c, pair, count)) return result;

    nb::object result;
    if (calyxa_rt::names_as_loaded(kModule, {"square_coeff"})) {
        // The module's own entry: its checks, without a call through the interpreter.
        double constant = as_double(pair[1]);
        rt::arg_type_test(pair[0], &PyDict_Type, false, "coeff");
        result = square_checked(c, pair[0], constant);
    } else {
        result = rt::call(c.global(CX_NAME("square_coeff")), {pair[0], pair[1]});
    }
    for (long long i = 0; i < count; ++i) {
        if (PyErr_CheckSignals() < 0) rt::throw_error();
        nb::object left = item(result, nb::int_(0));
        nb::object left_constant = item(result, nb::int_(1));
        result = rt::call(c.global(CX_NAME("mul_coeff")), {left, left_constant, pair[0], pair[1]});
    }
    rt::expect_exact(result, &PyTuple_Type);
    return result;
}

nb::object higher_tree_to_binary_coeff(rt::Call &c) {
    rt::RecursionGuard guard(" while flattening a higher-order tree");
    nb::handle node = c[0], encoder = c[1];
    if (is_instance(c, node, CX_NAME("SubsExprNode"))) {
        nb::object coeff = rt::getattr(rt::getattr(node, CX_NAME("expr")), CX_NAME("coeff"));
        nb::object constant = rt::getattr(rt::getattr(node, CX_NAME("expr")), CX_NAME("constant"));
        std::vector<nb::object> pair = rt::unpack_exact(rt::call(encoder, {coeff, constant}), 2);
        return nb::make_tuple(pair[0], pair[1]);
    }
    if (is_instance(c, node, CX_NAME("SubsExprAdd"))) return fold(c, node, encoder, CX_NAME("add_coeff"), "a sum");
    if (is_instance(c, node, CX_NAME("SubsExprMul")))
        return fold(c, node, encoder, CX_NAME("mul_coeff"), "a product");
    if (is_instance(c, node, CX_NAME("SubsExprPower"))) return power_node(c, node, encoder);
    rt::raise(PyExc_TypeError, "%R is not supported.", (PyObject *)Py_TYPE(node.ptr()));
}

nb::object fast_path_runs(rt::Call &) { return nb::int_(g_fast_runs); }

constexpr const char *kEncoderType =
    "typ.Callable[[dict[tuple[int, ...], float], float], tuple[dict[tuple[int, ...], float], float]]";

} // namespace

NB_MODULE(ostrel, m) {
    m.attr("typ") = rt::import("typing");
    nb::object tree = rt::import(kTreeModule);
    for (const char *name : {"HigherSubstitutedExprTree", "SubsExprNode", "SubsExprAdd", "SubsExprMul",
                             "SubsExprPower", "add_coeff", "mul_coeff"}) {
        nb::str key(name);
        m.attr(key) = rt::check(PyObject_GetAttr(tree.ptr(), key.ptr()));
    }

    rt::def(m,
            {"higher_tree_to_binary_coeff",
             {rt::req("expr_tree"), rt::req("spoolexr")},
             "Flatten a higher-order expression tree into one polynomial over binary indices.\n\n"
             "Each leaf's expression is encoded once, left to right, with `spoolexr`; sums and\n"
             "products fold their operands from the first with `add_coeff` / `mul_coeff`; a power\n"
             "squares its operand with `square_coeff` and multiplies the operand in once for\n"
             "every further degree (power 1 is the operand, power 0 the constant 1). Keys are\n"
             "not reduced.\n\n"
             "Args:\n"
             "    expr_tree: the tree (SubsExprNode, SubsExprAdd, SubsExprMul, SubsExprPower).\n"
             "    spoolexr: the encoder, called as `spoolexr(coeff, constant)` for each leaf and\n"
             "        returning the leaf's binary (coeff, constant).\n\n"
             "Returns:\n"
             "    tuple: (binary coefficient dict, constant).\n\n"
             "Raises:\n"
             "    TypeError: a node of none of the four classes.\n"
             "    ValueError: a sum or product without operands, or a power that is not a whole\n"
             "        number of 0 or more.",
             {{"expr_tree", "HigherSubstitutedExprTree"},
              {"spoolexr", kEncoderType},
              {"return", "tuple[dict[tuple[int, ...], float], float]"}}},
            higher_tree_to_binary_coeff);
    rt::def(m,
            {"square_coeff",
             {rt::req("coeff"), rt::req("constant")},
             "The square of a polynomial over binary indices.\n\n"
             "For each key k_i in order: `(2 * c_i) * c_j` under k_i's indices followed by k_j's\n"
             "for every later key k_j, then `c_i ** 2 + (2 * constant) * c_i` under k_i itself\n"
             "(a binary monomial is its own square); terms that meet on a key are summed.\n\n"
             "Args:\n"
             "    coeff: the coefficients, exactly a dict.\n"
             "    constant: the constant, taken as a float.\n\n"
             "Returns:\n"
             "    tuple: a new dict of the square's coefficients and `constant ** 2`.",
             {{"coeff", "dict[tuple[int, ...], float]"}, {"constant", "float"}}},
            square_coeff);

    m.attr("_force_generic") = false;
    rt::def(m, {"_fast_path_runs", {}, "How many calls took the native path (for the tests).", {{"return", "int"}}},
            fast_path_runs);
    calyxa_rt::register_module(m);
}
