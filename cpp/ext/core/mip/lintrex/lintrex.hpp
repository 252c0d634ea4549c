// What the files of the python-mip bridge share. The module `calyxa_transpiler.core.mip.lintrex`
// is built from this directory:
//   module.cpp       the module body, `MIPBuilder` and its `get_model`;
//   build_model.cpp  a compiled instance as a python-mip model: `transpile_lintrex` (the native
//                    bulk build and the per-expression arithmetic `_expr_lintrex`), and the
//                    solver names;
//   decode.cpp       `MIPBuilder.decode_from_mip`: a solved model's solutions as a sample set.
#pragma once

#include <calyxa_core/poly_python.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>

#include <cstddef>
#include <string>

namespace lintrex {

namespace rt = calyxa_rt;
namespace nb = nanobind;

inline constexpr const char *kModule = "calyxa_transpiler.core.mip.lintrex";

/// Check for a pending signal every this many loop steps.
inline constexpr size_t kSignalStride = 4096;

inline void check_signals(size_t step) {
    if (step % kSignalStride == 0 && PyErr_CheckSignals() < 0) rt::throw_error();
}

// ------------------------------------------------------------------------------------------------
// Solver names: the label, "_", then the subscripts' text forms joined by "_" (a scalar variable
// or a constraint without forall ends in a bare "_").

/// The solver name of `label` at `subscripts`, written through `buf`.
nb::object make_name(std::string &buf, nb::handle label, nb::handle subscripts);

// ------------------------------------------------------------------------------------------------
// The variables a model holds, in the order they are made: label by label in registry order;
// an integer label over its integer bounds, a continuous one over its continuous bounds, any
// other over its registry entries.

enum class VarKind { Integer, Continuous, Binary };

struct Registry {
    nb::object var_map, integer_bound, continuous_bound;
    explicit Registry(nb::handle compiled_model) {
        nb::object reg = rt::getattr(compiled_model, CX_NAME("var_map"));
        var_map = rt::getattr(reg, CX_NAME("var_map"));
        integer_bound = rt::getattr(reg, CX_NAME("integer_bound"));
        continuous_bound = rt::getattr(reg, CX_NAME("continuous_bound"));
    }
};

/// Per label: `on_label(label)`, then `on_kind(kind)` once its kind is known, then
/// `on_var(label, subscripts, index, bound)` for each variable of the label (`bound` null for a
/// binary label).
template <class OnLabel, class OnKind, class OnVar>
void walk_variables(const Registry &reg, OnLabel &&on_label, OnKind &&on_kind, OnVar &&on_var) {
    size_t step = 0;
    calyxa_core::py::for_each_item(reg.var_map, [&](const nb::object &label, const nb::object &index_map) {
        on_label(label);
        VarKind kind = VarKind::Binary;
        nb::object bounds;
        if (calyxa_nodes::contains(reg.integer_bound, label)) {
            kind = VarKind::Integer;
            bounds = calyxa_nodes::get_item(reg.integer_bound, label);
        } else if (calyxa_nodes::contains(reg.continuous_bound, label)) {
            kind = VarKind::Continuous;
            bounds = calyxa_nodes::get_item(reg.continuous_bound, label);
        }
        on_kind(kind);
        if (kind == VarKind::Binary) {
            calyxa_core::py::for_each_item(index_map, [&](const nb::object &subscripts, const nb::object &index) {
                check_signals(++step);
                on_var(label, subscripts, index, nb::handle());
            });
        } else {
            calyxa_core::py::for_each_item(bounds, [&](const nb::object &subscripts, const nb::object &bound) {
                check_signals(++step);
                nb::object index = calyxa_nodes::get_item(index_map, subscripts);
                on_var(label, subscripts, index, bound);
            });
        }
    });
}

// The module's functions, defined in build_model.cpp and decode.cpp.
nb::object transpile_lintrex(rt::Call &c);
nb::object expr_lintrex(rt::Call &c);
nb::object decode_from_mip(rt::Call &c);

} // namespace lintrex
