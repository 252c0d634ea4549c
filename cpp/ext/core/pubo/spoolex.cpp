// Binary models from substituted expressions, for a caller that brings its own encoder of
// integer variables, and the reduction of monomial keys over binary indices: a binary variable
// equals its own square, so a monomial depends only on the set of its indices.
//
// The reduction keeps everything: a sum that comes to 0.0 and the empty key (a constant carried
// in the dict) both stay, so the caller decides what to fold or drop. It runs on native maps
// (binary_poly.hpp) for dicts of int tuples and plain numbers, reusing the caller's key tuple
// wherever a key is already reduced; anything else takes the same steps on Python objects. Both
// drive the one rule of calyxa_core/rules/qubo_key.hpp (`reduced_monomial`, `reduction_sum`).
#include <calyxa_core/binary_poly.hpp>
#include <calyxa_core/rules/qubo_key.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace bp = calyxa_core::binary_poly;
namespace qubo_key = calyxa_core::rules::qubo_key;

namespace {

constexpr const char *kModule = "calyxa_transpiler.core.pubo.spoolex";

/// Calls that took the native path (read by the tests through `_fast_path_runs`).
size_t g_fast_runs = 0;

nb::object reduction_generic(nb::handle coeff) {
    nb::object result = rt::check(PyDict_New());
    nb::object zero = rt::check(PyFloat_FromDouble(0.0));
    bp::SignalCheck signals;
    // tuple(sorted(set(key))) on the key's own objects
    struct Generic {
        const nb::object &key;
        nb::object distinct() { return rt::check(PySet_New(key.ptr())); }
        nb::object ascending(const nb::object &set) {
            nb::object sorted = rt::check(PySequence_List(set.ptr()));
            rt::check_int(PyList_Sort(sorted.ptr()));
            return rt::check(PyList_AsTuple(sorted.ptr()));
        }
    };
    auto add = [](const nb::object &a, const nb::object &b) { return rt::check(PyNumber_Add(a.ptr(), b.ptr())); };
    calyxa_core::py::for_each_item(coeff, [&](const nb::object &key, const nb::object &value) {
        nb::object reduced = qubo_key::reduced_monomial(Generic{key});
        PyObject *held = PyDict_GetItemWithError(result.ptr(), reduced.ptr());
        if (!held && PyErr_Occurred()) rt::throw_error();
        nb::object h = nb::borrow(held);
        nb::object sum = qubo_key::reduction_sum(held ? &h : nullptr, value, zero, add);
        rt::check_int(PyDict_SetItem(result.ptr(), reduced.ptr(), sum.ptr()));
        signals.tick();
    });
    return result;
}

/// binary_multiply_reduction's body, after the argument check.
nb::object reduction_checked(const rt::Call &c, nb::handle coeff) {
    bp::TermList terms;
    if (!rt::force_generic(c) && bp::read_terms(coeff, terms)) {
        ++g_fast_runs;
        return bp::reduce(terms).to_dict();
    }
    return reduction_generic(coeff);
}

nb::object binary_multiply_reduction(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    return reduction_checked(c, c[0]);
}

nb::object subs_ir_to_binary(rt::Call &c) {
    nb::handle subs_ir = c[0], encoder = c[1];
    nb::object coeff = rt::getattr(subs_ir, CX_NAME("coeff"));
    nb::object constant = rt::getattr(subs_ir, CX_NAME("constant"));
    std::vector<nb::object> pair = rt::unpack_exact(rt::call(encoder, {coeff, constant}), 2);
    nb::object reduced;
    if (calyxa_rt::names_as_loaded(kModule, {"binary_multiply_reduction"})) {
        // The module's own entry: its argument check, without a call through the interpreter.
        rt::arg_type_test(pair[0], &PyDict_Type, false, "coeff");
        reduced = reduction_checked(c, pair[0]);
    } else {
        reduced = rt::call(c.global(CX_NAME("binary_multiply_reduction")), {pair[0]});
    }
    return rt::call(c.global(CX_NAME("BinaryModel")), {reduced, pair[1]});
}

nb::object fast_path_runs(rt::Call &) { return nb::int_(g_fast_runs); }

} // namespace

NB_MODULE(spoolex, m) {
    m.attr("typ") = rt::import("typing");
    nb::object substitute = rt::import("calyxa_transpiler.core.substitute");
    m.attr("SubstitutedExpression") = rt::getattr(substitute, CX_NAME("SubstitutedExpression"));
    m.attr("BinaryModel") =
        rt::getattr(rt::import("calyxa_transpiler.core.pubo.int_encoder"), CX_NAME("BinaryModel"));

    rt::def(m,
            {"subs_ir_to_binary",
             {rt::req("subs_ir"), rt::req("encoder")},
             "Encode a substituted expression into a binary model.\n\n"
             "Calls `encoder(subs_ir.coeff, subs_ir.constant)`, reduces the keys of the binary\n"
             "coefficients it returns with `binary_multiply_reduction` and builds\n"
             "`BinaryModel(reduced, constant)`. The expression is not changed.\n\n"
             "Args:\n"
             "    subs_ir: the expression over integer-variable indices (`coeff`, `constant`).\n"
             "    encoder: called with the coefficients and the constant; returns the binary\n"
             "        (coeff, constant), the coefficients exactly a dict.\n\n"
             "Returns:\n"
             "    BinaryModel: the encoded model.",
             {{"subs_ir", "SubstitutedExpression"},
              {"encoder",
               "typ.Callable[[dict[tuple[int, ...], float], float], tuple[dict[tuple[int, ...], float], float]]"},
              {"return", "BinaryModel"}}},
            subs_ir_to_binary);
    rt::def(m,
            {"binary_multiply_reduction",
             {rt::req("coeff")},
             "Reduce monomial keys over binary indices to their sorted distinct indices.\n\n"
             "Coefficients of keys that reduce alike are summed in input order, each new value on\n"
             "the left (the first one added to 0.0, so the result holds floats). Nothing is\n"
             "dropped: a sum of 0.0 and the empty key stay. A merged key keeps the place of its\n"
             "first appearance. The input is not changed.\n\n"
             "Args:\n"
             "    coeff: the coefficients, exactly a dict.\n\n"
             "Returns:\n"
             "    dict: reduced key to summed coefficient, a new dict.",
             {{"coeff", "dict[tuple[int, ...], float]"}, {"return", "dict[tuple[int, ...], float]"}}},
            binary_multiply_reduction);

    m.attr("_force_generic") = false;
    rt::def(m, {"_fast_path_runs", {}, "How many calls took the native path (for the tests).", {{"return", "int"}}},
            fast_path_runs);
    calyxa_rt::register_module(m);
}
