// The dimod bridge: a compiled instance as a dimod constrained quadratic model (CQM), and a dimod
// sample set of that model decoded into a calyxa sample set. This file holds the module body and
// `DimodBuilder.get_model`; build_model.cpp builds the model, decode.cpp decodes (see quadrel.hpp).
#include <calyxa_core/poly_python.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include "quadrel.hpp"

namespace rt = calyxa_rt;
namespace nb = nanobind;
using calyxa_core::py::for_each_item;

namespace quadrel {

// Process-wide counters: nothing here resets them, so each value only grows for the life of the
// process.
size_t g_bulk_runs = 0, g_native_reads = 0;

namespace {

// Each counter is returned as a new Python int; rt::check raises if creating it failed.
nb::object bulk_runs(rt::Call &) { return rt::check(PyLong_FromSize_t(g_bulk_runs)); }
nb::object native_reads(rt::Call &) { return rt::check(PyLong_FromSize_t(g_native_reads)); }

// ------------------------------------------------------------------------------------------------
// DimodBuilder.get_model

nb::object get_model(rt::Call &c) {
    // penalty_weight must be an exact dict, with None also let through here because the next lines
    // turn None into an empty dict.
    c.arg_exact(1, &PyDict_Type, true);
    nb::handle self = c[0];
    nb::object weights = c[1].is_none() ? nb::object(nb::dict()) : nb::borrow(c[1]);
    nb::object penalties = rt::getattr(self, CX_NAME("custome_penalties"));
    // PyObject_Length returns -1 with an exception set on failure, and rt::throw_error raises that
    // exception.
    Py_ssize_t count = PyObject_Length(penalties.ptr());
    if (count < 0) rt::throw_error();
    nb::object objective = rt::getattr(self, CX_NAME("_objective"));
    // With no custom penalties the stored objective is set as it is, and any weights given are
    // ignored, even unknown labels. Otherwise the objective is copied first, because the in-place
    // additions below can change the model they add to; without the copy, `_objective` would
    // collect the penalties of every call.
    if (count > 0) {
        objective = rt::call_method(objective, CX_NAME("copy"), {});
        // Weights are taken in dict order, and each label must be a key of custome_penalties,
        // otherwise PyObject_GetItem raises KeyError. For example, {"c": 2.0} adds 2.0 *
        // custome_penalties["c"] to the copy.
        for_each_item(weights, [&](const nb::object &label, const nb::object &weight) {
            nb::object penalty = rt::check(PyObject_GetItem(penalties.ptr(), label.ptr()));
            nb::object weighted = rt::check(PyNumber_Multiply(weight.ptr(), penalty.ptr()));
            // The result of the in-place add replaces `objective`, since `__iadd__` may return a
            // different object.
            objective = rt::check(PyNumber_InPlaceAdd(objective.ptr(), weighted.ptr()));
        });
    }
    // The model keeps the objective of the latest call. The caller gets back the builder's own
    // `_model`, not a copy, so a later call changes what an earlier call returned.
    rt::call_method(rt::getattr(self, CX_NAME("_model")), CX_NAME("set_objective"), {objective});
    return rt::getattr(self, CX_NAME("_model"));
}

} // namespace
} // namespace quadrel

// Dependencies become module attributes because the annotation strings below name them
// (typ.Optional, dimod.SampleSet, CompiledInstance), and the module's functions look them up as
// globals.
NB_MODULE(quadrel, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("dataclass") = rt::getattr(rt::import("dataclasses"), CX_NAME("dataclass"));
    m.attr("dimod") = rt::import("dimod");
    m.attr("np") = rt::import("numpy");
    m.attr("cx") = rt::import("calyxa");
    m.attr("CompiledInstance") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.compiled_model"), CX_NAME("CompiledInstance"));
    m.attr("SubstitutedExpression") =
        rt::getattr(rt::import("calyxa_transpiler.core.substitute.orvast"), CX_NAME("SubstitutedExpression"));
    m.attr("eval_constraint") =
        rt::getattr(rt::import("calyxa_transpiler.core.decode.evaluate"), CX_NAME("eval_constraint"));
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    m.attr("ProblemSense") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.tessaly"), CX_NAME("ProblemSense"));

    // DimodBuilder is a record with four fields in this order; its two methods are native
    // functions bound to the same module globals.
    rt::make_record(
        m, "DimodBuilder",
        {{"compiled_model", "CompiledInstance"},
         {"_model", "dimod.ConstrainedQuadraticModel"},
         {"_objective", "dimod.QuadraticModel"},
         {"custome_penalties", "dict[str, dimod.BinaryQuadraticModel]"}},
        "Dimod model builder.\n\n"
        "    Attributes:\n"
        "        compiled_model (CompiledInstance): Compiled model.\n"
        "        _model (dimod.ConstrainedQuadraticModel): Dimod model.\n"
        "        _objective (dimod.QuadraticModel): Objective of dimod model.\n"
        "        custome_penalties (dict[str, dimod.BinaryQuadraticModel]): Custom penalties.\n"
        "    ",
        {
            {{"get_model",
              {rt::req("self"), rt::opt("penalty_weight", nb::none())},
              "Get dimod model.\n\n"
              "        Args:\n"
              "            penalty_weight (dict[str, float], optional): Penalty weight. Defaults to None.\n\n"
              "        Returns:\n"
              "            dimod.BinaryQuadraticModel: Dimod model.\n"
              "        ",
              {{"penalty_weight", "typ.Optional[dict[str, float]]"}, {"return", "dimod.BinaryQuadraticModel"}}},
             quadrel::get_model},
            {{"decode_from_cqm_result",
              {rt::req("self"), rt::req("sampleset")},
              "Decode sampleset from dimod model.\n\n"
              "        Args:\n"
              "            sampleset (dimod.SampleSet): Dimod sampleset.\n\n"
              "        Returns:\n"
              "            cx.SampleSet: Decoded sampleset.\n"
              "        ",
              {{"sampleset", "dimod.SampleSet"}, {"return", "cx.SampleSet"}}},
             quadrel::decode_from_cqm_result},
        });

    rt::def(m,
            {"transpile_quadrel_cqm",
             {rt::req("compiled_model")},
             "Transpile a compiled model into a dimod CQM.\n\n"
             "    Args:\n"
             "        compiled_model (CompiledInstance): Compiled model.\n\n"
             "    Returns:\n"
             "        DimodBuilder: Dimod CQM builder.\n"
             "    ",
             {{"compiled_model", "CompiledInstance"}, {"return", "DimodBuilder"}}},
            quadrel::transpile_quadrel_cqm);
    // `_expr_conversion` has no docstring (nullptr), so only its annotations describe it.
    rt::def(m,
            {"_expr_conversion",
             {rt::req("expr"), rt::req("var_map")},
             nullptr,
             {{"expr", "SubstitutedExpression"},
              {"var_map", "dict[int, dimod.QuadraticModel]"},
              {"return", "dimod.QuadraticModel"}}},
            quadrel::expr_conversion);
    // The counters are exposed as zero-argument functions that read the current value on each
    // call, not as attributes fixed at load time.
    rt::def(m, {"_bulk_runs", {}, "Transpilations that took the bulk path (for tests).", {}}, quadrel::bulk_runs);
    rt::def(m, {"_native_reads", {}, "Sample matrices decoded through their buffer (for tests).", {}}, quadrel::native_reads);
    // `_force_generic` is a plain module attribute that starts false, so Python code can reassign
    // it at run time.
    m.attr("_force_generic") = false;
    calyxa_rt::register_module(m);
}
