// The reduction node: the sum or product of an operand over the values of an element, counting
// only the values a condition accepts. The order of effects of one reduction (bind, test, fold) is
// the rule of calyxa_nodes/rules/foldex.hpp, which the native evaluator drives too, with its own
// bindings and polynomials.
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/foldex.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace nodes = calyxa_nodes;


namespace {

namespace logic = calyxa_nodes::rules::foldex;

/// Kind dispatch by equality with the members in declaration order.
logic::Kind kind_of(const rt::Call &c, nb::handle kind) {
    // match_kind gives the index of the first listed member that kind equals, or a negative number
    // for neither; the cast below maps 0 and 1 straight onto logic::Kind, so this list must keep
    // the same order as that enum's Sum and Prod.
    int which = nodes::match_kind(kind, c.global(CX_NAME(names::reduction_ope_kind::kName)),
                                  {CX_NAME(names::reduction_ope_kind::kSum),
                                   CX_NAME(names::reduction_ope_kind::kProd)});
    return which < 0 ? logic::Kind::Unknown : static_cast<logic::Kind>(which);
}

// The four arguments are stored as plain attributes, and substitute, extract and str read them
// back by name on every call, so reassigning one after construction changes every later result.
nb::object foldex_init(rt::Call &c) {
    rt::setattr(c[0], CX_NAME("index"), c[1]);
    rt::setattr(c[0], CX_NAME("condition"), c[2]);
    rt::setattr(c[0], CX_NAME("operand"), c[3]);
    rt::setattr(c[0], CX_NAME("kind"), c[4]);
    return nb::none();
}

nb::object foldex_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting an expression");
    nb::handle self = c[0], var_map = c[1], instance_data = c[2];

    // The bounds come first whatever the kind: their variables are registered before any term's.
    nb::object values = rt::call_method(rt::getattr(self, CX_NAME("index")), CX_NAME("get_index_values"),
                                        {var_map, instance_data});
    nb::object kind_obj = rt::getattr(self, CX_NAME("kind"));
    // The start value asks "a product?" on its own, before the dispatch asks "a sum?" first: a
    // kind equal to both starts from 1 and is summed.
    nb::object prod = rt::getattr(c.global(CX_NAME(names::reduction_ope_kind::kName)),
                                  CX_NAME(names::reduction_ope_kind::kProd));
    bool product = nodes::equals(kind_obj, prod);
    logic::Kind kind = kind_of(c, kind_obj);
    // A fresh accumulator is built on each call, so the polynomial returned never aliases an
    // earlier result, and the in-place folds below touch only it.
    nb::object acc = nodes::constant_poly(c, nb::int_(logic::start_value(product)));
    // An unknown kind returns the start accumulator without iterating the values, so no index is
    // bound and neither the condition nor the operand is substituted, though get_index_values
    // above has still run.
    if (kind == logic::Kind::Unknown) return acc;

    // The fold method is chosen once; add and mul are called on acc for their effect in place, and
    // their return values are discarded.
    PyObject *fold = kind == logic::Kind::Sum ? CX_NAME("add") : CX_NAME("mul");
    // The values are pulled lazily by the first callback, one per step, so a generator's own code
    // runs interleaved with the binding and folding of earlier values.
    nb::object it = rt::check(PyObject_GetIter(values.ptr()));
    logic::reduce<nb::object>(
        [&](nb::object &value) {
            PyObject *v = PyIter_Next(it.ptr());
            // A null from PyIter_Next means either the end or a failure; only a pending exception
            // is raised, otherwise the reduction stops normally.
            if (!v) {
                if (PyErr_Occurred()) rt::throw_error();
                return false;
            }
            value = nb::steal(v);
            return true;
        },
        [&](const nb::object &value) {
            rt::signal_point();
            // The value is written into instance_data.indices under the element's name, replacing
            // the previous value; nothing removes it afterwards, so the last value stays bound
            // once the loop ends.
            nb::object indices = rt::getattr(instance_data, CX_NAME("indices"));
            nb::object name = rt::getattr(rt::getattr(self, CX_NAME("index")), CX_NAME("name"));
            rt::check_int(PyObject_SetItem(indices.ptr(), name.ptr(), value.ptr()));
        },
        [&] {
            nb::object condition = rt::getattr(self, CX_NAME("condition"));
            // The condition is re-substituted for each value under the new binding and judged by
            // the interpreter's truthiness, so any truthy result counts as accepted.
            return rt::truthy(rt::call_method(condition, CX_NAME("substitute"), {var_map, instance_data}));
        },
        [&] {
            nb::object operand = rt::getattr(self, CX_NAME("operand"));
            // For a sum over values 1, 2, 3 that the condition all accepts, the operand is
            // substituted three times, each result added into acc in turn.
            nb::object term = rt::call_method(operand, CX_NAME("substitute"), {var_map, instance_data});
            rt::call_method(acc, fold, {term});
        });
    return acc;
}

