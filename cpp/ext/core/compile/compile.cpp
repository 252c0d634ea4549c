// The compile pipeline: a calyxa problem plus instance data becomes a compiled instance.
//
// Order matters and is part of the contract: the objective registers its decision variables
// first, then the constraints in the problem's order, then the penalties, so variable indices
// are stable for a given model and instance. Trivial constraints are turned into fixed values
// before any of that, so the variables they fix never take an index.
//
// Errors: only SubstituteError is caught, and each layer adds where it happened. A failing
// combination names its forall values and keeps the inner error as its cause; the
// constraint-wide and objective layers only add their prefix.
#include <calyxa_compile/checks.hpp>
#include <calyxa_compile/stage_helpers.hpp>
#include <calyxa_compile/terms.hpp>
#include <calyxa_nodes/eval.hpp>

#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using namespace calyxa_compile;

namespace {

// ------------------------------------------------------------------------------------------------
// Small helpers

/// Raise `SubstituteError(message)` with the class taken from the module namespace now.
[[noreturn]] void raise_substitute_error(const rt::Call &c, nb::handle message,
                                         const nb::python_error &caught, bool with_cause) {
    // With `with_cause` set, the caught error is attached as the explicit cause before the new
    // error is raised in the context of `caught`. Without it, only the context link remains.
    nb::object error = rt::call(c.global(CX_NAME("SubstituteError")), {message});
    if (with_cause) rt::raise_from(error, caught);
    rt::raise_in_except(error, caught);
}

// `matches` compares against the class looked up in the module globals at this moment, so a
// subclass of that class also counts as a `SubstituteError`.
bool is_substitute_error(const rt::Call &c, const nb::python_error &e) {
    return e.matches(c.global(CX_NAME("SubstituteError")));
}

// ------------------------------------------------------------------------------------------------
// Constraint and penalty instances
//
// One term (a constraint or a custom penalty) stands for one polynomial per combination of its
// forall. The loop below is the whole per-combination work: bind the element values in
// `data.indices`, substitute, store under the forall key.

enum class TermKind { Constraint, Penalty };

// One `TermLoop` serves one call for one term. `run` takes the native session when the module's
// `sprawlet` is the package's own and the body can be read; otherwise it walks the Python
// combinations. `names`, `left`, `right` and `expression` are filled lazily and reused for every
// later combination.
struct TermLoop {
    const rt::Call &c;
    TermKind kind;
    nb::handle term, data, var_map, label;
    nb::object forall;
    std::vector<nb::object> names; ///< element names, forall order; read at the first combination
    // Guards `read_names`, so the fallback loop reads the names once, at its first combination.
    // The native path fills `names` from the session only when a combination fails.
    bool have_names = false;
    nb::object left, right, expression; ///< read at the first combination

    // Each forall entry is a pair whose first item is the element. That element's `name` is the
    // key under which a combination's value is bound in `data.indices`.
    void read_names() {
        for_each(forall, [&](nb::object pair) {
            nb::object element = rt::check(PySequence_GetItem(pair.ptr(), 0));
            names.push_back(rt::getattr(element, CX_NAME("name")));
        });
        have_names = true;
    }

    /// `SubstituteError` naming the term and the failing combination, caused by `caught`.
    [[noreturn]] void combination_failed(const std::vector<nb::object> &values,
                                         const nb::python_error &caught) {
        nb::dict forall_values;
        // Names and values are zipped only up to the shorter of the two lists, so extra entries on
        // either side are left out of the message instead of raising.
        for (size_t k = 0; k < names.size() && k < values.size(); ++k)
            forall_values[names[k]] = values[k];
        nb::object forall_text = nb::str("");
        // With names ["i"] and values [3], the message is "In penalty `p` forall={'i': 3}: inner".
        // With no forall values the forall part is empty, giving "In constraint `c` : inner".
        if (nb::len(forall_values))
            forall_text = rt::check(PyUnicode_FromFormat("forall=%S", forall_values.ptr()));
        nb::object message = rt::check(PyUnicode_FromFormat(
            "In %s `%U` %U: %U", kind == TermKind::Constraint ? "constraint" : "penalty",
            text_of(label).ptr(), forall_text.ptr(), text_of(rt::error_value(caught)).ptr()));
        raise_substitute_error(c, message, caught, true);
    }

