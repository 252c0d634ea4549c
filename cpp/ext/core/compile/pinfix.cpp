// Trivial constraints: a decision variable (bare or subscripted) set equal to an expression of
// data. Over their forall they give fixed values instead of constraint instances.
//
// Only a left side that is the variable itself counts, and only when neither the right side nor
// the variable's subscripts hold a decision variable: `x[y] == 3` names no fixed position of x.
// A constraint whose combinations give one subscript different values cannot be met by fixing
// the variable, so it is not trivial either; it stays an ordinary constraint and shows as
// violated instead of being silently resolved. The same holds for a value outside the variable's
// domain (binary x == 5, integer n == 7 above its upper bound, binary x == 0.5): fixing it would
// make an infeasible model look solved, with the value counted in the objective; as a
// constraint the model keeps its meaning and every evaluation reports the violation. A position
// outside the variable's shape is not fixed either: substituted, it is refused with the
// constraint named.
#include <calyxa_compile/checks.hpp>
#include <calyxa_compile/stage_helpers.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using namespace calyxa_compile;

namespace {

nb::object has_deci_var(rt::Call &c) {
    nb::object check = rt::make_function(
        {"<lambda>", {rt::req("node")}, nullptr, {}, "has_deci_var.<locals>.<lambda>"},
        is_decision_variable, c.globals());
    nb::object variables = rt::call_method(c[0], CX_NAME("extract"), {check});
    Py_ssize_t n = PyObject_Length(variables.ptr());
    if (n < 0) rt::throw_error();
    return nb::bool_(n > 0);
}

nb::object seperate_var_subs(rt::Call &c) {
    nb::handle variable = c[0];
    if (node_is(c, variable, CX_NAME("DecisionVariable")))
        return nb::make_tuple(variable, nb::list());
    nb::object inner = rt::getattr(variable, CX_NAME("variable"));
    if (node_is(c, inner, CX_NAME("DecisionVariable")))
        return nb::make_tuple(inner, rt::getattr(variable, CX_NAME("subscripts")));
    return nb::none();
}

nb::object check_pinfix(rt::Call &c) {
    nb::handle condition = c[0];
    nb::object kind = rt::getattr(condition, CX_NAME("kind"));
    nb::object equal = rt::getattr(
        rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("ConstraintKind")), CX_NAME("EQUAL"));
    if (rt::truthy(rt::check(PyObject_RichCompare(kind.ptr(), equal.ptr(), Py_NE))))
        return nb::none();
    nb::object left_hand_side = rt::getattr(condition, CX_NAME("left"));
    nb::object right_hand_side = rt::getattr(condition, CX_NAME("right"));
    if (!node_is(c, left_hand_side, CX_NAME("DecisionVariable")) &&
        !node_is(c, left_hand_side, CX_NAME("Subscript")))
        return nb::none();
    nb::object separate = rt::make_function(
        {"seperate_var_subs",
         {rt::req("variable")},
         nullptr,
         {{"variable", "subs_expr.DecisionVariable | subs_expr.Subscript"},
          {"return",
           "typ.Optional[tuple[subs_expr.DecisionVariable, list[subs_expr.SubstitutableExpr]]]"}},
         "check_pinfix.<locals>.seperate_var_subs"},
        seperate_var_subs, c.globals());
    nb::object var_subs = rt::call(separate, {left_hand_side});
    if (var_subs.is_none()) return nb::none();
    nb::object has = c.global(CX_NAME("has_deci_var"));
    if (rt::truthy(rt::call(has, {right_hand_side}))) return nb::none();
    nb::object variable = rt::check(PySequence_GetItem(var_subs.ptr(), 0));
    nb::object subscripts = rt::check(PySequence_GetItem(var_subs.ptr(), 1));
    // A decision variable among the subscripts leaves the fixed position unknown until solved.
    nb::object it = rt::check(PyObject_GetIter(subscripts.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object subscript = nb::steal(raw);
        if (rt::truthy(rt::call(has, {subscript}))) return nb::none();
    }
    if (PyErr_Occurred()) rt::throw_error();
    return nb::make_tuple(variable, subscripts, right_hand_side);
}

nb::object constant_of(nb::handle expr, nb::handle var_map, nb::handle data) {
    nb::object poly = rt::call_method(expr, CX_NAME("substitute"), {var_map, data});
    return rt::getattr(poly, CX_NAME("constant"));
}

/// The fixed values of one trivial constraint, per combination of its forall.
nb::object fixed_values(const rt::Call &c, nb::handle constraint, nb::handle data,
                        nb::handle deci_var, nb::handle subscripts, nb::handle fixed_value_expr) {
    nb::object empty_var_map = empty_registry(c);
    nb::dict fixed_vars;
    fixed_vars[rt::getattr(deci_var, CX_NAME("name"))] = nb::dict();
    nb::object combinations =
        rt::call(c.global(CX_NAME("sprawlet")), {rt::getattr(constraint, CX_NAME("forall")), data});
    nb::object shape; // evaluated at the first combination
    nb::object combos = rt::check(PyObject_GetIter(combinations.ptr()));
    while (PyObject *raw = PyIter_Next(combos.ptr())) {
        nb::object forall = nb::steal(raw);
        // Bind every forall element to this combination.
        nb::object pairs =
            rt::check(PyObject_GetIter(rt::getattr(constraint, CX_NAME("forall")).ptr()));
        nb::object values = rt::check(PyObject_GetIter(forall.ptr()));
        for (;;) {
            nb::object el = nb::steal(PyIter_Next(pairs.ptr()));
            if (!el) break;
            nb::object el_value = nb::steal(PyIter_Next(values.ptr()));
            if (!el_value) break;
            nb::object element = rt::check(PySequence_GetItem(el.ptr(), 0));
            nb::object bound = rt::getattr(data, CX_NAME("indices"));
            rt::check_int(PyObject_SetItem(bound.ptr(), rt::getattr(element, CX_NAME("name")).ptr(),
                                           el_value.ptr()));
        }
        if (PyErr_Occurred()) rt::throw_error();

        nb::list subs_value;
        for_each(subscripts, [&](nb::object subscript) {
            subs_value.append(
                rt::check(PyNumber_Long(constant_of(subscript, empty_var_map, data).ptr())));
        });
        nb::object fixed_value = constant_of(fixed_value_expr, empty_var_map, data);

        nb::object table = rt::check(
            PyObject_GetItem(fixed_vars.ptr(), rt::getattr(deci_var, CX_NAME("name")).ptr()));
        nb::object key = rt::check(PyList_AsTuple(subs_value.ptr()));
        if (!shape) shape = evaluated_shape(rt::getattr(deci_var, CX_NAME("name")), deci_var, data, empty_var_map);
        if (!inside_shape(key, shape)) return nb::none();
        if (!outside_domain(c, deci_var, key, fixed_value, data, empty_var_map).empty()) return nb::none();
        // One subscript given two different values: not something fixing can satisfy.
        PyObject *earlier = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!earlier && PyErr_Occurred()) rt::throw_error();
        if (earlier && values_differ(nb::borrow(earlier), fixed_value)) return nb::none();
        rt::check_int(PyObject_SetItem(table.ptr(), key.ptr(), fixed_value.ptr()));
    }
    if (PyErr_Occurred()) rt::throw_error();
    return fixed_vars;
}

