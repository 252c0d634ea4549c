// Partial compilation: one constraint, custom penalty term or expression, compiled against a
// registry the caller keeps, so that terms compiled in separate calls share variable indices.
//
// Unlike a whole-model compilation it fixes no trivial constraints (every constraint becomes
// instances), returns no variable shapes (it evaluates them only to check the positions it
// registered) and adds no error context; nothing done before a failure is undone in the
// caller's registry.
#include <calyxa_compile/checks.hpp>
#include <calyxa_compile/stage_helpers.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using namespace calyxa_compile;

namespace {

// The input is added with `+=` to a `cx.Problem` named "", so that operator decides where it
// lands. Then the same stages as a whole-model compilation run against the caller's `var_map`.
nb::object halvex(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    // Both dicts are checked with the flag off, whereas `compile_model` sets it for
    // `fixed_variables` and turns None into an empty dict.
    c.arg_exact(2, &PyDict_Type, false);
    nb::handle expr = c[0], instance_data = c[1], fixed_variables = c[2], var_map = c[3];

    nb::object problem =
        rt::call(rt::getattr(c.global(CX_NAME("cx")), CX_NAME("Problem")), {nb::str("")});
    // An in-place add may return a different object, hence the reassignment of `problem`.
    problem = rt::check(PyNumber_InPlaceAdd(problem.ptr(), expr.ptr()));
    nb::object subs_problem =
        rt::call(c.global(CX_NAME("convert_problem_to_substutitable")), {problem});
    nb::list ph_names = placeholder_names(c, subs_problem);
    // Unlike `compile_model`, no `indices` keyword is passed to `InstanceData` here.
    nb::object data =
        rt::call(c.global(CX_NAME("InstanceData")), {instance_data, fixed_variables, ph_names});
    check_placeholder_values(c, subs_problem, data);
    check_fixed_values(c, rt::call(c.global(CX_NAME("_decision_variables")), {subs_problem}), data);

    // No `RegistrationScope` is opened around these substitutions, unlike in `compile_model`. Each
    // one registers into the caller's `var_map` as it goes.
    nb::object objective = rt::call_method(rt::getattr(subs_problem, CX_NAME("objective")),
                                           CX_NAME("substitute"), {var_map, data});
    // `fixed_vars_from_pinfix` is never called, so every constraint of the problem is substituted,
    // and the fixed values are only those `InstanceData` took from the caller.
    nb::dict constraints = substitute_terms(c, rt::getattr(subs_problem, CX_NAME("constraints")),
                                            CX_NAME("constraint_substitute"), data, var_map);
    nb::dict penalties = substitute_terms(c, rt::getattr(subs_problem, CX_NAME("penalties")),
                                          CX_NAME("penalty_substitute"), data, var_map);
    // The shapes serve only the check of the registered positions: the result has none.
    nb::object shapes = rt::call(c.global(CX_NAME("eval_deci_var_shape")), {subs_problem, data});
    check_positions(c, subs_problem, shapes, var_map, objective, constraints, penalties);
    // An empty dict takes the place of the shapes in the result.
    return compiled_instance(c, subs_problem, objective, constraints, penalties, var_map, data,
                             nb::dict());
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
    // Importing `halvex` therefore imports the compile module. The substitution and lookup
    // functions bound below are that module's objects, so `substitute_terms` and the checks find
    // them by name in this module's globals.
    nb::object compile = rt::import("calyxa_transpiler.core.compile.compile");
    m.attr("constraint_substitute") = rt::getattr(compile, CX_NAME("constraint_substitute"));
    m.attr("penalty_substitute") = rt::getattr(compile, CX_NAME("penalty_substitute"));
    m.attr("_get_ph_vars") = rt::getattr(compile, CX_NAME("_get_ph_vars"));
    m.attr("_decision_variables") = rt::getattr(compile, CX_NAME("_decision_variables"));
    m.attr("eval_deci_var_shape") = rt::getattr(compile, CX_NAME("eval_deci_var_shape"));
    m.attr("SubstituteError") =
        rt::getattr(rt::import("calyxa_transpiler.exceptions"), CX_NAME("SubstituteError"));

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
