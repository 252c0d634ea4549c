// Forall expansion: every index combination of a constraint's or penalty's forall whose
// conditions hold, found depth first with the outermost element changing slowest.
//
// The walk binds each value it tries in `data.indices` before the element's condition (and the
// inner elements' ranges) are evaluated, because those read the element through the instance
// data, not through any argument. Bindings are never undone: callers bind every combination
// again before they use it.
#include <calyxa_compile/stage_helpers.hpp>
#include <calyxa_compile/terms.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/state.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
using calyxa_compile::empty_registry;

namespace {

nb::object sprawlet_worker(rt::Call &c);

/// `condition.substitute(var_map, instance_data=data)`.
nb::object substitute_condition(nb::handle condition, nb::handle var_map, nb::handle data) {
    static PyObject *kwnames = [] {
        PyObject *t = PyTuple_Pack(1, CX_NAME("instance_data"));
        if (!t) rt::throw_error();
        return t;
    }();
    PyObject *argv[3] = {condition.ptr(), var_map.ptr(), data.ptr()};
    return rt::check(PyObject_VectorcallMethod(CX_NAME("substitute"), argv, 2, kwnames));
}

void expand_level(const rt::Call &c, nb::handle forall, nb::handle data, Py_ssize_t depth,
                  nb::handle expanded_values, nb::object indices);

/// The worker as the module namespace holds it now: our own worker runs natively (its argument
/// tests cannot fail for the values passed here), a replacement is called like any function.
void descend(const rt::Call &c, nb::handle forall, nb::handle data, Py_ssize_t depth,
             nb::handle expanded_values, nb::handle indices) {
    nb::object worker = c.global(CX_NAME(names::kSprawletWorker));
    if (rt::function_has_impl(worker, sprawlet_worker)) {
        expand_level(c, forall, data, depth, expanded_values, nb::borrow(indices));
        return;
    }
    rt::call(worker, {forall, data, nb::int_(depth), expanded_values, indices});
}

/// One visit of level `depth`: try each value of its element, go deeper (or emit the
/// combination at the innermost level) for every value whose condition holds.
void expand_level(const rt::Call &c, nb::handle forall, nb::handle data, Py_ssize_t depth,
                  nb::handle expanded_values, nb::object indices) {
    rt::RecursionGuard guard(" while expanding a forall");
    nb::object empty_varmap = empty_registry(c);
    nb::object pair = rt::check(PySequence_GetItem(forall.ptr(), depth));
    std::vector<nb::object> parts = rt::unpack_exact(pair, 2);
    nb::handle element = parts[0], condition = parts[1];
    nb::object values = rt::call_method(element, CX_NAME("get_index_values"), {empty_varmap, data});
    Py_ssize_t length = PyList_GET_SIZE(forall.ptr());
    if (depth == 0) {
        // A fresh list for this expansion: the one passed in is neither used nor changed.
        indices = rt::check(PyList_New(length));
        for (Py_ssize_t k = 0; k < length; ++k)
            PyList_SET_ITEM(indices.ptr(), k, nb::int_(0).release().ptr());
    }
    bool inner_follows = depth < length - 1;
    nb::object it = rt::check(PyObject_GetIter(values.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object index = nb::steal(raw);
        rt::signal_point();
        nb::object bound = rt::getattr(data, CX_NAME("indices"));
        nb::object name = rt::getattr(element, CX_NAME("name"));
        rt::check_int(PyObject_SetItem(bound.ptr(), name.ptr(), index.ptr()));
        if (!rt::truthy(substitute_condition(condition, empty_varmap, data))) continue;
        rt::check_int(PySequence_SetItem(indices.ptr(), depth, index.ptr()));
        if (inner_follows) {
            descend(c, forall, data, depth + 1, expanded_values, indices);
        } else {
            nb::object copy = rt::check(PySequence_GetSlice(indices.ptr(), 0, PY_SSIZE_T_MAX));
            rt::check_int(PyList_Append(expanded_values.ptr(), copy.ptr()));
        }
    }
    if (PyErr_Occurred()) rt::throw_error();
}

nb::object sprawlet_worker(rt::Call &c) {
    c.arg_exact(0, &PyList_Type, false);
    c.arg_exact(2, &PyLong_Type, false);
    c.arg_exact(3, &PyList_Type, false);
    c.arg_exact(4, &PyList_Type, false);
    Py_ssize_t depth = PyLong_AsSsize_t(c[2].ptr());
    if (depth == -1 && PyErr_Occurred()) {
        // A depth beyond any index fails where indexing the forall with it fails, after the
        // level's registry was made.
        PyErr_Clear();
        empty_registry(c);
        rt::check(PyObject_GetItem(c[0].ptr(), c[2].ptr()));
        rt::raise(PyExc_IndexError, "list index out of range");
    }
    expand_level(c, c[0], c[1], depth, c[3], nb::borrow(c[4]));
    return nb::none();
}

nb::object sprawlet(rt::Call &c) {
    c.arg_exact(0, &PyList_Type, false);
    nb::handle forall = c[0], data = c[1];
    // A forall the evaluator owns is walked natively, to the same combinations and effects.
    if (auto session = calyxa_compile::TermSession::open(forall, nb::handle(), nb::handle(), nb::handle(), data)) {
        if (session->expand()) {
            size_t width = session->width();
            nb::list out;
            for (size_t k = 0, n = session->count(); k < n; ++k) {
                nb::object combination = rt::check(PyList_New((Py_ssize_t)width));
                for (size_t i = 0; i < width; ++i)
                    PyList_SET_ITEM(combination.ptr(), i, rt::check(PyLong_FromLongLong(session->value(k, i))).release().ptr());
                out.append(combination);
            }
            return out;
        }
    }
    try {
        nb::list expanded_values;
        if (PyList_GET_SIZE(forall.ptr()) == 0) {
            expanded_values.append(nb::list());
            return expanded_values;
        }
        nb::list indices;
        descend(c, forall, data, 0, expanded_values, indices);
        return expanded_values;
    } catch (nb::python_error &e) {
        nb::object substitute_error = c.global(CX_NAME(names::kSubstituteError));
        if (!e.matches(substitute_error)) throw;
        nb::object text = rt::check(PyObject_Format(rt::error_value(e).ptr(), nullptr));
        nb::object message = rt::check(PyUnicode_FromFormat("in forall: %U", text.ptr()));
        rt::raise_from(rt::call(substitute_error, {message}), e);
    }
}

} // namespace

NB_MODULE(sprawlet, m) {
    nb::object core = rt::import("calyxa_transpiler.core");
    m.attr(names::kInstanceData) = rt::getattr(core, CX_NAME(names::kInstanceData));
    m.attr(names::kIndrel) = rt::getattr(core, CX_NAME(names::kIndrel));
    m.attr(names::kSubstituteError) =
        rt::getattr(rt::import(names::kExceptionsModule), CX_NAME(names::kSubstituteError));
    m.attr(names::kNodesBinding) = rt::import(names::kNodesPackage);
    m.attr("copy") = rt::import("copy");

    const char *forall_ann = "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]";
    rt::def(m,
            {names::kSprawletFunction,
             {rt::req("forall"), rt::req("data")},
             "Expand a forall into every index combination whose conditions hold.\n\n"
             "Returns one list of element values per combination, outermost element first; an\n"
             "empty forall gives one empty combination.",
             {{"forall", forall_ann}, {"data", "InstanceData"}, {"return", "list[list[int]]"}}},
            sprawlet);
    rt::def(m,
            {names::kSprawletWorker,
             {rt::req("forall"), rt::req("data"), rt::opt("depth", nb::int_(0)),
              rt::opt("expanded_values", nb::list()), rt::opt("indices", nb::list())},
             nullptr,
             {{"forall", forall_ann},
              {"data", "InstanceData"},
              {"depth", "int"},
              {"expanded_values", "list[list[int]]"},
              {"indices", "list[int]"}}},
            sprawlet_worker);
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
