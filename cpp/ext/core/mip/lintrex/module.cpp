// The python-mip bridge: a compiled instance becomes a linear python-mip model, and a solved
// model's solutions come back as a sample set. This file holds the module body and
// `MIPBuilder.get_model`; build_model.cpp builds the model, decode.cpp decodes (see lintrex.hpp).
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include "lintrex.hpp"

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace lintrex {
namespace {

// ------------------------------------------------------------------------------------------------
// MIPBuilder

nb::object get_model(rt::Call &c) { return rt::getattr(c[0], CX_NAME("model")); }

} // namespace
} // namespace lintrex

// Module load runs in order: the imported modules and types become module attributes, then the
// `MIPBuilder` record, the two module functions, the test switch, and last the registration.
NB_MODULE(lintrex, m) {
    // Each import runs once, while the module loads, and its module is bound as an attribute under
    // a short name ("mip", "np", "cx"); a package that fails to import makes loading this module
    // fail too.
    m.attr("mip") = rt::import("mip");
    m.attr("np") = rt::import("numpy");
    m.attr("cx") = rt::import("calyxa");
    // Types are bound under the names the record and function annotations below use as strings
    // ("CompiledInstance", "SubstitutedExpression"), each read once from its calyxa_transpiler
    // submodule.
    m.attr("CompiledInstance") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.compiled_model"), CX_NAME("CompiledInstance"));
    // `SubstitutedExpression` is the annotated type of `_expr_lintrex`'s `expr` argument.
    m.attr("SubstitutedExpression") =
        rt::getattr(rt::import("calyxa_transpiler.core.substitute.orvast"), CX_NAME("SubstitutedExpression"));
    // Plain functions bound by name, like the types above.
    m.attr("dict_to_record") =
        rt::getattr(rt::import("calyxa_transpiler.core.decode.decode"), CX_NAME("dict_to_record"));
    m.attr("evaluate") = rt::getattr(rt::import("calyxa_transpiler.core.decode.evaluate"), CX_NAME("evaluate"));
    // `ProblemSense` is a type read from the same tessaly module that other bridges read
    // `Constraint` from.
    m.attr("ProblemSense") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.tessaly"), CX_NAME("ProblemSense"));
    // Bound as a whole module, not one attribute of it.
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");

    // The record has two fields, `compiled_model` and `model`; `get_model` reads back the `model`
    // attribute, and `decode_from_mip` takes a status and a model besides `self`.
    rt::make_record(
        m, "MIPBuilder", {{"compiled_model", "CompiledInstance"}, {"model", "mip.Model"}},
        "MIP Builder\n\n"
        "    Attributes:\n"
        "        compiled_model (CompiledInstance): compiled model.\n"
        "        model (mip.Model): mip model.\n"
        "    ",
        {
            {{"get_model", {rt::req("self")},
              "Get the mip model.\n\n"
              "        Returns:\n"
              "            mip.Model: mip model.\n"
              "        ",
              {{"return", "mip.Model"}}},
             lintrex::get_model},
            {{"decode_from_mip", {rt::req("self"), rt::req("status"), rt::req("model")},
              "Decode from mip model.\n\n"
              "        Args:\n"
              "            status (mip.OptimizationStatus): status of optimization.\n"
              "            model (mip.Model): mip model.\n\n"
              "        Returns:\n"
              "            cx.SampleSet: sample set.\n"
              "        ",
              {{"status", "mip.OptimizationStatus"}, {"model", "mip.Model"}, {"return", "cx.SampleSet"}}},
             lintrex::decode_from_mip},
        });

    // Only `compiled_model` is required; the three optional arguments default to None, the str
    // "CBC" and None, and the result is a `MIPBuilder`. Its docstring states what happens to
    // constraint instances without variables, to non-finite numbers, and to a model whose every
    // variable is fixed.
    rt::def(m,
            {"transpile_lintrex",
             {rt::req("compiled_model"), rt::opt("relax_list", nb::none()), rt::opt("solver_name", nb::str("CBC")),
              rt::opt("mip_model", nb::none())},
             "Transpile a compiled model into a MIP model.\n\n"
             "    Args:\n"
             "        compiled_model (CompiledInstance): a compiled model\n"
             "        relax_list (list[str], optional): a list of labels to be relaxed. Defaults to None.\n"
             "        solver_name (str, optional): the name of the solver. Defaults to \"CBC\".\n"
             "        mip_model (mip.Model, optional): a MIP model to be used. Defaults to None.\n\n"
             "    Returns:\n"
             "        MIPBuilder: a MIP model builder\n\n"
             "    A constraint instance without variables (all of them fixed, or every coefficient 0)\n"
             "    is not added to the model: one that holds is left out (decoding reports its\n"
             "    violation, 0, as `evaluate` does); one that fails raises ValueError, since no solution\n"
             "    can meet it. NaN or infinite coefficients and constants raise ValueError too. A model\n"
             "    left without variables (every variable fixed) has nothing for the solver to decide:\n"
             "    CBC reports no solution for it, and `decode_from_mip` gives its one, empty, solution.\n"
             "    ",
             {{"compiled_model", "CompiledInstance"},
              {"relax_list", "list"},
              {"solver_name", "str"},
              {"mip_model", "mip.Model | None"},
              {"return", "MIPBuilder"}}},
            lintrex::transpile_lintrex);

    // `_expr_lintrex` is the per-expression path of linear_term.hpp's rule: one python-mip term
    // per monomial, summed by `xsum`, with the expression's constant kept. `_force_generic` sends
    // every expression of `transpile_lintrex` through it.
    rt::def(m,
            {"_expr_lintrex", {rt::req("expr"), rt::req("variable")},
             "The linear expression of a substituted expression over the given variables.\n\n"
             "    Args:\n"
             "        expr (SubstitutedExpression): the expression.\n"
             "        variable (dict): variable index to mip variable.\n\n"
             "    Returns:\n"
             "        mip.LinExpr: the linear expression, with the expression's constant monomial.\n"
             "    ",
             {{"expr", "SubstitutedExpression"}, {"variable", "dict"}, {"return", "mip.LinExpr"}}},
            lintrex::expr_lintrex);

    // Test switch: true sends every expression through `_expr_lintrex`.
    m.attr("_force_generic") = false;
    // Registration comes after every attribute above, `_force_generic` included, so what it
    // records of the module covers all of them.
    calyxa_rt::register_module(m);
}