    /// The sides (or the expression) when they can be read; else false (a term without them),
    /// and the protocol fails on them when it gets there. Any other error propagates.
    bool read_body() {
        // The sides are read up front so the native session can be opened with them. An
        // AttributeError only means the term lacks them; it is swallowed here so that the fallback
        // loop meets it again at its first combination.
        try {
            if (kind == TermKind::Constraint) {
                nb::object condition = rt::getattr(term, CX_NAME("condition"));
                left = rt::getattr(condition, CX_NAME("left"));
                right = rt::getattr(condition, CX_NAME("right"));
            } else {
                expression = rt::getattr(term, CX_NAME("expression"));
            }
            return true;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            // Clearing all three makes the fallback loop re-read them lazily through its `if
            // (!left)` and `if (!expression)` checks.
            left = right = expression = nb::object();
            return false;
        }
    }

    /// The whole loop natively: the walk, then per combination the bindings and the
    /// substitution, one record each. Null when a range left the int64s before anything was kept.
    nb::object run_native(calyxa_compile::TermSession &session) {
        // A null return sends `run` on to the Python walk, which redoes the whole term.
        if (!session.expand()) return nb::object();
        nb::dict result;
        size_t width = session.width();
        for (size_t k = 0, n = session.count(); k < n; ++k) {
            // Each key holds `width` Python ints made from the session's int64 values, the same
            // form the fallback builds with PyNumber_Long. PyTuple_SET_ITEM steals the reference,
            // hence the `release()`.
            nb::object key = rt::check(PyTuple_New((Py_ssize_t)width));
            for (size_t i = 0; i < width; ++i)
                PyTuple_SET_ITEM(key.ptr(), i, rt::check(PyLong_FromLongLong(session.value(k, i))).release().ptr());
            nb::object poly;
            try {
                poly = session.substitute(k);
            } catch (nb::python_error &e) {
                // Errors other than `SubstituteError` propagate as they are, and
                // `session.finish()` is then never reached.
                if (!is_substitute_error(c, e)) throw;
                // The element names are needed only for the message, so they are fetched from the
                // session on failure alone.
                names = session.names();
                std::vector<nb::object> values;
                for (size_t i = 0; i < width; ++i) values.push_back(nb::borrow(PyTuple_GET_ITEM(key.ptr(), i)));
                combination_failed(values, e);
            }
            // PyDict_SetItem does not steal `poly`. A key produced twice overwrites the earlier
            // polynomial.
            rt::check_int(PyDict_SetItem(result.ptr(), key.ptr(), poly.ptr()));
        }
        session.finish();
        return result;
    }

