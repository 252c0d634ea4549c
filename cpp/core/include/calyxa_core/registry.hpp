// calyxa_core/registry.hpp: registration of decision variables in an `Indrel` registry.
//
// The registry's mappings are the Python dicts users see; these functions are the one
// implementation of registration, shared by Indrel's methods and by native callers (a native
// substitution registers variables without going through a method call).
#pragma once

#include <calyxa_rt/rt.hpp>

namespace calyxa_core::registry {
namespace nb = nanobind;

/// The `Indrel` type and its module namespace: set by the module when it loads, looked up on first
/// use by other modules.
void set_indrel_module(nb::handle indrel_type, nb::handle bound_type, nb::handle module_dict);
nb::handle indrel_type();

enum class Bound { Integer, Continuous };

/// The bounds a decision-variable node is about to register for one entry (label, subscripts):
/// SubstituteError naming the variable, the position and the bounds unless both are numbers (a
/// numpy number or zero-dimensional array counts), neither is NaN, and the lower one is not above
/// the upper one. Anything else would be stored and handed to every solver model built from the
/// registry. Called by the node classes on both of their paths (the protocol in module variable,
/// the native evaluator), not by the registry: the registry stores what it is given.
void check_bounds(Bound which, nb::handle label, nb::handle subscripts, nb::handle lower, nb::handle upper);

/// `check_bounds` for the entry of a subscripted variable, whose bounds `lower` / `upper` were made
/// from the constants of its bound expressions. When both constants are plain numbers every entry
/// gets them as its bounds: they are checked instead of the arrays made from them, which keeps the
/// check of a large variable as cheap as one comparison per entry.
void check_entry_bounds(Bound which, nb::handle label, nb::handle subscripts, nb::handle lower_constant,
                        nb::handle upper_constant, nb::handle lower, nb::handle upper);

/// The bodies of the methods, for a registry of any type (attributes read by name when it is not
/// exactly an Indrel). `hash` is `hash(subscripts)` when the caller has it already, else -1.
/// `absent`: the caller knows the pair is in none of the registry's dicts (it has seen all their
/// entries), so it is not looked up before it is stored.
nb::object add_variable_impl(nb::handle registry, nb::handle label, nb::handle subscripts, Py_hash_t hash = -1,
                             bool absent = false);
nb::object add_bounded_variable_impl(nb::handle registry, Bound which, nb::handle label,
                                     nb::handle subscripts, nb::handle lower, nb::handle upper,
                                     Py_hash_t hash = -1, bool absent = false);

/// Whether registering in `registry` with the bodies above runs no code but theirs: exactly an
/// Indrel whose `var_num` is an int, its bound record `IntegerBound` still the module's own. (Its
/// mappings being plain dicts is for the caller to see.)
bool registers_plainly(nb::handle registry);

/// The fields of an Indrel, in their order.
enum class Field { VarMap, VarNum, IntegerBound, ContinuousBound };
/// `registry.<field>`: read from its slot for exactly an Indrel, else by name.
nb::object field(nb::handle registry, Field which);

} // namespace calyxa_core::registry
