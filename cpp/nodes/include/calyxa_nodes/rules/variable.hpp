// The decision variable's rule: its kinds, and how a variable of each kind registers (which
// method of the registry, which bounds dict it is recorded in, which bound check). The order in
// which a leaf evaluates its parts (subscripts, the fixed-value test, lower bound, upper bound,
// the registration) fixes the index numbering of every compiled model; the node module and the
// native evaluator both keep it. Shared by the two.
#pragma once

#include <calyxa_core/registry.hpp>
#include <calyxa_rt/names.hpp>

namespace calyxa_nodes::rules::variable {

/// The kinds, in the declaration order of `DecisionVarKind` (Other: none of them).
enum class Kind { Binary, Integer, Continuous, Other };
constexpr const char *const *kKindNames = calyxa_rt::names::decision_var_kind::kMembers;
static_assert(std::size(calyxa_rt::names::decision_var_kind::kMembers) == 3);

/// How a variable of a kind registers.
struct Registration {
    const char *add_method;   ///< the registry's method
    const char *bounds_field; ///< the registry's dict of bounds (null: no bounds)
    calyxa_core::registry::Bound bound; ///< the check its bounds pass (bounded kinds)
    calyxa_core::registry::Field bound_dict; ///< `bounds_field` as a registry field
};

inline Registration registration(Kind k) {
    using calyxa_core::registry::Bound;
    using calyxa_core::registry::Field;
    switch (k) {
    case Kind::Integer: return {"add_int_variable", "integer_bound", Bound::Integer, Field::IntegerBound};
    case Kind::Continuous: return {"add_cont_variable", "continuous_bound", Bound::Continuous, Field::ContinuousBound};
    default: return {"add_variable", nullptr, Bound::Integer, Field::IntegerBound};
    }
}

} // namespace calyxa_nodes::rules::variable
