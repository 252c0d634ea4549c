// CompiledInstance: what compilation hands to evaluation, PUBO construction and the solver
// bridges. A plain record; compilation fills it with the very objects it used, and nobody assigns
// its fields afterwards.
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;

NB_MODULE(compiled_model, m) {
    rt::make_record(
        m, names::kCompiledInstance,
        {{"sense", "ProblemSense"},
         {"objective", "SubstitutedExpression"},
         {"constraint", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"},
         {"penalty", "dict[str, dict[tuple[int, ...], SubstitutedExpression]]"},
         {"var_map", "Indrel"},
         {"data", "InstanceData"},
         {"problem", "Problem"},
         {"deci_var_shape", "dict[str, tuple[int | None, ...]]"}},
        "A compiled instance: the substituted objective, constraints (label -> forall key -> left\n"
        "side minus right side) and penalties, the variable registry, the instance data, the\n"
        "substitutable problem and the shapes of the decision variables.");
}
