// Indrel, the registry that numbers decision variables, and IntegerBound, the bounds it keeps.
//
// The registry's fields are the plain Python dicts every later stage walks in insertion order;
// registration itself is calyxa_core::registry, which native substitution calls directly.
#include <calyxa_core/poly_python.hpp>
#include <calyxa_core/registry.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace reg = calyxa_core::registry;

namespace {

// self, label and subscripts are passed positionally to the shared registry implementation.
nb::object add_variable(rt::Call &c) { return reg::add_variable_impl(c[0], c[1], c[2]); }

// Same as add_cont_variable except for the bound kind; lower and upper are passed as given.
nb::object add_int_variable(rt::Call &c) {
    return reg::add_bounded_variable_impl(c[0], reg::Bound::Integer, c[1], c[2], c[3], c[4]);
}

nb::object add_cont_variable(rt::Call &c) {
    return reg::add_bounded_variable_impl(c[0], reg::Bound::Continuous, c[1], c[2], c[3], c[4]);
}

// `data` may be any mapping; a missing key raises KeyError through rt::check.
nb::object item(nb::handle data, const char *key) {
    nb::str k(key);
    return rt::check(PyObject_GetItem(data.ptr(), k.ptr()));
}

// Each label's inner dict is split into two parallel lists in insertion order. For example,
// var_map {"x": {(0, 1): 3}} becomes {"x": {"subscripts": [(0, 1)], "index": [3]}}. The subscripts
// stay tuples here, and continuous_bound is not written.
nb::object to_serializable(rt::Call &c) {
    nb::handle self = c[0];
    nb::dict var_map;
    calyxa_core::py::for_each_item(rt::getattr(self, CX_NAME("var_map")), [&](const nb::object &label,
                                                                               const nb::object &inner) {
        nb::list subscripts, index;
        calyxa_core::py::for_each_item(inner, [&](const nb::object &s, const nb::object &i) {
            subscripts.append(s);
            index.append(i);
        });
        nb::dict part;
        part["subscripts"] = subscripts;
        part["index"] = index;
        // PyDict_SetItem is used because the label is an arbitrary object, not a C string;
        // check_int raises if the call fails.
        rt::check_int(PyDict_SetItem(var_map.ptr(), label.ptr(), part.ptr()));
    });
    nb::dict integer_bound;
    calyxa_core::py::for_each_item(rt::getattr(self, CX_NAME("integer_bound")), [&](const nb::object &label,
                                                                                     const nb::object &inner) {
        nb::list subscripts, bounds;
        calyxa_core::py::for_each_item(inner, [&](const nb::object &s, const nb::object &b) {
            subscripts.append(s);
            nb::dict bound;
            // Each IntegerBound becomes a plain dict of its lower and upper attributes, in the
            // same position as its subscript.
            bound["lower"] = rt::getattr(b, CX_NAME("lower"));
            bound["upper"] = rt::getattr(b, CX_NAME("upper"));
            bounds.append(bound);
        });
        nb::dict part;
        part["subscripts"] = subscripts;
        part["bound"] = bounds;
        rt::check_int(PyDict_SetItem(integer_bound.ptr(), label.ptr(), part.ptr()));
    });
    nb::dict out;
    // The "class" tag is what from_serializable checks before it rebuilds anything.
    out["class"] = nb::str("Indrel");
    out["var_map"] = var_map;
    out["var_num"] = rt::getattr(self, CX_NAME("var_num"));
    out["integer_bound"] = integer_bound;
    return out;
}

/// label -> {tuple(subscript): value} from {"subscripts": [...], <values_key>: [...]} per label.
template <class F>
nb::object rebuild(nb::handle part, const char *values_key, F &&make_value) {
    // Each label becomes a new dict that pairs the i-th subscript with the i-th value. For
    // example, {"x": {"subscripts": [[0, 1]], "index": [3]}} gives {"x": {(0, 1): 3}}.
    nb::object out = rt::check(PyDict_New());
    calyxa_core::py::for_each_item(part, [&](const nb::object &label, const nb::object &subscripts_map) {
        nb::object subscripts = item(subscripts_map, "subscripts");
        nb::object values = item(subscripts_map, values_key);
        nb::object inner = rt::check(PyDict_New());
        calyxa_core::py::for_each_zip(subscripts, values, [&](const nb::object &s, const nb::object &v) {
            // A subscript that was a list (as JSON gives back) is turned into a tuple, because
            // lists cannot be dict keys and the registry's keys are tuples.
            nb::object key = rt::check(PySequence_Tuple(s.ptr()));
            nb::object value = make_value(v);
            rt::check_int(PyDict_SetItem(inner.ptr(), key.ptr(), value.ptr()));
        });
        rt::check_int(PyDict_SetItem(out.ptr(), label.ptr(), inner.ptr()));
    });
    return out;
}

// `cls` (c[0]) is not used: the result is built from the module's Indrel global.
nb::object from_serializable(rt::Call &c) {
    // `data` must be an exact dict; here None is not accepted.
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle data = c[1];
    nb::object tag = item(data, "class");
    nb::object expected = nb::str("Indrel");
    // Any tag not equal to "Indrel" raises ValueError, and a missing "class" key raises KeyError
    // from item.
    nb::object differs = rt::check(PyObject_RichCompare(tag.ptr(), expected.ptr(), Py_NE));
    if (rt::truthy(differs)) {
        nb::object spec = nb::str("");
        // Formatting with an empty spec is `format(tag, "")`, which puts the tag's text into the
        // message.
        nb::object text = rt::check(PyObject_Format(tag.ptr(), spec.ptr()));
        rt::raise(PyExc_ValueError, "Invalid class: %U", text.ptr());
    }
    // Index values are kept as the same objects.
    nb::object var_map = rebuild(item(data, "var_map"), "index", [](const nb::object &v) { return v; });
    // The IntegerBound class is looked up once, outside the per-entry loop.
    nb::object bound_cls = c.global(CX_NAME(names::kIntegerBound));
    nb::object integer_bound = rebuild(item(data, "integer_bound"), "bound", [&](const nb::object &b) {
        nb::object lower = item(b, "lower");
        nb::object upper = item(b, "upper");
        return rt::call(bound_cls, {lower, upper});
    });
    nb::object var_num = item(data, "var_num");
    // continuous_bound always starts empty, since the serialised form has no part for it.
    nb::object continuous_bound = rt::check(PyDict_New());
    // The positional order must match the record's field order: var_map, var_num, integer_bound,
    // continuous_bound.
    return rt::call(c.global(CX_NAME(names::kIndrel)), {var_map, var_num, integer_bound, continuous_bound});
}

} // namespace

