// Partial compilation: one constraint, custom penalty term or expression, compiled against a
// registry the caller keeps, so that terms compiled in separate calls share variable indices.
//
// Unlike a whole-model compilation it fixes no trivial constraints (every constraint becomes
// instances), evaluates no variable shapes and adds no error context; nothing done before a
// failure is undone in the caller's registry.
#include <calyxa_rt/rt.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

template <typename Fn> void for_items(nb::handle mapping, Fn &&fn) {
    nb::object items = rt::call_method(mapping, CX_NAME("items"), {});
    nb::object it = rt::check(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        std::vector<nb::object> kv = rt::unpack_exact(item, 2);
        fn(kv[0], kv[1]);
    }
    if (PyErr_Occurred()) rt::throw_error();
}

nb::object halvex(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    c.arg_exact(2, &PyDict_Type, false);
    nb::handle expr = c[0], instance_data = c[1], fixed_variables = c[2], var_map = c[3];

    nb::object problem =
        rt::call(rt::getattr(c.global(CX_NAME("cx")), CX_NAME("Problem")), {nb::str("")});
    problem = rt::check(PyNumber_InPlaceAdd(problem.ptr(), expr.ptr()));
    nb::object subs_problem =
        rt::call(c.global(CX_NAME("convert_problem_to_substutitable")), {problem});
    nb::object ph_vars = rt::call(c.global(CX_NAME("_get_ph_vars")), {subs_problem});
    nb::list ph_names;
    nb::object it = rt::check(PyObject_GetIter(ph_vars.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object p = nb::steal(raw);
        ph_names.append(rt::getattr(p, CX_NAME("name")));
    }
    if (PyErr_Occurred()) rt::throw_error();
    nb::object data =
        rt::call(c.global(CX_NAME("InstanceData")), {instance_data, fixed_variables, ph_names});

    nb::object objective = rt::call_method(rt::getattr(subs_problem, CX_NAME("objective")),
                                           CX_NAME("substitute"), {var_map, data});
    nb::dict constraints;
    for_items(rt::getattr(subs_problem, CX_NAME("constraints")),
              [&](nb::object name, nb::object constraint) {
                  constraints[name] = rt::call(c.global(CX_NAME("constraint_substitute")),
                                               {constraint, data, var_map});
              });
    nb::dict penalties;
    for_items(rt::getattr(subs_problem, CX_NAME("penalties")),
              [&](nb::object name, nb::object penalty) {
                  penalties[name] =
                      rt::call(c.global(CX_NAME("penalty_substitute")), {penalty, data, var_map});
              });

    nb::object compiled_instance = c.global(CX_NAME("CompiledInstance"));
    nb::object sense = rt::getattr(subs_problem, CX_NAME("sense"));
    return rt::call_kw(compiled_instance, {},
                       {{CX_NAME("sense"), sense},
                        {CX_NAME("objective"), objective},
                        {CX_NAME("constraint"), constraints},
                        {CX_NAME("penalty"), penalties},
                        {CX_NAME("var_map"), var_map},
                        {CX_NAME("data"), data},
                        {CX_NAME("problem"), subs_problem},
                        {CX_NAME("deci_var_shape"), nb::dict()}});
}

} // namespace

NB_MODULE(halvex, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("cx") = rt::import("calyxa");
    nb::object core = rt::import("calyxa_transpiler.core");
    m.attr("Indrel") = rt::getattr(core, CX_NAME("Indrel"));
    m.attr("InstanceData") = rt::getattr(core, CX_NAME("InstanceData"));
    nb::object substitute = rt::import("calyxa_transpiler.core.substitute");
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    m.attr("tessaly") = rt::getattr(substitute, CX_NAME("tessaly"));
    m.attr("SubstitutedExpression") = rt::getattr(substitute, CX_NAME("SubstitutedExpression"));
    nb::object tessaly = rt::import("calyxa_transpiler.core.compile.tessaly");
    m.attr("Constraint") = rt::getattr(tessaly, CX_NAME("Constraint"));
    m.attr("CustomPenalty") = rt::getattr(tessaly, CX_NAME("CustomPenalty"));
    m.attr("convert_problem_to_substutitable") =
        rt::getattr(tessaly, CX_NAME("convert_problem_to_substutitable"));
    m.attr("CompiledInstance") = rt::getattr(
        rt::import("calyxa_transpiler.core.compile.compiled_model"), CX_NAME("CompiledInstance"));
    nb::object compile = rt::import("calyxa_transpiler.core.compile.compile");
    m.attr("constraint_substitute") = rt::getattr(compile, CX_NAME("constraint_substitute"));
    m.attr("penalty_substitute") = rt::getattr(compile, CX_NAME("penalty_substitute"));
    m.attr("_get_ph_vars") = rt::getattr(compile, CX_NAME("_get_ph_vars"));

    rt::def(m,
            {"halvex",
             {rt::req("expr"), rt::req("instance_data"), rt::req("fixed_variables"),
              rt::req("var_map")},
             "Compile from an expression, a constraint or a penalty instead of a problem.\n\n"
             "Args:\n"
             "    expr: the constraint, custom penalty term or expression to compile.\n"
             "    instance_data: the instance, placeholder name to value.\n"
             "    fixed_variables: decision-variable label to {subscript tuple: fixed value}.\n"
             "    var_map: the variable registry to register the decision variables in; it is\n"
             "        extended in place, and variables it already holds keep their indices.\n\n"
             "Returns:\n"
             "    CompiledInstance: the compiled instance of a problem holding only `expr`.",
             {{"expr", "cx.Constraint | cx.CustomPenaltyTerm | typ.Any"},
              {"instance_data", "dict"},
              {"fixed_variables", "dict"},
              {"var_map", "Indrel"},
              {"return", "CompiledInstance"}}},
            halvex);
}
