/*
 * Helpers the compile stage uses to call back into Python: a `!=` test that also handles
 * array-like results, node class checks, and builders for an empty registry, placeholder names,
 * substituted term dicts and the compiled instance record. Each helper looks up the classes and
 * functions it calls by name through `c.global` at call time, so it uses whatever those names are
 * bound to then.
 */
#include <calyxa_compile/stage_helpers.hpp>
#include <calyxa_rt/names.hpp>

namespace names = calyxa_rt::names;

namespace calyxa_compile {

bool values_differ(nb::handle a, nb::handle b) {
    nb::object ne = rt::check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    // A bool result answers directly. A result that has `any`, such as an elementwise array,
    // differs when any element differs: comparing [1,2] with [1,3] gives True.
    if (PyBool_Check(ne.ptr())) return ne.ptr() == Py_True;
    if (PyObject_HasAttr(ne.ptr(), CX_NAME("any")))
        return rt::truthy(rt::call_method(ne, CX_NAME("any"), {}));
    return rt::truthy(ne);
}

bool node_is(const rt::Call &c, nb::handle node, PyObject *class_name) {
    return is_instance(node, rt::getattr(c.global(CX_NAME(names::kNodesBinding)), class_name));
}

nb::object is_decision_variable(rt::Call &c) {
    return nb::bool_(node_is(c, c[0], CX_NAME(names::kDecisionVariable)));
}

nb::object empty_registry(const rt::Call &c) {
    // The registry is built from four positional arguments: three empty dicts and zero.
    return rt::call(c.global(CX_NAME(names::kIndrel)), {nb::dict(), nb::int_(0), nb::dict(), nb::dict()});
}

nb::list placeholder_names(const rt::Call &c, nb::handle subs_problem) {
    nb::object ph_vars = rt::call(c.global(CX_NAME("_get_ph_vars")), {subs_problem});
    nb::list names;
    for_each(ph_vars, [&](nb::object p) { names.append(rt::getattr(p, CX_NAME("name"))); });
    return names;
}

nb::dict substitute_terms(const rt::Call &c, nb::handle terms, PyObject *function, nb::handle data,
                          nb::handle var_map) {
    nb::dict out;
    // The output keeps the labels in the terms' iteration order. Each term goes through the named
    // function with the same data and var_map.
    for_items(terms, [&](nb::object label, nb::object term) {
        out[label] = rt::call(c.global(function), {term, data, var_map});
    });
    return out;
}

nb::object compiled_instance(const rt::Call &c, nb::handle subs_problem, nb::handle objective,
                             nb::handle constraints, nb::handle penalties, nb::handle var_map,
                             nb::handle data, nb::handle shapes) {
    nb::object cls = c.global(CX_NAME(names::kCompiledInstance));
    // The sense is read from the substituted problem.
    nb::object sense = rt::getattr(subs_problem, CX_NAME("sense"));
    return rt::call_kw(cls, {},
                       {{CX_NAME("sense"), sense},
                        {CX_NAME("objective"), objective},
                        {CX_NAME("constraint"), constraints},
                        {CX_NAME("penalty"), penalties},
                        {CX_NAME("var_map"), var_map},
                        {CX_NAME("data"), data},
                        {CX_NAME("problem"), subs_problem},
                        {CX_NAME("deci_var_shape"), shapes}});
}

} // namespace calyxa_compile
