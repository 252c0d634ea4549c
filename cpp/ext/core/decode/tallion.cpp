// The value of one polynomial on one solution sample.
//
// `tallion` is the public entry and only forwards to `_tallion`, looked up in this module's
// namespace at each call, so replacing `_tallion` changes what every evaluation computes.
// `_tallion` computes natively when the polynomial and the sample values allow it (see
// calyxa_decode/values.hpp: same double operations, same order, same result type) and otherwise
// with the interpreter's own arithmetic, step by step.
#include <calyxa_decode/values.hpp>
#include <calyxa_rt/state.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

nb::object _tallion(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    if (rt::force_generic(c)) return calyxa_decode::poly_value_generic(c[0], c[1]);
    return calyxa_decode::value_of(c[0], c[1]);
}

nb::object tallion(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    return rt::call(c.global(CX_NAME("_tallion")), {c[0], c[1]});
}

const char *const kAnnotations[][2] = {
    {"deci_var", "dict[int, int | float]"}, {"subs_expr", "SubstitutedExpression"}, {"return", "float"}};

rt::FunctionSpec spec(const char *name, const char *doc) {
    rt::FunctionSpec s{name, {rt::req("deci_var"), rt::req("subs_expr")}, doc, {}};
    for (auto &a : kAnnotations) s.annotations.emplace_back(a[0], a[1]);
    return s;
}

} // namespace

NB_MODULE(tallion, m) {
    m.attr("SubstitutedExpression") =
        rt::getattr(rt::import("calyxa_transpiler.core.substitute"), CX_NAME("SubstitutedExpression"));
    rt::def(m,
            spec("tallion",
                 "The value of a substituted expression on a solution sample.\n\n"
                 "Args:\n"
                 "    deci_var: variable index -> value; a missing index counts as 0.\n"
                 "    subs_expr: the polynomial to evaluate.\n\n"
                 "Returns:\n"
                 "    float: constant + sum of coefficient * product of the values in each key."),
            tallion);
    rt::def(m,
            spec("_tallion",
                 "Compute the value of `subs_expr` on `deci_var` (the work behind `tallion`)."),
            _tallion);
    m.attr("_force_generic") = nb::bool_(false); // tests: every value through the interpreter's arithmetic
    calyxa_rt::register_module(m);
}