    nb::object run() {
        // `sprawlet` is looked up in the module globals on every call, so rebinding it on the
        // module redirects the walk and also switches off the native path.
        nb::object walk = c.global(CX_NAME("sprawlet"));
        // `read_body` runs only when the walk is the package's own, because `&&` short-circuits.
        if (calyxa_compile::is_own_sprawlet(walk) && read_body()) {
            namespace terms = calyxa_compile;
            std::unique_ptr<terms::TermSession> session =
                kind == TermKind::Constraint ? terms::TermSession::open(forall, left, right, var_map, data)
                                             : terms::TermSession::open(forall, expression, nb::handle(), var_map, data);
            if (session)
                if (nb::object result = run_native(*session)) return result;
            // A null session, or a null result from `run_native`, lands here. The cached sides are
            // dropped so the fallback reads them afresh.
            left = right = expression = nb::object();
        }
        nb::dict result;
        // `sprawlet(forall, data)` yields one combination per forall instance. Each combination is
        // a sequence of values in forall order.
        nb::object combinations = rt::call(walk, {forall, data});
        for_each(combinations, [&](nb::object combination) {
            rt::signal_point();
            std::vector<nb::object> values;
            for_each(combination, [&](nb::object v) { values.push_back(std::move(v)); });
            if (!have_names) read_names();
            // The bindings are written into the same `indices` object on every pass and never
            // cleared, so after the loop it still holds the last combination's values.
            nb::object bound = rt::getattr(data, CX_NAME("indices"));
            for (size_t k = 0; k < names.size() && k < values.size(); ++k)
                rt::check_int(PyObject_SetItem(bound.ptr(), names[k].ptr(), values[k].ptr()));

            nb::object expr;
            if (kind == TermKind::Constraint) {
                // If the condition cannot be read, this lookup raises outside the try. Its
                // AttributeError therefore carries no combination context.
                if (!left) {
                    nb::object condition = rt::getattr(term, CX_NAME("condition"));
                    left = rt::getattr(condition, CX_NAME("left"));
                    right = rt::getattr(condition, CX_NAME("right"));
                }
                // The subtraction also sits outside the try. A `SubstituteError` from it gets only
                // the constraint-wide prefix, not the forall values.
                expr = rt::check(PyNumber_Subtract(left.ptr(), right.ptr()));
            }
            nb::object poly;
            try {
                if (kind == TermKind::Penalty) {
                    if (!expression) expression = rt::getattr(term, CX_NAME("expression"));
                    expr = expression;
                }
                // `substitute(var_map, data)` reads the bindings just written into `data.indices`,
                // and it receives `var_map`, the registry that decision variables get their
                // indices from.
                poly = rt::call_method(expr, CX_NAME("substitute"), {var_map, data});
            } catch (nb::python_error &e) {
                if (!is_substitute_error(c, e)) throw;
                combination_failed(values, e);
            }
            // PyNumber_Long turns each value into a plain int (a float 2.0 becomes 2), so keys
            // match the form of the native path's keys.
            nb::object key = rt::check(PyTuple_New((Py_ssize_t)values.size()));
            for (size_t k = 0; k < values.size(); ++k)
                PyTuple_SET_ITEM(key.ptr(), k,
                                 rt::check(PyNumber_Long(values[k].ptr())).release().ptr());
            rt::check_int(PyDict_SetItem(result.ptr(), key.ptr(), poly.ptr()));
        });
        return result;
    }
};

// An error that already names a combination is wrapped again without an explicit cause. "In
// constraint `c` forall={'i': 0}: x" becomes "In constraint `c`: In constraint `c` forall={'i':
// 0}: x". Reading `forall` sits inside the try; reading `name` sits outside it.
nb::object constraint_substitute(rt::Call &c) {
    nb::handle constraint = c[0];
    nb::object label = rt::getattr(constraint, CX_NAME("name"));
    try {
        TermLoop loop{c,
                      TermKind::Constraint,
                      constraint,
                      c[1],
                      c[2],
                      label,
                      rt::getattr(constraint, CX_NAME("forall"))};
        return loop.run();
    } catch (nb::python_error &e) {
        if (!is_substitute_error(c, e)) throw;
        nb::object message = rt::check(PyUnicode_FromFormat(
            "In constraint `%U`: %U", text_of(label).ptr(), text_of(rt::error_value(e)).ptr()));
        raise_substitute_error(c, message, e, false);
    }
}

// Unlike `constraint_substitute` there is no outer wrapper, so only a failing combination adds
// context. The positional order is penalty, data, var_map.
nb::object penalty_substitute(rt::Call &c) {
    nb::handle penalty = c[0];
    nb::object label = rt::getattr(penalty, CX_NAME("name"));
    TermLoop loop{
        c, TermKind::Penalty, penalty, c[1], c[2], label, rt::getattr(penalty, CX_NAME("forall"))};
    return loop.run();
}

// ------------------------------------------------------------------------------------------------
// Decision variables and placeholders of a problem

nb::object extract_deci_var(rt::Call &c) {
    // The predicate becomes a Python function with its own qualified name, so `extract` gets a
    // callable that runs `is_decision_variable` on each node.
    nb::object check =
        rt::make_function({"<lambda>",
                           {rt::req("node")},
                           nullptr,
                           {},
                           "_decision_variables.<locals>.extract_deci_var.<locals>.<lambda>"},
                          is_decision_variable, c.globals());
    nb::object found = rt::call_method(c[0], CX_NAME("extract"), {check});
    // Requiring a list matters because `decision_variables` keeps the first returned list as its
    // accumulator and calls `extend` on it.
    rt::expect_exact(found, &PyList_Type);
    return found;
}

/// The expressions a problem's variables and placeholders are collected from: the objective,
/// each constraint's left side minus right side, each penalty's expression. Forall lists are
/// not visited.
template <typename Fn> void for_problem_expressions(nb::handle problem, Fn &&fn) {
    // The objective comes first, then the constraints, then the penalties, so the collected nodes
    // come out in that order.
    fn(rt::getattr(problem, CX_NAME("objective")));
    nb::object constraints =
        rt::call_method(rt::getattr(problem, CX_NAME("constraints")), CX_NAME("values"), {});
    for_each(constraints, [&](nb::object constraint) {
        nb::object condition = rt::getattr(constraint, CX_NAME("condition"));
        nb::object left = rt::getattr(condition, CX_NAME("left"));
        nb::object right = rt::getattr(condition, CX_NAME("right"));
        // Every constraint, trivial or not, contributes a new expression, left side minus right
        // side.
        fn(rt::check(PyNumber_Subtract(left.ptr(), right.ptr())));
    });
    nb::object penalties =
        rt::call_method(rt::getattr(problem, CX_NAME("penalties")), CX_NAME("values"), {});
    for_each(penalties,
             [&](nb::object penalty) { fn(rt::getattr(penalty, CX_NAME("expression"))); });
}

// The objective is always visited, so `found` is set before it is read at the end. In the result
// dict a name seen twice keeps its first position but maps to the last node with that name.
nb::object decision_variables(rt::Call &c) {
    nb::object extract = rt::make_function(
        {"extract_deci_var",
         {rt::req("expr")},
         nullptr,
         {{"expr", "subs_expr.SubstitutableExpr"}, {"return", "list[subs_expr.DecisionVariable]"}},
         "_decision_variables.<locals>.extract_deci_var"},
        extract_deci_var, c.globals());
    nb::object found;
    for_problem_expressions(c[0], [&](nb::object expr) {
        nb::object more = rt::call(extract, {expr});
        if (!found)
            found = more;
        else
            rt::call_method(found, CX_NAME("extend"), {more});
    });
    nb::dict by_label;
    for_each(found, [&](nb::object node) { by_label[rt::getattr(node, CX_NAME("name"))] = node; });
    return by_label;
}

// Unlike `_decision_variables`, placeholders come back as a list with duplicates kept. Only the
// first result, which becomes the accumulator, is checked to be a list.
nb::object get_ph_vars(rt::Call &c) {
    nb::object found;
    for_problem_expressions(c[0], [&](nb::object expr) {
        nb::object placeholder =
            rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("Placeholder"));
        nb::object more = rt::call_method(expr, CX_NAME("extract_type"), {placeholder});
        if (!found) {
            rt::expect_exact(more, &PyList_Type);
            found = more;
        } else {
            rt::call_method(found, CX_NAME("extend"), {more});
        }
    });
    return found;
}

