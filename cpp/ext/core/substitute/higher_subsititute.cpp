// The higher-order expression tree: sums, products and whole powers of substituted expressions,
// kept as a tree so that each leaf can be encoded into binary variables before the tree is
// multiplied out (see `calyxa_transpiler.core.pubo.ostrel`), and the sum and the product of two
// binary polynomial pairs (coefficient dict, constant) that the flattening folds with.
//
// Keys are never reduced here: a product key is the left key's indices followed by the right
// key's, so two keys may stand for one monomial; reducing them is the caller's step (spoolex).
#include <calyxa_core/binary_poly.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace bp = calyxa_core::binary_poly;

namespace {

/// Calls that took the native path (read by the tests through `_fast_path_runs`).
size_t g_fast_runs = 0;

// ---- generic path: the same steps on Python objects --------------------------------------------

nb::object generic_add(nb::handle c1, nb::handle k1, nb::handle c2, nb::handle k2) {
    nb::object result = rt::check(PyDict_Copy(c1.ptr()));
    for (auto &[key, value] : bp::items_of(c2)) bp::enter_object(result, key, value);
    nb::object constant = rt::check(PyNumber_Add(k1.ptr(), k2.ptr()));
    return nb::make_tuple(result, constant);
}

nb::object generic_mul(nb::handle c1, nb::handle k1, nb::handle c2, nb::handle k2) {
    nb::object result = rt::check(PyDict_New());
    auto left = bp::items_of(c1), right = bp::items_of(c2);
    if (bp::ne_zero_object(k1))
        for (auto &[key, value] : right) bp::enter_object(result, key, rt::check(PyNumber_Multiply(k1.ptr(), value.ptr())));
    if (bp::ne_zero_object(k2))
        for (auto &[key, value] : left) bp::enter_object(result, key, rt::check(PyNumber_Multiply(value.ptr(), k2.ptr())));
    bp::SignalCheck signals;
    for (auto &[lk, lv] : left) {
        for (auto &[rk, rv] : right) {
            nb::object key = bp::concat_key_object(lk, rk);
            bp::enter_object(result, key, rt::check(PyNumber_Multiply(lv.ptr(), rv.ptr())));
            signals.tick();
        }
    }
    nb::object constant = rt::check(PyNumber_Multiply(k1.ptr(), k2.ptr()));
    return nb::make_tuple(result, constant);
}

// ---- the module functions ----------------------------------------------------------------------

/// Both dicts and both constants in native form, or false.
bool read_pair(rt::Call &c, bp::TermList &a, bp::Num &ka, bp::TermList &b, bp::Num &kb) {
    if (rt::force_generic(c)) return false;
    return bp::native_number(c[1], ka) && bp::native_number(c[3], kb) && bp::read_terms(c[0], a) &&
           bp::read_terms(c[2], b);
}

nb::object add_coeff(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    c.arg_exact(2, &PyDict_Type, false);
    bp::TermList a, b;
    bp::Num ka, kb;
    if (read_pair(c, a, ka, b, kb)) {
        ++g_fast_runs;
        nb::object dict = bp::add(a, b).to_dict();
        nb::object constant = calyxa_core::py::to_object(calyxa_core::num::add<calyxa_core::py::PyPolicy>(ka, kb));
        return nb::make_tuple(dict, constant);
    }
    return generic_add(c[0], c[1], c[2], c[3]);
}

nb::object mul_coeff(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    c.arg_exact(2, &PyDict_Type, false);
    bp::TermList a, b;
    bp::Num ka, kb;
    if (read_pair(c, a, ka, b, kb)) {
        ++g_fast_runs;
        nb::object dict = bp::multiply(a, ka, b, kb).to_dict();
        nb::object constant = calyxa_core::py::to_object(calyxa_core::num::mul<calyxa_core::py::PyPolicy>(ka, kb));
        return nb::make_tuple(dict, constant);
    }
    return generic_mul(c[0], c[1], c[2], c[3]);
}

nb::object fast_path_runs(rt::Call &) { return nb::int_(g_fast_runs); }

constexpr const char *kCoeffType = "dict[tuple[int, ...], float]";
constexpr const char *kPairType = "tuple[dict[tuple[int, ...], float], float]";

} // namespace

NB_MODULE(higher_subsititute, m) {
    nb::object node = rt::make_record(
        m, "SubsExprNode", {{"expr", "SubstitutedExpression"}},
        "A leaf of the tree: a substituted expression over integer-variable indices, read through\n"
        "its `coeff` and `constant` (the encoder turns it into a binary polynomial).");
    nb::object sum = rt::make_record(
        m, "SubsExprAdd", {{"operands", "list[HigherSubstitutedExprTree]"}},
        "The sum of `operands`, at least one subtree, folded from the first to the last.");
    nb::object product = rt::make_record(
        m, "SubsExprMul", {{"operands", "list[HigherSubstitutedExprTree]"}},
        "The product of `operands`, at least one subtree, folded from the first to the last.");
    nb::object power = rt::make_record(
        m, "SubsExprPower", {{"operand", "HigherSubstitutedExprTree"}, {"power", "int"}},
        "`operand` raised to `power`, a whole number of 0 or more.");
    // The tree is any of the four node types: a union, so that it serves in annotations and in
    // isinstance tests alike.
    nb::object tree = rt::check(PyNumber_Or(node.ptr(), sum.ptr()));
    tree = rt::check(PyNumber_Or(tree.ptr(), product.ptr()));
    tree = rt::check(PyNumber_Or(tree.ptr(), power.ptr()));
    m.attr("HigherSubstitutedExprTree") = tree;

    rt::def(m,
            {"add_coeff",
             {rt::req("coeff1"), rt::req("constant1"), rt::req("coeff2"), rt::req("constant2")},
             "The sum of two binary polynomials.\n\n"
             "Args:\n"
             "    coeff1, constant1: the left polynomial's coefficients and constant.\n"
             "    coeff2, constant2: the right polynomial's coefficients and constant.\n\n"
             "Returns:\n"
             "    tuple: a new dict holding the left coefficients, each right coefficient added\n"
             "    in order (keys are not reduced), and `constant1 + constant2`.",
             {{"coeff1", kCoeffType},
              {"constant1", "float"},
              {"coeff2", kCoeffType},
              {"constant2", "float"},
              {"return", kPairType}}},
            add_coeff);
    rt::def(m,
            {"mul_coeff",
             {rt::req("coeff1"), rt::req("constant1"), rt::req("coeff2"), rt::req("constant2")},
             "The product of two binary polynomials.\n\n"
             "Terms are entered in this order: `constant1 * c2` under each right key (unless\n"
             "`constant1` is 0), `c1 * constant2` under each left key (unless `constant2` is 0),\n"
             "then `c1 * c2` under the left key's indices followed by the right key's, for every\n"
             "left key in order and right key in order; terms on one key are summed.\n\n"
             "Args:\n"
             "    coeff1, constant1: the left polynomial's coefficients and constant.\n"
             "    coeff2, constant2: the right polynomial's coefficients and constant.\n\n"
             "Returns:\n"
             "    tuple: a new dict of the product's coefficients and `constant1 * constant2`.",
             {{"coeff1", kCoeffType},
              {"constant1", "float"},
              {"coeff2", kCoeffType},
              {"constant2", "float"},
              {"return", kPairType}}},
            mul_coeff);

    m.attr("_force_generic") = false;
    rt::def(m, {"_fast_path_runs", {}, "How many calls took the native path (for the tests).", {{"return", "int"}}},
            fast_path_runs);
    calyxa_rt::register_module(m);
}
