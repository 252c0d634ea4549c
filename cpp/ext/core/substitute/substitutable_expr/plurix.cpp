// The n-ary expression node: sum, product, maximum or minimum of a list of expressions.
//
// A sum or a product folds its operands' polynomials into the first operand's own result (every
// `substitute` hands back an object nobody else holds), so no intermediate polynomial is built.
// Maximum and minimum look at constant parts only. The kinds, the empty results and the scan of
// maximum and minimum are the rules of calyxa_nodes/rules/plurix.hpp, which the native evaluator
// applies too.
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/plurix.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/state.hpp>

#include <vector>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace nodes = calyxa_nodes;

namespace {

// ------------------------------------------------------------------------------------------------
// Per-node logic

using Multiple = calyxa_nodes::rules::plurix::Kind;

/// The first member of `MultipleOpeKind` (declaration order, the first `count` of them) that
/// `kind` equals by the interpreter's `==`, or -1.
int match_multiple(const rt::Call &c, nb::handle kind, int count) {
    nb::object enum_cls = c.global(CX_NAME(names::multiple_ope_kind::kName));
    static PyObject *names[] = {rt::intern("ADD"), rt::intern("MUL"), rt::intern("MAX"),
                                rt::intern("MIN")};
    return nodes::match_kind(kind, enum_cls, names, count);
}

/// Fold `results` into the first one with its `add` or `mul`, left to right; the first result is
/// the accumulator and is returned. `results` is not empty.
nb::object fold_in_place(const std::vector<nb::object> &results, PyObject *method) {
    nb::object acc = results[0];
    for (size_t i = 1; i < results.size(); ++i) rt::call_method(acc, method, {results[i]});
    return acc;
}

// ------------------------------------------------------------------------------------------------
// MultipleOperator

nb::object init(rt::Call &c) {
    c.arg_exact(1, &PyList_Type, false);
    rt::setattr(c[0], CX_NAME("operands"), c[1]);
    rt::setattr(c[0], CX_NAME("kind"), c[2]);
    return nb::none();
}

nb::object operation(rt::Call &c) {
    c.arg_exact(1, &PyList_Type, false);
    nb::handle values = c[1];
    int which = match_multiple(c, rt::getattr(c[0], CX_NAME("kind")), 2);
    if (which == static_cast<int>(Multiple::Add))
        return rt::call(c.global(CX_NAME("sum")), {values});
    if (which == static_cast<int>(Multiple::Mul)) {
        nb::object product = nb::int_(1);
        for (nb::object v : nodes::items_of(values))
            product = rt::check(PyNumber_InPlaceMultiply(product.ptr(), v.ptr()));
        return product;
    }
    PyErr_SetNone(PyExc_NotImplementedError);
    rt::throw_error();
}

nb::object substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting an expression");
    nb::handle self = c[0], var_map = c[1], instance_data = c[2];
    // Every operand is substituted before the kind is looked at, so each registers its decision
    // variables in operand order whatever the fold turns out to be.
    std::vector<nb::object> operands = nodes::items_of(rt::getattr(self, CX_NAME("operands")));
    std::vector<nb::object> results;
    results.reserve(operands.size());
    for (auto &operand : operands)
        results.push_back(rt::call_method(operand, CX_NAME("substitute"), {var_map, instance_data}));

    int which = match_multiple(c, rt::getattr(self, CX_NAME("kind")), 4);
    switch (which) {
    case static_cast<int>(Multiple::Add):
        if (results.empty()) return nodes::constant_poly(c, nb::int_(calyxa_nodes::rules::plurix::empty_value(Multiple::Add)));
        return fold_in_place(results, CX_NAME("add"));
    case static_cast<int>(Multiple::Mul):
        if (results.empty()) return nodes::constant_poly(c, nb::int_(calyxa_nodes::rules::plurix::empty_value(Multiple::Mul)));
        return fold_in_place(results, CX_NAME("mul"));
    case static_cast<int>(Multiple::Max):
    case static_cast<int>(Multiple::Min): {
        Multiple kind = static_cast<Multiple>(which);
        if (results.empty()) return nodes::constant_poly(c, nb::int_(calyxa_nodes::rules::plurix::empty_value(kind)));
        // Only constant parts are compared; a decision variable here would vanish silently.
        for (size_t i = 0; i < results.size(); ++i)
            nodes::require_constant(c, results[i], operands[i]);
        std::vector<nb::object> constants;
        constants.reserve(results.size());
        for (auto &r : results) constants.push_back(rt::getattr(r, CX_NAME("constant")));
        return nodes::constant_poly(c, calyxa_nodes::rules::plurix::extreme(kind, constants));
    }
    default:
        nodes::raise_substitute_error(c, "Unknown MultipleOpeKind");
    }
}