nb::object eval_deci_var_shape(rt::Call &c) {
    nb::handle data = c[1];
    // Calling through the module global means a rebinding of `_decision_variables` on the module
    // is used here.
    nb::object variables = rt::call(c.global(CX_NAME("_decision_variables")), {c[0]});
    // Shapes are evaluated against a fresh empty registry, never the compile's `var_map`.
    nb::object empty_var_map = empty_registry(c);
    nb::dict shapes;
    for_items(variables, [&](nb::object label, nb::object variable) {
        shapes[label] = evaluated_shape(label, variable, data, empty_var_map);
    });
    return shapes;
}

// ------------------------------------------------------------------------------------------------
// Trivial constraints into fixed variables

nb::object fixed_vars_from_pinfix(rt::Call &c) {
    nb::handle problem = c[0], instance_data = c[1];
    // `existing` is the `fixed_variables` object of the instance data itself. It is changed in
    // place and returned as the first item of the tuple.
    nb::object existing = rt::getattr(instance_data, CX_NAME("fixed_variables"));
    nb::dict nontrivial;
    for_items(
        rt::getattr(problem, CX_NAME("constraints")), [&](nb::object label, nb::object constraint) {
            nb::object fixed =
                rt::call(c.global(CX_NAME("convert_to_fixed_vars")), {constraint, instance_data});
            // A None from `convert_to_fixed_vars` means the constraint is not trivial, so it is
            // kept as it is.
            if (fixed.is_none()) {
                nontrivial[label] = constraint;
                return;
            }
            // All tables are collected first, so that a conflict in any of them keeps the whole
            // constraint and merges none of its tables.
            std::vector<std::pair<nb::object, nb::object>> tables;
            for_items(fixed, [&](nb::object var_label, nb::object values) {
                tables.emplace_back(var_label, values);
            });
            // A value that differs from one already fixed (by the caller or an earlier trivial
            // constraint) makes the model infeasible; fixing would hide that, so the constraint
            // stays whole and none of its values are merged.
            for (auto &[var_label, values] : tables) {
                if (!contains(existing, var_label)) continue;
                nb::object current = get_item(existing, var_label);
                bool conflict = false;
                for_items(values, [&](nb::object subscripts, nb::object value) {
                    if (!conflict && contains(current, subscripts) &&
                        values_differ(value, get_item(current, subscripts)))
                        conflict = true;
                });
                if (conflict) {
                    nontrivial[label] = constraint;
                    return;
                }
            }
            for (auto &[var_label, values] : tables) {
                // A forall without combinations fixes nothing; an empty table would make the
                // variable look fixed everywhere.
                Py_ssize_t n = PyObject_Length(values.ptr());
                // A negative length signals a Python error, which is re-raised.
                if (n < 0) rt::throw_error();
                if (n == 0) continue;
                // Suppose `existing` is {x: {(0,): 1}} and the constraint fixes {(0,): 1, (1,):
                // 0}. `update` yields {(0,): 1, (1,): 0}, which then replaces the old table. The
                // converter's own dict is the one changed.
                if (contains(existing, var_label))
                    rt::call_method(values, CX_NAME("update"), {get_item(existing, var_label)});
                rt::check_int(PyObject_SetItem(existing.ptr(), var_label.ptr(), values.ptr()));
            }
        });
    return nb::make_tuple(existing, nontrivial);
}