nb::object convert_to_fixed_vars(rt::Call &c) {
    nb::handle constraint = c[0], data = c[1];
    nb::object checked_condition = rt::call(c.global(CX_NAME("check_pinfix")),
                                            {rt::getattr(constraint, CX_NAME("condition"))});
    if (checked_condition.is_none()) return nb::none();
    std::vector<nb::object> parts = rt::unpack_exact(checked_condition, 3);
    return fixed_values(c, constraint, data, parts[0], parts[1], parts[2]);
}

} // namespace

NB_MODULE(pinfix, m) {
    m.attr("typ") = rt::import("typing");
    nb::object core = rt::import("calyxa_transpiler.core");
    m.attr("InstanceData") = rt::getattr(core, CX_NAME("InstanceData"));
    m.attr("Indrel") = rt::getattr(core, CX_NAME("Indrel"));
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    m.attr("Constraint") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.tessaly"), CX_NAME("Constraint"));
    m.attr("sprawlet") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.sprawlet"), CX_NAME("sprawlet"));

    rt::def(m,
            {"has_deci_var",
             {rt::req("expr")},
             nullptr,
             {{"expr", "subs_expr.SubstitutableExpr"}, {"return", "bool"}}},
            has_deci_var);
    rt::def(m,
            {"check_pinfix",
             {rt::req("condition")},
             "Check if the condition is trivially solvable.\n\n"
             "Returns the decision variable, its subscripts and the expression of the fixed value\n"
             "when the condition sets a decision variable equal to an expression of data, else\n"
             "None.",
             {{"condition", "subs_expr.ConstraintCondition"},
              {"return",
               "typ.Optional[tuple[subs_expr.DecisionVariable, list[subs_expr.SubstitutableExpr], "
               "subs_expr.SubstitutableExpr]]"}}},
            check_pinfix);
    rt::def(m,
            {"convert_to_fixed_vars",
             {rt::req("constraint"), rt::req("data")},
             nullptr,
             {{"constraint", "Constraint"},
              {"data", "InstanceData"},
              {"return", "typ.Optional[dict[str, dict[tuple[int, ...], float]]]"}}},
            convert_to_fixed_vars);
}