nb::object extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting from an expression");
    nb::handle self = c[0], check = c[1];
    nb::object out = nodes::self_match(self, check);
    for (nb::object operand : nodes::items_of(rt::getattr(self, CX_NAME("operands"))))
        nodes::extend_extract(out, operand, check);
    return out;
}

nb::object to_str(rt::Call &c) {
    rt::RecursionGuard guard(" while getting the str of an expression");
    nb::handle self = c[0];
    nb::object kind = rt::getattr(self, CX_NAME("kind"));
    int which = match_multiple(c, kind, 2);
    nb::list texts;
    for (nb::object operand : nodes::items_of(rt::getattr(self, CX_NAME("operands"))))
        texts.append(rt::check(PyObject_Str(operand.ptr())));
    if (which >= 0) {
        nb::str sep(which == static_cast<int>(Multiple::Add) ? "+" : "*");
        nb::object body = rt::check(PyUnicode_Join(sep.ptr(), texts.ptr()));
        return rt::check(PyUnicode_FromFormat("(%U)", body.ptr()));
    }
    nb::object name = rt::getattr(kind, CX_NAME("name"));
    nb::str sep(", ");
    nb::object body = rt::check(PyUnicode_Join(sep.ptr(), texts.ptr()));
    return rt::check(PyUnicode_FromFormat("%S(%U)", name.ptr(), body.ptr()));
}

} // namespace

NB_MODULE(plurix, m) {
    m.attr("enum") = rt::import("enum");
    m.attr("typ") = rt::import("typing");
    m.attr(names::kSubstitutableExpr) =
        rt::import(names::kExpressionModule).attr(names::kSubstitutableExpr);
    m.attr(names::kSubstitutedExpression) =
        rt::import(names::kOrvastModule).attr(names::kSubstitutedExpression);
    m.attr(names::kSubstituteError) = rt::import(names::kExceptionsModule).attr(names::kSubstituteError);
    m.attr(names::kIndrel) = rt::import(names::kIndrelModule).attr(names::kIndrel);
    m.attr(names::kInstanceData) = rt::import(names::kInstanceDataModule).attr(names::kInstanceData);

    rt::make_enum(m, names::multiple_ope_kind::kName, names::member_list(names::multiple_ope_kind::kMembers));
    const char *check_ann = "typ.Callable[[SubstitutableExpr], bool]";
    rt::make_class(
        m, names::kMultipleOperator, nb::make_tuple(m.attr(names::kSubstitutableExpr)),
        {{{"__init__",
           {rt::req("self"), rt::req("operands"), rt::req("kind")},
           nullptr,
           {{"operands", "list[SubstitutableExpr]"}, {"kind", "MultipleOpeKind"}}},
          init},
         {{"operation", {rt::req("self"), rt::req("values")}, nullptr,
           {{"values", "list[float]"}, {"return", "float"}}},
          operation},
         {{"_substitute",
           {rt::req("self"), rt::req("var_map"), rt::req("instance_data")},
           nullptr,
           {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", "SubstitutedExpression"}}},
          substitute},
         {{"extract", {rt::req("self"), rt::req("check")}, nullptr,
           {{"check", check_ann}, {"return", "list[SubstitutableExpr]"}}},
          extract},
         {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, to_str}},
        "The sum, product, maximum or minimum of a list of expressions.");
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
