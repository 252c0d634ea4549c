// The substitutable problem: the records every later stage works on, and the conversion of a
// calyxa problem into them through the conversion entries of morvane, with one element map for
// the whole problem (objective, then constraints, then penalties).
#include <calyxa_compile/stage_helpers.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using namespace calyxa_compile;

namespace {

/// Convert `child` through the entry `entry` with the map held in `el_map`; continue with the
/// map the entry returns.
nb::object convert_via(const rt::Call &c, PyObject *entry, nb::handle child, nb::object &el_map) {
    nb::object result = rt::call(c.global(entry), {child, el_map});
    std::vector<nb::object> pair = rt::unpack_exact(result, 2);
    el_map = std::move(pair[1]);
    return std::move(pair[0]);
}

nb::object item(nb::handle obj, long i) {
    nb::object key = nb::steal(PyLong_FromLong(i));
    return rt::check(PyObject_GetItem(obj.ptr(), key.ptr()));
}

/// The forall list of a constraint or penalty term: one (Element, condition) pair per entry,
/// outermost first. The element's converted node is dropped (an element over an array converts
/// into a subscript); the pair holds the Element that converting it left in the map.
nb::object convert_forall(const rt::Call &c, nb::handle forall, nb::object &el_map) {
    nb::list out;
    for_each(forall, [&](nb::object entry) {
        convert_via(c, CX_NAME("tessaly"), item(entry, 0), el_map);
        nb::object name = rt::getattr(item(entry, 0), CX_NAME("name"));
        nb::object element = get_item(el_map, name);
        nb::object condition = convert_via(c, CX_NAME("convert_to_subs_condition"), item(entry, 1), el_map);
        out.append(nb::make_tuple(element, condition));
    });
    return out;
}

nb::object convert_problem(rt::Call &c) {
    nb::handle problem = c[0];
    nb::object cx = c.global(CX_NAME("cx"));
    if (!is_instance(problem, rt::getattr(cx, CX_NAME("Problem"))))
        rt::raise(PyExc_ValueError, "The input must be a Problem object, not %S", (PyObject *)Py_TYPE(problem.ptr()));
    // What converting node by node cannot see (an element read outside its sum, one read again
    // inside a sum over its own name, one name for two different variables): refused here, as
    // they would convert without complaint into a model that means something else. `cx.Problem`
    // checks each item as it is added; this covers the whole problem as it stands now.
    rt::call(rt::getattr(cx, CX_NAME("check_problem")), {problem});

    nb::object el_map = nb::dict();
    nb::object objective = convert_via(c, CX_NAME("tessaly"), rt::getattr(problem, CX_NAME("objective")), el_map);

    nb::dict constraints;
    nb::object subs_expr = c.global(CX_NAME("subs_expr"));
    for_items(rt::getattr(problem, CX_NAME("constraints")), [&](nb::handle label, nb::handle constraint) {
        nb::object forall = convert_forall(c, rt::getattr(constraint, CX_NAME("forall")), el_map);
        nb::object condition =
            convert_via(c, CX_NAME("convert_to_subs_condition"), rt::getattr(constraint, CX_NAME("expression")), el_map);
        if (!is_instance(condition, rt::getattr(subs_expr, CX_NAME("ConstraintCondition"))))
            rt::raise(PyExc_ValueError, "The condition must be ConstraintCondition, not %S",
                      (PyObject *)Py_TYPE(condition.ptr()));
        nb::object record = rt::call_kw(c.global(CX_NAME("Constraint")), {},
                                        {{CX_NAME("name"), label},
                                         {CX_NAME("condition"), condition},
                                         {CX_NAME("forall"), forall}});
        rt::check_int(PyDict_SetItem(constraints.ptr(), label.ptr(), record.ptr()));
    });

    nb::dict penalties;
    for_items(rt::getattr(problem, CX_NAME("custom_penalty_terms")), [&](nb::handle label, nb::handle term) {
        nb::object forall = convert_forall(c, rt::getattr(term, CX_NAME("forall")), el_map);
        nb::object expression = convert_via(c, CX_NAME("tessaly"), rt::getattr(term, CX_NAME("expression")), el_map);
        nb::object record = rt::call(c.global(CX_NAME("CustomPenalty")), {label, expression, forall});
        rt::check_int(PyDict_SetItem(penalties.ptr(), label.ptr(), record.ptr()));
    });

    nb::object name = rt::getattr(problem, CX_NAME("name"));
    rt::expect_exact(name, &PyUnicode_Type);

    // Both senses are named: any other value is a mistake in the model, and reading it as one of
    // them would silently flip (or keep) the direction of optimisation.
    nb::object sense = rt::getattr(problem, CX_NAME("sense"));
    nb::object cx_sense = rt::getattr(cx, CX_NAME("ProblemSense"));
    nb::object ours = c.global(CX_NAME("ProblemSense"));
    nb::object member;
    auto equals = [&](PyObject *which) {
        nb::object theirs = rt::getattr(cx_sense, which);
        return rt::truthy(rt::check(PyObject_RichCompare(sense.ptr(), theirs.ptr(), Py_EQ)));
    };
    if (equals(CX_NAME("MINIMIZE")))
        member = rt::getattr(ours, CX_NAME("MINIMIZE"));
    else if (equals(CX_NAME("MAXIMIZE")))
        member = rt::getattr(ours, CX_NAME("MAXIMIZE"));
    else
        rt::raise(PyExc_ValueError, "Unknown problem sense: %S", sense.ptr());

    return rt::call_kw(c.global(CX_NAME("Problem")), {},
                       {{CX_NAME("name"), name},
                        {CX_NAME("sense"), member},
                        {CX_NAME("objective"), objective},
                        {CX_NAME("constraints"), constraints},
                        {CX_NAME("penalties"), penalties}});
}

} // namespace

NB_MODULE(tessaly, m) {
    m.attr("dataclasses") = rt::import("dataclasses");
    m.attr("enum") = rt::import("enum");
    m.attr("cx") = rt::import("calyxa");
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    nb::object substitute = rt::import("calyxa_transpiler.core.substitute");
    m.attr("tessaly") = substitute.attr("tessaly");
    m.attr("convert_to_subs_condition") = substitute.attr("convert_to_subs_condition");

    const char *forall_type = "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]";
    rt::make_record(m, "Constraint",
                    {{"name", "str"}, {"condition", "subs_expr.ConstraintCondition"}, {"forall", forall_type}},
                    "One model constraint: its label, its condition and its forall list.");
    rt::make_record(m, "CustomPenalty",
                    {{"name", "str"}, {"expression", "subs_expr.SubstitutableExpr"}, {"forall", forall_type}},
                    "One custom penalty term: its label, its expression and its forall list.");
    rt::make_enum(m, "ProblemSense", {"MINIMIZE", "MAXIMIZE"});
    rt::make_record(m, "Problem",
                    {{"name", "str"},
                     {"sense", "ProblemSense"},
                     {"objective", "subs_expr.SubstitutableExpr"},
                     {"constraints", "dict[str, Constraint]"},
                     {"penalties", "dict[str, CustomPenalty]"}},
                    "A model whose expressions and conditions are substitutable nodes.");
    rt::def(m,
            {"convert_problem_to_substutitable", {rt::req("problem")},
             "Convert a calyxa problem into a substitutable Problem.",
             {{"problem", "cx.Problem"}, {"return", "Problem"}}},
            convert_problem);
}
