// The native evaluator of node trees.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ `substitute` of a tree made only of the package's own node classes (with their own methods)  │
// │ runs here in C++: polynomials are native PyPoly values, instance numbers come from the       │
// │ InstanceData store, registrations go through calyxa_core::registry, element values are kept  │
// │ in native slots and written through to `indices` at every binding. One record is made, for   │
// │ the result.                                                                                  │
// │                                                                                              │
// │ Eligibility is decided on every call, for the whole tree, before anything happens: each node │
// │ must be exactly one of the owned classes, whose `substitute` / `_substitute` (and, where     │
// │ used, `operation`, `get_index_values`) are still the functions the module defined and are    │
// │ not shadowed on the instance; the module names the node logic looks up (SubstitutedExpression│
// │ SubstituteError, the kind enumerations, np, ...) must still be the ones bound at load, kinds │
// │ must be the enumeration members themselves, and the instance data must be a plain           │
// │ InstanceData. Otherwise `try_substitute` returns a null object and the caller takes the     │
// │ Python protocol for this node; its children then get their own chance as roots, so a       │
// │ foreign node (Python subclass, test double, patched class) only costs its own ancestors.     │
// │                                                                                              │
// │ The tree is read once per call. The nodes it owns run no Python code of their own, so no    │
// │ node can change under the walk; what they do call (dict operations on str and tuple keys,    │
// │ numpy for variable bounds, the interpreter's operators on numbers kept as objects) does not  │
// │ reach back into the tree.                                                                    │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_rt/rt.hpp>

namespace calyxa_nodes::eval {
namespace nb = nanobind;

/// Record, at the end of a node module's body, what the module defined: its namespace as bound at
/// load and the class dicts of the classes in it (first registration of a class wins). The
/// evaluator compares the live names and methods with these on every call.
void register_module(nb::module_ &m);

/// Substitute `node` natively: its polynomial as a new record, or a null object when the tree is
/// not one the evaluator owns (nothing has happened then; use the protocol).
nb::object try_substitute(nb::handle node, nb::handle var_map, nb::handle instance_data);

} // namespace calyxa_nodes::eval