// ------------------------------------------------------------------------------------------------
// The pipeline

nb::object compile_model(rt::Call &c) {
    // `instance` must be exactly a dict. `fixed_variables` is checked with the flag set, and None
    // becomes an empty dict below.
    c.arg_exact(1, &PyDict_Type, false);
    c.arg_exact(2, &PyDict_Type, true);
    nb::handle problem = c[0], instance = c[1];
    nb::object fixed_variables = c[2].is_none() ? nb::object(nb::dict()) : nb::borrow(c[2]);

    nb::object subs_problem =
        rt::call(c.global(CX_NAME("convert_problem_to_substutitable")), {problem});
    nb::list ph_names = placeholder_names(c, subs_problem);
    // `indices` starts empty; `TermLoop` writes each combination's forall bindings into it.
    nb::object data =
        rt::call_kw(c.global(CX_NAME("InstanceData")), {instance, fixed_variables, ph_names},
                    {{CX_NAME("indices"), nb::dict()}});
    // The registry starts empty, with `var_num` at 0 and no bounds.
    nb::object var_map = rt::call_kw(c.global(CX_NAME("Indrel")), {nb::dict()},
                                     {{CX_NAME("var_num"), nb::int_(0)},
                                      {CX_NAME("integer_bound"), nb::dict()},
                                      {CX_NAME("continuous_bound"), nb::dict()}});
    // The data and the caller's fixed values, once each, before anything uses them.
    check_placeholder_values(c, subs_problem, data);
    check_fixed_values(c, rt::call(c.global(CX_NAME("_decision_variables")), {subs_problem}), data);

    // The objective, constraint and penalty substitutions share what they learn of the registry.
    calyxa_nodes::eval::RegistrationScope scope(var_map);

    // Called through the module global, so a rebinding of `fixed_vars_from_pinfix` on the module
    // takes effect.
    nb::object split = rt::call(c.global(CX_NAME("fixed_vars_from_pinfix")), {subs_problem, data});
    // The result must be a two-item sequence; any other length raises.
    std::vector<nb::object> parts = rt::unpack_exact(split, 2);
    // Storing the merged table back on `data` lets the objective and term substitutions below see
    // the new fixed values.
    rt::setattr(data, CX_NAME("fixed_variables"), parts[0]);
    nb::object nontrivial = parts[1];

    nb::object objective;
    // A `SubstituteError` from the objective becomes "In objective: inner", without an explicit
    // cause. Other errors propagate unchanged.
    try {
        objective = rt::call_method(rt::getattr(subs_problem, CX_NAME("objective")),
                                    CX_NAME("substitute"), {var_map, data});
    } catch (nb::python_error &e) {
        if (!is_substitute_error(c, e)) throw;
        nb::object message =
            rt::check(PyUnicode_FromFormat("In objective: %U", text_of(rt::error_value(e)).ptr()));
        raise_substitute_error(c, message, e, false);
    }

    // Constraints come from the nontrivial dict, while penalties come straight from the problem.
    nb::dict constraints =
        substitute_terms(c, nontrivial, CX_NAME("constraint_substitute"), data, var_map);
    nb::dict penalties = substitute_terms(c, rt::getattr(subs_problem, CX_NAME("penalties")),
                                          CX_NAME("penalty_substitute"), data, var_map);
    // Shapes are evaluated after all substitutions and go both to the position check and into the
    // result.
    nb::object shapes = rt::call(c.global(CX_NAME("eval_deci_var_shape")), {subs_problem, data});
    check_positions(c, subs_problem, shapes, var_map, objective, constraints, penalties);
    return compiled_instance(c, subs_problem, objective, constraints, penalties, var_map, data,
                             shapes);
}

} // namespace