NB_MODULE(indrel, m) {
    using MD = rt::MethodDef;
    // These imports are needed so the annotation strings, which use typ, resolve in the module's
    // namespace.
    m.attr("dataclasses") = rt::import("dataclasses");
    m.attr("typ") = rt::import("typing");
    nb::object bound = rt::make_record(
        m, names::kIntegerBound, {{"lower", "typ.Union[int, float]"}, {"upper", "typ.Union[int, float]"}},
        "Bounds of an integer decision variable.\n\n"
        "    Attributes:\n"
        "        lower (typ.Union[int, float]): lower bound of the integer decision variable.\n"
        "        upper (typ.Union[int, float]): upper bound of the integer decision variable.\n"
        "    ");
    // One annotation string is shared by integer_bound and continuous_bound.
    const char *bound_map = "dict[str, dict[tuple[int, ...], IntegerBound]]";
    nb::object indrel = rt::make_record(
        m, names::kIndrel,
        {{"var_map", "dict[str, dict[tuple[int, ...], int]]"},
         {"var_num", "int"},
         {"integer_bound", bound_map},
         {"continuous_bound", bound_map}},
        "This class is used to manage the mapping between the label and the index of the decision variable.",
        {
            {{"add_variable", {rt::req("self"), rt::req("label"), rt::req("subscripts")}, nullptr,
              {{"label", "str"}, {"subscripts", "tuple[int, ...]"}, {"return", "int"}}},
             add_variable},
            {{"add_int_variable",
              {rt::req("self"), rt::req("label"), rt::req("subscripts"), rt::req("lower"), rt::req("upper")},
              nullptr,
              {{"return", "int"}}},
             add_int_variable},
            {{"add_cont_variable",
              {rt::req("self"), rt::req("label"), rt::req("subscripts"), rt::req("lower"), rt::req("upper")},
              nullptr,
              {{"return", "int"}}},
             add_cont_variable},
            {{"to_serializable", {rt::req("self")}, nullptr, {{"return", "dict"}}}, to_serializable},
            {{"from_serializable", {rt::req("cls"), rt::req("data")}, nullptr,
              {{"data", "dict"}, {"return", "'Indrel'"}}},
             from_serializable, MD::Class},
        });
    // The registry is given the two classes and the module's globals.
    reg::set_indrel_module(indrel, bound, nb::borrow(PyModule_GetDict(m.ptr())));
}