nb::object foldex_extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting from an expression");
    nb::handle self = c[0], check = c[1];
    // The result lists the index's nodes first, then the expression nodes inside the condition,
    // then the operand's nodes, each in the pre-order its source gives.
    nb::object out = nodes::extract_children(self, check, {CX_NAME("index")});
    // The condition contributes the expression nodes inside it, never itself.
    nb::object condition = rt::getattr(self, CX_NAME("condition"));
    nodes::extend(out, rt::call_method(condition, CX_NAME("extract_expr"), {check}));
    nodes::extend_extract(out, rt::getattr(self, CX_NAME("operand")), check);
    return out;
}

nb::object foldex_str(rt::Call &c) {
    rt::RecursionGuard guard(" while getting the str of an expression");
    nb::handle self = c[0];
    // With a kind whose name is Sum, an index whose str is i and an operand whose str is x, the
    // join gives sum_{i}(x).
    nb::object name = rt::getattr(rt::getattr(self, CX_NAME("kind")), CX_NAME("name"));
    nb::object lower = rt::call_method(name, CX_NAME("lower"), {});
    nb::object index = rt::check(PyObject_Str(rt::getattr(self, CX_NAME("index")).ptr()));
    nb::object operand = rt::check(PyObject_Str(rt::getattr(self, CX_NAME("operand")).ptr()));
    nb::object parts =
        nb::make_tuple(lower, nb::str("_{"), index, nb::str("}("), operand, nb::str(")"));
    return rt::check(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
}

} // namespace

NB_MODULE(foldex, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("enum") = rt::import("enum");
    // The imported classes are set as module attributes because the methods find their globals in
    // this module by name when they are called.
    nb::object expression = rt::import(names::kExpressionModule);
    m.attr(names::kSubstitutableExpr) = expression.attr(names::kSubstitutableExpr);
    m.attr(names::kSubstitutableCondition) = expression.attr(names::kSubstitutableCondition);
    m.attr(names::kElement) =
        rt::import(names::kVariableModule).attr(names::kElement);
    m.attr(names::kSubstitutedExpression) = rt::import(names::kOrvastModule).attr(names::kSubstitutedExpression);
    m.attr(names::kSubstituteError) = rt::import(names::kExceptionsModule).attr(names::kSubstituteError);
    m.attr(names::kIndrel) = rt::import(names::kIndrelModule).attr(names::kIndrel);
    m.attr(names::kInstanceData) = rt::import(names::kInstanceDataModule).attr(names::kInstanceData);

    // The enum is built in this module, so kind_of and foldex_substitute read ReductionOpeKind
    // here through c.global on every call.
    rt::make_enum(m, names::reduction_ope_kind::kName, names::member_list(names::reduction_ope_kind::kMembers));
    rt::make_class(
        m, names::kFoldex, nb::make_tuple(m.attr(names::kSubstitutableExpr)),
        {
            {{"__init__",
              {rt::req("self"), rt::req("index"), rt::req("condition"), rt::req("operand"), rt::req("kind")},
              nullptr,
              {{"index", "Element"},
               {"condition", "SubstitutableCondition"},
               {"operand", "SubstitutableExpr"},
               {"kind", "ReductionOpeKind"},
               {"return", "None"}}},
             foldex_init},
            {{"_substitute",
              {rt::req("self"), rt::req("var_map"), rt::req("instance_data")},
              "Bind `index` to each of its values in `instance_data.indices` (the last one stays "
              "bound) and fold the operand's polynomial for every value the condition accepts into "
              "a new accumulator: `add` from the integer 0 for a sum, `mul` from the integer 1 for "
              "a product. Any other kind gives the zero polynomial.",
              {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", "SubstitutedExpression"}}},
             foldex_substitute},
            {{"extract",
              {rt::req("self"), rt::req("check")},
              nullptr,
              {{"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list"}}},
             foldex_extract},
            {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, foldex_str},
        },
        "Sum or product of `operand` over the values of the element `index` that `condition` accepts.");
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
