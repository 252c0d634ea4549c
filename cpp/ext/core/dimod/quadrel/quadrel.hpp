// What the files of the dimod bridge share. The module `calyxa_transpiler.core.dimod.quadrel` is
// built from this directory:
//   module.cpp       the module body, `DimodBuilder` and its `get_model`, the test counters;
//   build_model.cpp  a compiled instance as a dimod CQM: `transpile_quadrel_cqm` (the native bulk
//                    path and the path through dimod's arithmetic) and `_expr_conversion`;
//   decode.cpp       `DimodBuilder.decode_from_cqm_result`: a dimod sample set as a calyxa one.
#pragma once

#include <calyxa_rt/rt.hpp>

#include <cstddef>

namespace quadrel {

namespace rt = calyxa_rt;
namespace nb = nanobind;

inline constexpr const char *kModule = "calyxa_transpiler.core.dimod.quadrel";

/// Transpilations that took the bulk path and sample matrices read through their buffer (read by
/// the tests through `_bulk_runs` and `_native_reads`, to show that the fast paths ran).
extern size_t g_bulk_runs, g_native_reads;

inline nb::object py_float(double d) { return rt::check(PyFloat_FromDouble(d)); }
inline nb::object py_int(long v) { return rt::check(PyLong_FromLong(v)); }

enum class Sense { Equal, LessEqual };

/// The sense of constraint `label`, its kind read afresh: EQUAL, LESSTHANEQUAL, or
/// ValueError("unknown condition").
Sense constraint_sense(const rt::Call &c, nb::handle compiled, nb::handle label);

// The module's functions, defined in build_model.cpp and decode.cpp.
nb::object transpile_quadrel_cqm(rt::Call &c);
nb::object expr_conversion(rt::Call &c);
nb::object decode_from_cqm_result(rt::Call &c);

} // namespace quadrel
