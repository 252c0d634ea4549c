// Rough run-time checks of values against typing annotations.
//
// The check looks at the outer class and, of a container, only at the first element of a sequence
// or the first key and value of a mapping: it is meant to catch the usual mistakes of callers
// (a list where a dict belongs, strings where numbers belong) at the cost of one item per level,
// not to prove a value well typed.
//
// Every function reaches its siblings, `typ`, `Mapping` and `Sequence` through the module
// namespace at call time, so the recursion runs through the public function objects (argument
// counts apply, and patching a module attribute changes behaviour).
#include <calyxa_rt/rt.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

// `X | Y` has its own origin class; it is held here rather than bound in the namespace because the
// module's names are only the ones its callers may rely on.
PyObject *union_type = nullptr;

// Recursion through the module-level names happens without Python frames, so it is guarded the
// way the interpreter guards calls of Python objects.
constexpr const char *kRecursing = " while calling a Python object";

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) rt::throw_error();
    return r != 0;
}

// A sequence other than a string: strings are sequences of strings, so looking into them only
// ever finds more strings.
bool is_container_sequence(rt::Call &c, nb::handle obj) {
    return is_instance(obj, c.global(CX_NAME("Sequence"))) && !PyUnicode_Check(obj.ptr());
}

bool is_mapping(rt::Call &c, nb::handle obj) {
    return is_instance(obj, c.global(CX_NAME("Mapping")));
}

size_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) rt::throw_error();
    return (size_t)n;
}

// next(iter(x)): a mapping whose length and views disagree ends the same way.
nb::object first_of(nb::handle iterable) {
    nb::object it = rt::check(PyObject_GetIter(iterable.ptr()));
    PyObject *item = PyIter_Next(it.ptr());
    if (!item) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        rt::throw_error();
    }
    return nb::steal(item);
}

nb::object first_item(nb::handle obj) { return rt::check(PySequence_GetItem(obj.ptr(), 0)); }
nb::object first_key(nb::handle obj) { return first_of(rt::call_method(obj, CX_NAME("keys"), {})); }
nb::object first_value(nb::handle obj) {
    return first_of(rt::call_method(obj, CX_NAME("values"), {}));
}

nb::object typ_call(rt::Call &c, PyObject *fn, nb::handle arg) {
    return rt::call(rt::getattr(c.global(CX_NAME("typ")), fn), {arg});
}

nb::object bool_object(bool b) { return nb::borrow(b ? Py_True : Py_False); }

// What the first element of a sequence annotated with `args` is checked against. The argument
// tuple itself serves plain classes (the instance test takes a tuple of classes, so tuple[int, str]
// accepts an int or a str). A single argument that is not a plain class (a parameterised generic,
// a union, typing.Any), which the instance test would refuse, is checked by itself instead, and
// so is the element type of tuple[T, ...].
nb::object item_type(rt::Call &c, nb::handle args) {
    if (!PyTuple_Check(args.ptr())) return nb::borrow(args);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    nb::handle single;
    if (n == 1) single = PyTuple_GET_ITEM(args.ptr(), 0);
    else if (n == 2 && PyTuple_GET_ITEM(args.ptr(), 1) == Py_Ellipsis)
        single = PyTuple_GET_ITEM(args.ptr(), 0);
    else return nb::borrow(args);
    bool plain_class = PyType_Check(single.ptr()) &&
                       !single.is(rt::getattr(c.global(CX_NAME("typ")), CX_NAME("Any")));
    if (!plain_class) return nb::borrow(single);
    if (n == 1) return nb::borrow(args);
    return nb::make_tuple(single);
}

