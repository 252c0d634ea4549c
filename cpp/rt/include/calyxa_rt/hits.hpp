// Hit counters of the native fast paths that depend on names read from the modules above (see
// names.hpp), for the test suite: a renamed class, enumeration or module attribute makes its fast
// path decline silently, and a counter that no longer moves shows it.
//
// Developer builds (CMake's CALYXA_DEVELOPER, which defines CALYXA_COUNT_HITS) count; elsewhere
// `CX_HIT` is nothing at all. The counts are one per interpreter (every module's copy of the
// layers bumps the same array, found through the interpreter state) and are read and reset
// through the test-only module `calyxa_transpiler._testing`.
#pragma once

#include <calyxa_rt/state.hpp>

#include <cstdint>

namespace calyxa_rt::hits {

/// The counted fast paths. `kPathNames` gives each its name, in the same order.
enum class Path : int {
    // The evaluator recognised a node of one of the owned classes (by kind of node).
    EvalNumber, EvalDifference, EvalElement, EvalDecisionVariable, EvalPlaceholder, EvalSubscript,
    EvalArrayLength, EvalMultipleOperator, EvalFoldex, EvalPow, EvalMod, EvalMonark, EvalTrue,
    EvalCompare, EvalConditionOperator,
    /// A power in the evaluator built its intermediate record natively (the record module's name unpatched).
    LowerPowerRecord,
    /// The registry added a variable natively (an exact Indrel with its own method).
    RegistryNative,
    /// The registry registers plainly (its bound record class is the one bound at load).
    RegistryPlain,
    /// The algebra operated on a record of exactly the record type (slot access).
    PolyRecord,
    /// A polynomial was read natively for its value on samples (an exact record).
    DecodeRecord,
    /// The compile stage's term loop ran natively (the sprawlet module as loaded).
    TermLoop,
    /// The compile stage recognised the sprawlet module's own function.
    OwnSprawlet,
    Count
};

inline constexpr int kPathCount = static_cast<int>(Path::Count);

inline constexpr const char *kPathNames[kPathCount] = {
    "eval.Number", "eval.Difference", "eval.Element", "eval.DecisionVariable", "eval.Placeholder",
    "eval.Subscript", "eval.ArrayLength", "eval.MultipleOperator", "eval.Foldex", "eval.Pow", "eval.Mod",
    "eval.Monark", "eval.TrueCondition", "eval.CompareCondition", "eval.ConditionOperator",
    "lower.power_record", "registry.native", "registry.plain", "poly.record", "decode.record", "terms.loop",
    "terms.own_sprawlet",
};

/// The interpreter's counts.
struct Counts {
    static constexpr const char *kStateKey = "calyxa_rt.hits";
    uint64_t n[kPathCount] = {};
};

inline void bump(Path p) { ++interpreter_state<Counts>().n[static_cast<int>(p)]; }

} // namespace calyxa_rt::hits

#ifdef CALYXA_COUNT_HITS
/// Count one pass through the fast path `path` (a `calyxa_rt::hits::Path` member).
#define CX_HIT(path) ::calyxa_rt::hits::bump(::calyxa_rt::hits::Path::path)
#else
#define CX_HIT(path) ((void)0)
#endif
