// Helpers shared by the compilation modules (tessaly, pinfix, sprawlet, compile, halvex).
//
// Names a helper looks up (`subs_expr`, `Indrel`, `CompiledInstance`, the stage functions) come
// from the calling function's module namespace at call time, as everywhere else, so patching a
// module attribute changes what that module does.
#pragma once

#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>

#include <vector>

namespace calyxa_compile {
namespace nb = nanobind;
namespace rt = calyxa_rt;

using calyxa_nodes::contains;
using calyxa_nodes::for_each;
using calyxa_nodes::get_item;
using calyxa_nodes::is_instance;
using calyxa_nodes::text_of;

/// `for key, value in mapping.items(): fn(key, value)`: always through `items()`, each item
/// unpacked as the loop would (exactly two values).
template <typename Fn> void for_items(nb::handle mapping, Fn &&fn) {
    nb::object items = rt::call_method(mapping, CX_NAME("items"), {});
    for_each(items, [&](nb::object item) {
        std::vector<nb::object> kv = rt::unpack_exact(item, 2);
        fn(kv[0], kv[1]);
    });
}

/// The interpreter's `a != b`, read as "any element differs" when the comparison is elementwise
/// (arrays). NaN differs from everything.
bool values_differ(nb::handle a, nb::handle b);

/// `isinstance(node, subs_expr.<class_name>)`, the node package and the class looked up now.
bool node_is(const rt::Call &c, nb::handle node, PyObject *class_name);

/// The body of the `lambda node: isinstance(node, subs_expr.DecisionVariable)` predicates the
/// compilation modules hand to `extract` (each wraps it with its own name).
nb::object is_decision_variable(rt::Call &c);

/// `Indrel({}, 0, {}, {})`: a registry for evaluating data-only expressions, whose
/// registrations nobody keeps.
nb::object empty_registry(const rt::Call &c);

/// `[p.name for p in _get_ph_vars(subs_problem)]`: the placeholder names the instance data is
/// built for.
nb::list placeholder_names(const rt::Call &c, nb::handle subs_problem);

/// `{label: <function>(term, data, var_map) for label, term in terms.items()}`, the stage
/// function (`constraint_substitute`, `penalty_substitute`) looked up for every term.
nb::dict substitute_terms(const rt::Call &c, nb::handle terms, PyObject *function, nb::handle data,
                          nb::handle var_map);

/// The `CompiledInstance` of a substituted problem, with `shapes` as its `deci_var_shape`.
nb::object compiled_instance(const rt::Call &c, nb::handle subs_problem, nb::handle objective,
                             nb::handle constraints, nb::handle penalties, nb::handle var_map,
                             nb::handle data, nb::handle shapes);

} // namespace calyxa_compile
