// The names the shared layers read from the extension modules above them, spelt once.
//
// The layers cannot include the headers of the modules they serve, so they find those modules'
// classes, enumerations and bound names by name: a module path for `rt::loaded_module`, a class
// name for `LoadedModule::orig`, an enumeration member for `getattr`. A fast path that finds a
// name missing does not fail; it declines, and the generic protocol gives the same answer more
// slowly. So a rename above would switch a fast path off without a visible fault. Every such name
// is spelt here, and the module that defines the name spells it with the same constant.
// `kPlainLookups` and `kEnumLookups` list each (module, attribute) pair and each enumeration (with
// its members) that is looked up; a test imports every module in them and checks that each
// attribute and member exists. A name newly read across layers goes here and into those tables.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

namespace calyxa_rt::names {

// ------------------------------------------------------------------------------------------------
// Modules (import paths)

inline constexpr const char *kExceptionsModule = "calyxa_transpiler.exceptions";
inline constexpr const char *kIndrelModule = "calyxa_transpiler.core.indrel";
inline constexpr const char *kInstanceDataModule = "calyxa_transpiler.core.instance_data";
inline constexpr const char *kOrvastModule = "calyxa_transpiler.core.substitute.orvast";
/// The node package, whose initialiser re-exports the node classes and kinds.
inline constexpr const char *kNodesPackage = "calyxa_transpiler.core.substitute.substitutable_expr";
inline constexpr const char *kExpressionModule = "calyxa_transpiler.core.substitute.substitutable_expr.expression";
inline constexpr const char *kVariableModule = "calyxa_transpiler.core.substitute.substitutable_expr.variable";
inline constexpr const char *kConditionsModule = "calyxa_transpiler.core.substitute.substitutable_expr.conditions";
inline constexpr const char *kPlurixModule = "calyxa_transpiler.core.substitute.substitutable_expr.plurix";
inline constexpr const char *kFoldexModule = "calyxa_transpiler.core.substitute.substitutable_expr.foldex";
inline constexpr const char *kDyrexModule = "calyxa_transpiler.core.substitute.substitutable_expr.dyrex";
inline constexpr const char *kMonarkModule = "calyxa_transpiler.core.substitute.substitutable_expr.monark";
inline constexpr const char *kCompiledModelModule = "calyxa_transpiler.core.compile.compiled_model";
inline constexpr const char *kSprawletModule = "calyxa_transpiler.core.compile.sprawlet";
/// The modeling library, whose result records the decoders build.
inline constexpr const char *kModelingLibrary = "calyxa";

// ------------------------------------------------------------------------------------------------
// Classes and records

inline constexpr const char *kSubstituteError = "SubstituteError";
inline constexpr const char *kIndrel = "Indrel";
inline constexpr const char *kIntegerBound = "IntegerBound";
inline constexpr const char *kInstanceData = "InstanceData";
inline constexpr const char *kSubstitutedExpression = "SubstitutedExpression";
inline constexpr const char *kCompiledInstance = "CompiledInstance";
inline constexpr const char *kSubstitutableExpr = "SubstitutableExpr";
inline constexpr const char *kSubstitutableCondition = "SubstitutableCondition";
inline constexpr const char *kNumber = "Number";
inline constexpr const char *kTrueCondition = "TrueCondition";
inline constexpr const char *kDifference = "Difference";
inline constexpr const char *kElement = "Element";
inline constexpr const char *kDecisionVariable = "DecisionVariable";
inline constexpr const char *kPlaceholder = "Placeholder";
inline constexpr const char *kSubscript = "Subscript";
inline constexpr const char *kArrayLength = "ArrayLength";
inline constexpr const char *kMultipleOperator = "MultipleOperator";
inline constexpr const char *kFoldex = "Foldex";
inline constexpr const char *kDyrex = "Dyrex";
inline constexpr const char *kMonark = "Monark";
inline constexpr const char *kConstraintCondition = "ConstraintCondition";
inline constexpr const char *kOtherConstraintCondition = "OtherConstraintCondition";
inline constexpr const char *kConditionOperator = "ConditionOperator";
inline constexpr const char *kSampleSet = "SampleSet";
inline constexpr const char *kMeasuringTime = "MeasuringTime";

// ------------------------------------------------------------------------------------------------
// Other module attributes the layers pin or read

inline constexpr const char *kNumpyBinding = "np";        ///< numpy as a node module binds it
inline constexpr const char *kNodesBinding = "subs_expr"; ///< the node package as compile modules bind it
inline constexpr const char *kSprawletWorker = "_sprawlet";
inline constexpr const char *kSprawletFunction = "sprawlet";

// ------------------------------------------------------------------------------------------------
// Enumerations: the name and the members, in declaration order (members are numbered from 1 in
// this order, and the node rules index their tables by it).

namespace decision_var_kind {
inline constexpr const char *kName = "DecisionVarKind";
inline constexpr const char *kBinary = "BINARY";
inline constexpr const char *kInteger = "INTEGER";
inline constexpr const char *kContinuous = "CONTINUOUS";
inline constexpr const char *kMembers[] = {kBinary, kInteger, kContinuous};
} // namespace decision_var_kind

namespace multiple_ope_kind {
inline constexpr const char *kName = "MultipleOpeKind";
inline constexpr const char *kAdd = "ADD";
inline constexpr const char *kMul = "MUL";
inline constexpr const char *kMax = "MAX";
inline constexpr const char *kMin = "MIN";
inline constexpr const char *kMembers[] = {kAdd, kMul, kMax, kMin};
} // namespace multiple_ope_kind

namespace reduction_ope_kind {
inline constexpr const char *kName = "ReductionOpeKind";
inline constexpr const char *kSum = "SUM";
inline constexpr const char *kProd = "PROD";
inline constexpr const char *kMembers[] = {kSum, kProd};
} // namespace reduction_ope_kind

namespace binary_ope_kind {
inline constexpr const char *kName = "BinaryOpeKind";
inline constexpr const char *kPow = "POW";
inline constexpr const char *kMod = "MOD";
inline constexpr const char *kMembers[] = {kPow, kMod};
} // namespace binary_ope_kind

namespace unary_ope_kind {
inline constexpr const char *kName = "UnaryOpeKind";
inline constexpr const char *kMembers[] = {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"};
} // namespace unary_ope_kind

namespace constraint_kind {
inline constexpr const char *kName = "ConstraintKind";
inline constexpr const char *kEqual = "EQUAL";
inline constexpr const char *kLessThanEqual = "LESSTHANEQUAL";
inline constexpr const char *kMembers[] = {kEqual, kLessThanEqual};
} // namespace constraint_kind

namespace other_constraint_kind {
inline constexpr const char *kName = "OtherConstraintKind";
inline constexpr const char *kNotEqual = "NOTEQUAL";
inline constexpr const char *kLessThan = "LESSTHAN";
inline constexpr const char *kMembers[] = {kNotEqual, kLessThan};
} // namespace other_constraint_kind

namespace condition_operator_kind {
inline constexpr const char *kName = "ConditionOperatorKind";
inline constexpr const char *kAnd = "AND";
inline constexpr const char *kOr = "OR";
inline constexpr const char *kXor = "XOR";
inline constexpr const char *kMembers[] = {kAnd, kOr, kXor};
} // namespace condition_operator_kind

/// An enumeration's members as `rt::make_enum` takes them.
template <size_t N> std::vector<const char *> member_list(const char *const (&members)[N]) {
    return {std::begin(members), std::end(members)};
}

// ------------------------------------------------------------------------------------------------
// What is looked up where

/// One name the layers look up: `attribute` of the module `module`.
struct Lookup {
    const char *module;
    const char *attribute;
};

/// Every (module, attribute) pair the layers read, besides the enumerations below.
inline constexpr Lookup kPlainLookups[] = {
    // The registry and the polynomial record, found at first use.
    {kExceptionsModule, kSubstituteError},
    {kIndrelModule, kIndrel},
    {kIndrelModule, kIntegerBound},
    {kOrvastModule, kSubstitutedExpression},
    // The node classes the evaluator owns, and what each node module must still bind as at load.
    {kExpressionModule, kSubstitutableExpr},
    {kExpressionModule, kSubstitutableCondition},
    {kExpressionModule, kNumber},
    {kExpressionModule, kDifference},
    {kExpressionModule, kTrueCondition},
    {kExpressionModule, kSubstitutedExpression},
    {kVariableModule, kElement},
    {kVariableModule, kDecisionVariable},
    {kVariableModule, kPlaceholder},
    {kVariableModule, kSubscript},
    {kVariableModule, kArrayLength},
    {kVariableModule, kNumpyBinding},
    {kVariableModule, kSubstitutedExpression},
    {kVariableModule, kSubstituteError},
    {kConditionsModule, kConstraintCondition},
    {kConditionsModule, kOtherConstraintCondition},
    {kConditionsModule, kConditionOperator},
    {kConditionsModule, kSubstituteError},
    {kPlurixModule, kMultipleOperator},
    {kPlurixModule, kSubstitutedExpression},
    {kPlurixModule, kSubstituteError},
    {kFoldexModule, kFoldex},
    {kFoldexModule, kSubstitutedExpression},
    {kDyrexModule, kDyrex},
    {kDyrexModule, kSubstitutedExpression},
    {kDyrexModule, kSubstituteError},
    {kMonarkModule, kMonark},
    {kMonarkModule, kSubstitutedExpression},
    {kMonarkModule, kSubstituteError},
    // The compile stages: the node package's classes, the result record, the term walk.
    {kNodesPackage, kDecisionVariable},
    {kNodesPackage, kPlaceholder},
    {kNodesPackage, kSubscript},
    {kCompiledModelModule, kCompiledInstance},
    {kSprawletModule, kSprawletWorker},
    {kSprawletModule, kSprawletFunction},
    {kSprawletModule, kIndrel},
    {kSprawletModule, kSubstituteError},
    {kSprawletModule, kNodesBinding},
    // The decoders' result records.
    {kModelingLibrary, kSampleSet},
    {kModelingLibrary, kMeasuringTime},
};

/// The enumerations the layers read (`name` of `module`), with the members they read.
struct EnumLookup {
    const char *module;
    const char *name;
    const char *const *members;
    size_t count;
};

template <size_t N>
constexpr EnumLookup enum_lookup(const char *module, const char *name, const char *const (&members)[N]) {
    return EnumLookup{module, name, members, N};
}

inline constexpr EnumLookup kEnumLookups[] = {
    enum_lookup(kVariableModule, decision_var_kind::kName, decision_var_kind::kMembers),
    enum_lookup(kNodesPackage, decision_var_kind::kName, decision_var_kind::kMembers),
    enum_lookup(kPlurixModule, multiple_ope_kind::kName, multiple_ope_kind::kMembers),
    enum_lookup(kFoldexModule, reduction_ope_kind::kName, reduction_ope_kind::kMembers),
    enum_lookup(kDyrexModule, binary_ope_kind::kName, binary_ope_kind::kMembers),
    enum_lookup(kMonarkModule, unary_ope_kind::kName, unary_ope_kind::kMembers),
    enum_lookup(kConditionsModule, constraint_kind::kName, constraint_kind::kMembers),
    enum_lookup(kConditionsModule, other_constraint_kind::kName, other_constraint_kind::kMembers),
    enum_lookup(kConditionsModule, condition_operator_kind::kName, condition_operator_kind::kMembers),
};

} // namespace calyxa_rt::names
