// The native evaluator of node trees.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ `substitute` of a tree made only of the package's own node classes (with their own methods)  │
// │ runs here in C++: polynomials are native PyPoly values, instance numbers come from the       │
// │ InstanceData store, registrations go through calyxa_core::registry, element values are kept  │
// │ in native slots and written through to `indices` at every binding. One record is made, for   │
// │ the result.                                                                                  │
// │                                                                                              │
// │ Eligibility is decided for the whole tree, before anything happens: each node                │
// │ must be exactly one of the owned classes, whose `substitute` / `_substitute` (and, where     │
// │ used, `operation`, `get_index_values`) are still the functions the module defined and are    │
// │ not shadowed on the instance; the module names the node logic looks up (SubstitutedExpression│
// │ SubstituteError, the kind enumerations, np, ...) must still be the ones bound at load, kinds │
// │ must be the enumeration members themselves, and the instance data must be a plain            │
// │ InstanceData. What depends on modules and classes only is kept between calls while their     │
// │ version tags are unchanged. Otherwise the node takes the Python protocol; its children then  │
// │ get their own chance as roots, so a foreign node (Python subclass, test double, patched      │
// │ class) only costs its own ancestors.                                                         │
// │                                                                                              │
// │ The tree is read once per call. The nodes it owns run no Python code of their own, so no     │
// │ node can change under the walk; what they do call (dict operations on str and tuple keys,    │
// │ numpy for variable bounds, the interpreter's operators on numbers kept as objects) does not  │
// │ reach back into the tree.                                                                    │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_nodes/bounds.hpp>
#include <calyxa_rt/rt.hpp>

#include <memory>
#include <vector>

namespace calyxa_nodes::eval {
namespace nb = nanobind;

/// Substitute `node` natively: its polynomial as a new record, or a null object when the tree is
/// not one the evaluator owns (nothing has happened then; use the protocol). A tree refused below
/// its root takes the protocol here (`node._substitute`), with the nodes on the way down to the
/// refusal declined at once instead of being read again.
nb::object try_substitute(nb::handle node, nb::handle var_map, nb::handle instance_data);

/// While it lives, the evaluator's calls that register in `registry` share what they learn of its
/// registrations (pairs and their indices), checked against the registry's dicts at each call: a
/// compilation makes many calls over the same variables, and asking a large registry's dicts
/// about each one again is slow. Without a scope each call keeps its own.
class RegistrationScope {
  public:
    explicit RegistrationScope(nb::handle registry);
    ~RegistrationScope();
    RegistrationScope(const RegistrationScope &) = delete;
    RegistrationScope &operator=(const RegistrationScope &) = delete;

  private:
    void *memo_;
};

/// The bounds reader of the open scope of `registry` (list bounds converted once for the whole
/// scope), or null outside one.
bounds::Reader *scope_bounds(nb::handle registry);

/// How many native runs have begun in this interpreter, for tests that hold the native paths to
/// the protocol and must see that the native path ran: {"trees": single substitutions, "walks":
/// forall walks, "terms": substitutions of a term's combinations}.
nb::dict native_run_counts();

} // namespace calyxa_nodes::eval
