// The energy of one solution written by variable label and subscripts: the objective value, plus
// the squared violation of every constraint instance, plus every custom-penalty value, with no
// multipliers.
//
// A satisfied inequality adds nothing: an EQUAL instance adds `v ** 2`, any other kind
// `max(v, 0) ** 2`, so a feasible solution's energy is its objective plus its penalties. A value
// given for a fixed variable (decoded records hold them) is accepted when it equals the fixed
// value and refused when it differs, since the compiled polynomials already hold the fixed value.
#include <calyxa_core/poly_python.hpp>
#include <calyxa_nodes/eval.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace cpy = calyxa_core::py;

namespace {

/// Is (label, subscripts) registered in `var_map` (a label -> {subscripts: index} mapping)?
/// The index as a new reference, or null.
PyObject *registered(nb::handle var_map, nb::handle label, nb::handle subs) {
    PyObject *inner = PyObject_GetItem(var_map.ptr(), label.ptr());
    if (!inner) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) rt::throw_error();
        PyErr_Clear();
        return nullptr;
    }
    nb::object hold = nb::steal(inner);
    PyObject *index = PyObject_GetItem(inner, subs.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) rt::throw_error();
        PyErr_Clear();
    }
    return index;
}

/// The fixed value of (label, subscripts), a new reference, or null when it is not fixed.
PyObject *fixed_value(nb::handle fixed, nb::handle label, nb::handle subs) {
    int has = PySequence_Contains(fixed.ptr(), label.ptr());
    if (has < 0) rt::throw_error();
    if (!has) return nullptr;
    nb::object inner = rt::check(PyObject_GetItem(fixed.ptr(), label.ptr()));
    has = PySequence_Contains(inner.ptr(), subs.ptr());
    if (has < 0) rt::throw_error();
    if (!has) return nullptr;
    return rt::check(PyObject_GetItem(inner.ptr(), subs.ptr())).release().ptr();
}

nb::object joulette(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    nb::handle var_value = c[0], compiled = c[1];
    nb::object var_map, fixed; // read when first needed: an empty solution reads neither
    nb::dict sample;
    cpy::for_each_item(var_value, [&](const nb::object &label, const nb::object &values) {
        cpy::for_each_item(values, [&](const nb::object &subs, const nb::object &value) {
            if (!var_map.is_valid())
                var_map = rt::getattr(rt::getattr(compiled, CX_NAME("var_map")), CX_NAME("var_map"));
            if (PyObject *index = registered(var_map, label, subs)) {
                nb::object idx = nb::steal(index);
                rt::check_int(PyDict_SetItem(sample.ptr(), idx.ptr(), value.ptr()));
                return;
            }
            if (!fixed.is_valid())
                fixed = rt::getattr(rt::getattr(compiled, CX_NAME("data")), CX_NAME("fixed_variables"));
            if (PyObject *fv = fixed_value(fixed, label, subs)) {
                nb::object fixed_val = nb::steal(fv);
                if (rt::truthy(rt::check(PyObject_RichCompare(value.ptr(), fixed_val.ptr(), Py_EQ)))) return;
                rt::raise(PyExc_ValueError,
                          "%R%R is fixed to %R by the compiled instance, but the solution gives %R",
                          label.ptr(), subs.ptr(), fixed_val.ptr(), value.ptr());
            }
            // Neither registered nor fixed: the registry's own key error (label, then subscripts).
            nb::object inner = rt::check(PyObject_GetItem(var_map.ptr(), label.ptr()));
            rt::check(PyObject_GetItem(inner.ptr(), subs.ptr()));
        });
    });

    nb::object result = rt::call(c.global(CX_NAME("calc_expr")), {sample, compiled});
    nb::object energy = rt::getattr(result, CX_NAME("objective"));
    nb::object two = nb::int_(2), zero = nb::int_(0);
    cpy::for_each_item(rt::getattr(result, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &values) {
        // The kind as `evaluate` reads it: anew for each label, from the problem down.
        nb::object constraints =
            rt::getattr(rt::getattr(compiled, CX_NAME("problem")), CX_NAME("constraints"));
        nb::object constraint = rt::check(PyObject_GetItem(constraints.ptr(), label.ptr()));
        nb::object kind = rt::getattr(rt::getattr(constraint, CX_NAME("condition")), CX_NAME("kind"));
        nb::object equal = rt::getattr(rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("ConstraintKind")),
                                       CX_NAME("EQUAL"));
        bool eq = rt::truthy(rt::check(PyObject_RichCompare(kind.ptr(), equal.ptr(), Py_EQ)));
        nb::object max = eq ? nb::object() : c.global(CX_NAME("max"));
        cpy::for_each_item(values, [&](const nb::object &, const nb::object &v) {
            nb::object base = eq ? v : rt::call(max, {v, zero});
            nb::object sq = rt::check(PyNumber_Power(base.ptr(), two.ptr(), Py_None));
            energy = rt::check(PyNumber_InPlaceAdd(energy.ptr(), sq.ptr()));
        });
    });
    cpy::for_each_item(rt::getattr(result, CX_NAME("penalty")), [&](const nb::object &, const nb::object &values) {
        cpy::for_each_item(values, [&](const nb::object &, const nb::object &v) {
            energy = rt::check(PyNumber_InPlaceAdd(energy.ptr(), v.ptr()));
        });
    });
    return energy;
}

} // namespace

NB_MODULE(joulette, m) {
    m.attr("CompiledInstance") = rt::getattr(rt::import("calyxa_transpiler.core"), CX_NAME("CompiledInstance"));
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    m.attr("calc_expr") = rt::getattr(rt::import("calyxa_transpiler.core.decode.evaluate"), CX_NAME("calc_expr"));
    rt::def(m,
            {"joulette",
             {rt::req("var_value"), rt::req("compiled_instance")},
             "The energy of a solution given by variable label and subscripts.\n\n"
             "Objective value, plus the square of every equality constraint value and of the\n"
             "positive part of every inequality constraint value, plus every custom-penalty\n"
             "value; no multipliers. Values given for fixed variables must equal the fixed values.\n\n"
             "Args:\n"
             "    var_value: label -> {subscript tuple: value}; missing variables count as 0.\n"
             "    compiled_instance: the compiled instance the solution belongs to.\n\n"
             "Returns:\n"
             "    float: the energy.",
             {{"var_value", "dict[str, dict[tuple[int, ...], float]]"},
              {"compiled_instance", "CompiledInstance"},
              {"return", "float"}}},
            joulette);
}