// The attributes set here are the globals that `c.global` reads at call time, for example
// `sprawlet` and `SubstituteError`.
NB_MODULE(compile, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("np") = rt::import("numpy");
    m.attr("cx") = rt::import("calyxa");
    nb::object core = rt::import("calyxa_transpiler.core");
    m.attr("Indrel") = rt::getattr(core, CX_NAME("Indrel"));
    m.attr("InstanceData") = rt::getattr(core, CX_NAME("InstanceData"));
    m.attr("SubstituteError") =
        rt::getattr(rt::import("calyxa_transpiler.exceptions"), CX_NAME("SubstituteError"));
    nb::object substitute = rt::import("calyxa_transpiler.core.substitute");
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    m.attr("SubstitutedExpression") = rt::getattr(substitute, CX_NAME("SubstitutedExpression"));
    m.attr("CompiledInstance") = rt::getattr(
        rt::import("calyxa_transpiler.core.compile.compiled_model"), CX_NAME("CompiledInstance"));
    nb::object tessaly = rt::import("calyxa_transpiler.core.compile.tessaly");
    m.attr("convert_problem_to_substutitable") =
        rt::getattr(tessaly, CX_NAME("convert_problem_to_substutitable"));
    m.attr("Problem") = rt::getattr(tessaly, CX_NAME("Problem"));
    m.attr("Constraint") = rt::getattr(tessaly, CX_NAME("Constraint"));
    m.attr("CustomPenalty") = rt::getattr(tessaly, CX_NAME("CustomPenalty"));
    m.attr("convert_to_fixed_vars") = rt::getattr(
        rt::import("calyxa_transpiler.core.compile.pinfix"), CX_NAME("convert_to_fixed_vars"));
    m.attr("sprawlet") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.sprawlet"), CX_NAME("sprawlet"));

    // `fixed_variables` defaults to None, which `compile_model` turns into an empty dict.
    rt::def(
        m,
        {"compile_model",
         {rt::req("problem"), rt::req("instance"), rt::opt("fixed_variables", nb::none())},
         "Compile a calyxa problem with its instance data into a compiled instance.\n\n"
         "Substitutes the data into the objective, into every constraint instance (left side\n"
         "minus right side, one per forall combination) and every penalty instance; constraints\n"
         "that only fix a decision variable to data become fixed variables.",
         {{"problem", "cx.Problem"},
          {"instance", "dict[str, typ.Union[np.ndarray, list, int, float]]"},
          {"fixed_variables", "typ.Optional[dict[str, dict[tuple[int, ...], float]]]"},
          {"return", "CompiledInstance"}}},
        compile_model);
    rt::def(m,
            {"fixed_vars_from_pinfix",
             {rt::req("problem"), rt::req("instance_data")},
             nullptr,
             {{"problem", "Problem"},
              {"instance_data", "InstanceData"},
              {"return", "tuple[dict[str, dict[tuple[int, ...], float]], dict[str, Constraint]]"}}},
            fixed_vars_from_pinfix);
    rt::def(m,
            {"eval_deci_var_shape",
             {rt::req("problem"), rt::req("data")},
             nullptr,
             {{"problem", "Problem"},
              {"data", "InstanceData"},
              {"return", "dict[str, tuple[typ.Optional[int], ...]]"}}},
            eval_deci_var_shape);
    rt::def(m,
            {"_decision_variables",
             {rt::req("problem")},
             nullptr,
             {{"problem", "Problem"}, {"return", "dict[str, subs_expr.DecisionVariable]"}}},
            decision_variables);
    rt::def(m,
            {"_get_ph_vars",
             {rt::req("problem")},
             nullptr,
             {{"problem", "Problem"}, {"return", "list[subs_expr.Placeholder]"}}},
            get_ph_vars);
    // Defined here and fetched by `halvex` when that module is imported. The positional order is
    // constraint, data, var_map.
    rt::def(m,
            {"constraint_substitute",
             {rt::req("constraint"), rt::req("data"), rt::req("var_map")},
             "Substitute a constraint, left side minus right side, once per forall combination.",
             {{"constraint", "Constraint"},
              {"data", "InstanceData"},
              {"var_map", "Indrel"},
              {"return", "dict[tuple[int, ...], SubstitutedExpression]"}}},
            constraint_substitute);
    rt::def(m,
            {"penalty_substitute",
             {rt::req("penalty"), rt::req("data"), rt::req("var_map")},
             "Substitute a custom penalty term once per forall combination.",
             {{"penalty", "CustomPenalty"},
              {"data", "InstanceData"},
              {"var_map", "Indrel"},
              {"return", "dict[tuple[int, ...], SubstitutedExpression]"}}},
            penalty_substitute);
}
