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

#include <initializer_list>
#include <memory>
#include <vector>

namespace calyxa_nodes::eval {
namespace nb = nanobind;

/// Record, at the end of a node module's body, what the module defined: its namespace as bound at
/// load and the class dicts of the classes in it (first registration of a class wins). The
/// evaluator compares the live names and methods with these on every call.
void register_module(nb::module_ &m);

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

/// One constraint or penalty term over its forall, natively: the forall walk of `sprawlet` and
/// then one substitution per combination, with one plan for all of them (the tree is read once)
/// and the element values kept in native slots, written through to `indices` before anything
/// else can look and at the end.
class TermSession {
  public:
    /// A session for `forall` and the body `left - right` (a constraint's sides), `left` alone
    /// (a penalty's expression, `right` null) or nothing (`left` null: the walk only; `var_map`
    /// may then be null too). Null when the evaluator does not own all of it, when the walk's
    /// module names are not those bound at load, or while the protocol is forced: nothing has
    /// happened then. Names read here are read once for the whole term.
    static std::unique_ptr<TermSession> open(nb::handle forall, nb::handle left, nb::handle right,
                                             nb::handle var_map, nb::handle data);
    ~TermSession();

    /// Walk the forall as `sprawlet` does, with its effects on `indices` and its errors (a
    /// SubstituteError comes wrapped as `sprawlet` wraps it). False when a range left the int64s:
    /// then `indices` is as it was before the walk, nothing found may be used, and the protocol's
    /// walk runs instead.
    bool expand();
    size_t count() const; ///< combinations found (1 for an empty forall)
    size_t width() const; ///< values per combination
    int64_t value(size_t k, size_t i) const;
    const std::vector<nb::object> &names() const; ///< the element names, forall order

    /// Bind combination `k` in `indices` and substitute the body: a new record.
    nb::object substitute(size_t k);
    /// Write the bindings still pending to `indices`.
    void finish();

  private:
    TermSession();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Is `fn` the forall walk's own `sprawlet`, as its module bound it at load?
bool is_own_sprawlet(nb::handle fn);

/// Are `names` of the module `module_name` (one that called `register_module` at the end of its
/// body) all still bound to what they were bound to at load? False for a module never
/// registered or a name it did not define. Modules with a native fast path use this to take it
/// only while nothing they look up at call time was patched.
bool names_as_loaded(const char *module_name, std::initializer_list<const char *> names);

/// The value `name` of module `module_name` had at load (borrowed from the load-time registry,
/// which keeps it for the life of the interpreter; null when unknown).
PyObject *loaded_value(const char *module_name, const char *name);

/// How many native runs have begun in this interpreter, for tests that hold the native paths to
/// the protocol and must see that the native path ran: {"trees": single substitutions, "walks":
/// forall walks, "terms": substitutions of a term's combinations}.
nb::dict native_run_counts();

} // namespace calyxa_nodes::eval