nb::object is_roughly_correct_type(rt::Call &c) {
    rt::RecursionGuard guard(kRecursing);
    nb::handle obj = c[0], type_ = c[1];

    nb::object origin = typ_call(c, CX_NAME("get_origin"), type_);
    if (origin.is(rt::getattr(c.global(CX_NAME("typ")), CX_NAME("Union"))) ||
        origin.is(union_type)) {
        nb::object args = typ_call(c, CX_NAME("get_args"), type_);
        nb::object it = rt::check(PyObject_GetIter(args.ptr()));
        while (PyObject *t = PyIter_Next(it.ptr())) {
            nb::object arg = nb::steal(t);
            nb::object check = rt::call(c.global(CX_NAME("is_roughly_correct_type")), {obj, arg});
            if (rt::truthy(check)) return bool_object(true);
        }
        if (PyErr_Occurred()) rt::throw_error();
        return bool_object(false);
    }
    if (origin.is_none()) {
        // The instance test refuses typing.Any; every value fits it.
        if (type_.is(rt::getattr(c.global(CX_NAME("typ")), CX_NAME("Any")))) return bool_object(true);
        origin = nb::borrow(type_);
    }
    if (!is_instance(obj, origin)) return bool_object(false);

    if (is_mapping(c, obj)) {
        if (length(obj) == 0) return bool_object(true);
        nb::object value = first_value(obj);
        nb::object args = typ_call(c, CX_NAME("get_args"), type_);
        // A bare mapping class says nothing about keys and values.
        if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0) return bool_object(true);
        std::vector<nb::object> kv = rt::unpack_exact(args, 2);
        nb::object value_check =
            rt::call(c.global(CX_NAME("is_roughly_correct_type")), {value, kv[1]});
        nb::object key = first_key(obj);
        nb::object key_check = rt::call(c.global(CX_NAME("is_roughly_correct_type")), {key, kv[0]});
        return rt::truthy(value_check) ? key_check : value_check;
    }
    if (is_container_sequence(c, obj)) {
        if (!rt::truthy(obj)) return bool_object(true);
        nb::object args = typ_call(c, CX_NAME("get_args"), type_);
        // A bare sequence class says nothing about its items.
        if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0) return bool_object(true);
        nb::object item = item_type(c, args);
        return rt::call(c.global(CX_NAME("is_roughly_correct_type")), {first_item(obj), item});
    }
    return bool_object(true);
}

nb::object type_name_of_class(nb::handle obj) {
    return rt::getattr((PyObject *)Py_TYPE(obj.ptr()), CX_NAME("__name__"));
}

nb::object type_name(rt::Call &c) {
    rt::RecursionGuard guard(kRecursing);
    nb::handle obj = c[0];
    if (is_container_sequence(c, obj)) {
        nb::object name = type_name_of_class(obj);
        if (length(obj) == 0) return rt::check(PyUnicode_FromFormat("%S[Any]", name.ptr()));
        nb::object inner = rt::call(c.global(CX_NAME("_type_name")), {first_item(obj)});
        return rt::check(PyUnicode_FromFormat("%S[%S]", name.ptr(), inner.ptr()));
    }
    if (is_mapping(c, obj)) {
        nb::object name = type_name_of_class(obj);
        if (length(obj) == 0) return rt::check(PyUnicode_FromFormat("%S[Any, Any]", name.ptr()));
        nb::object key = rt::call(c.global(CX_NAME("_type_name")), {first_key(obj)});
        nb::object value = rt::call(c.global(CX_NAME("_type_name")), {first_value(obj)});
        return rt::check(PyUnicode_FromFormat("%S[%S, %S]", name.ptr(), key.ptr(), value.ptr()));
    }
    nb::object name = type_name_of_class(obj);
    rt::expect_exact(name, &PyUnicode_Type);
    return name;
}

nb::object raise_type_error(rt::Call &c) {
    c.arg_exact(0, &PyUnicode_Type, false);
    nb::handle var_name = c[0], obj = c[1], type_ = c[2];
    if (rt::truthy(rt::call(c.global(CX_NAME("is_roughly_correct_type")), {obj, type_})))
        return nb::none();
    nb::object name = rt::call(c.global(CX_NAME("_type_name")), {obj});
    nb::object expected = rt::check(PyObject_Str(type_.ptr()));
    rt::raise(PyExc_TypeError, "Type of `%U` is %S, but %U is expected.", var_name.ptr(), name.ptr(),
              expected.ptr());
}

} // namespace

NB_MODULE(sorvet, m) {
    m.doc() = "Rough run-time checks of values against typing annotations.";
    union_type = rt::getattr(rt::import("types"), CX_NAME("UnionType")).release().ptr();

    m.attr("typ") = rt::import("typing");
    nb::object abc = rt::import("collections.abc");
    m.attr("Mapping") = rt::getattr(abc, CX_NAME("Mapping"));
    m.attr("Sequence") = rt::getattr(abc, CX_NAME("Sequence"));

    rt::def(m,
            {"raise_type_error",
             {rt::req("var_name"), rt::req("obj"), rt::req("type_")},
             "Raise TypeError naming `var_name`, the type of `obj` and `type_` unless `obj` roughly "
             "fits the annotation `type_`.",
             {{"var_name", "str"}, {"obj", "typ.Any"}, {"type_", "typ.Any"}, {"return", "None"}}},
            raise_type_error);
    rt::def(m,
            {"is_roughly_correct_type",
             {rt::req("obj"), rt::req("type_")},
             "Whether `obj` fits the annotation `type_`, looking only at the first item of each "
             "container.",
             {{"obj", "typ.Any"}, {"type_", "typ.Any"}, {"return", "bool"}}},
            is_roughly_correct_type);
    rt::def(m,
            {"_type_name",
             {rt::req("obj")},
             "Descriptive type of `obj`, such as list[int] or dict[str, list[float]].",
             {{"obj", "typ.Any"}, {"return", "str"}}},
            type_name);
}
