// Conversion of calyxa model trees into substitutable nodes.
//
// Two entries (`tessaly` for expressions, `convert_to_subs_condition` for conditions) each sit in
// front of a functools.singledispatch dispatcher whose table maps a calyxa node class to one
// converter. Every converter converts its children through the entries again, so each level of a
// tree passes an entry, and an entry that sees a SubstituteError go by prefixes the text of its
// own node: the message of a failure deep in a tree reads as the path that led to it.
//
// The element map (element name -> Element node) is threaded through every call: each converter
// returns the map object it was given, and callers continue with the map they get back.
#include <calyxa_rt/rt.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

// ------------------------------------------------------------------------------------------------
// Small helpers

nb::object cx_cls(const rt::Call &c, PyObject *name) { return rt::getattr(c.global(CX_NAME("cx")), name); }
// Resolves `name` on the module global `subs_expr` at call time, so each converter builds its
// output nodes from whatever module that global holds when the call runs.
nb::object node_attr(const rt::Call &c, PyObject *name) {
    return rt::getattr(c.global(CX_NAME("subs_expr")), name);
}

// PyObject_IsInstance returns -1 with a Python error set, and that error is rethrown so it reaches
// the caller. `cls` may also be a tuple of classes, which is how is_scalar tests six classes in
// one call.
bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) rt::throw_error();
    return r != 0;
}

// The error class is read from the module globals on each call. Because it is a SubstituteError,
// every entry the error passes on its way out prefixes its own node's text. [[noreturn]] lets a
// function returning an object end with this call.
[[noreturn]] void raise_substitute_error(const rt::Call &c, nb::object message) {
    rt::raise_object(rt::call(c.global(CX_NAME("SubstituteError")), {message}));
}

// A converter whose kind tests all fail (a class registered by hand for a converter that does not
// know it) has no kind to build with; report it as the unset local it is.
[[noreturn]] void raise_no_kind() {
    rt::raise_unbound_local("kind");
}

/// Convert `child` through the entry `entry` (looked up now) with the map held in `el_map`, and
/// continue with the map the entry returns, which must be a dict (or None) like the one held.
nb::object convert_via(const rt::Call &c, PyObject *entry, nb::handle child, nb::object &el_map) {
    // The entry is looked up by name in the module globals now, so the public entry, not the
    // dispatcher behind it, converts the child. That is what makes each tree level add its prefix
    // to an error. The result must unpack to exactly two items.
    nb::object result = rt::call(c.global(entry), {child, el_map});
    std::vector<nb::object> pair = rt::unpack_exact(result, 2);
    rt::expect_exact(pair[1], &PyDict_Type);
    // Replacing the caller's reference is how the map is threaded. The next sibling or step
    // converts with the map this child returned, so an element defined inside one child is visible
    // to the children converted after it.
    el_map = std::move(pair[1]);
    return std::move(pair[0]);
}

// Expression children go through the `tessaly` entry.
nb::object convert_expr(const rt::Call &c, nb::handle child, nb::object &el_map) {
    return convert_via(c, CX_NAME("tessaly"), child, el_map);
}

// Condition children go through the `convert_to_subs_condition` entry, whose dispatcher also
// accepts None.
nb::object convert_cond(const rt::Call &c, nb::handle child, nb::object &el_map) {
    return convert_via(c, CX_NAME("convert_to_subs_condition"), child, el_map);
}

/// Convert every item of the iterable `items` through the expression or condition entry, in order.
nb::object convert_all(const rt::Call &c, nb::handle items, nb::object &el_map, bool conditions) {
    // The output list keeps the input order. The items are converted one after another with the
    // shared `el_map`, so each item sees the map as the items before it left it.
    nb::list out;
    nb::object it = rt::check(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns null both at the end of the iteration and on an error. steal takes over
    // the new reference it hands back.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        out.append(conditions ? convert_cond(c, item, el_map) : convert_expr(c, item, el_map));
    }
    // This tells an iterator that raised apart from one that simply ran out.
    if (PyErr_Occurred()) rt::throw_error();
    return out;
}

// Every converter returns this (node, el_map) pair; the entries check that it is exactly a tuple.
nb::object result(nb::handle node, nb::handle el_map) { return nb::make_tuple(node, el_map); }

// A new Python int 0, owned by the returned object.
nb::object int_zero() { return nb::steal(PyLong_FromLong(0)); }

// ------------------------------------------------------------------------------------------------
// Entries and dispatcher fallbacks

nb::object entry(rt::Call &c, PyObject *dispatcher) {
    // Each entry and each converter insists that the map is exactly a dict before doing any work.
    c.arg_exact(1, &PyDict_Type, false);
    // Each level of a tree passes through an entry again, so this guard is entered once per level
    // of nesting in the model.
    rt::RecursionGuard guard(" while converting a model");
    nb::object res;
    try {
        // The dispatcher is looked up by name and picks a converter from the class of the first
        // argument. An unregistered class reaches the fallback.
        res = rt::call(c.global(dispatcher), {c[0], c[1]});
    } catch (nb::python_error &e) {
        nb::object error_type = c.global(CX_NAME("SubstituteError"));
        // Only SubstituteError is rewritten; any other error passes through with its message
        // unchanged.
        if (!e.matches(error_type)) throw;
        nb::object caught = rt::error_value(e);
        // %S takes str() of both parts. Example: an unsupported node under a sum fails first in
        // the inner entry as "<node> -> Cannot convert …". The outer entry then prefixes the sum,
        // giving "<sum> -> <node> -> Cannot convert …", with the outermost node first.
        nb::object message = rt::check(PyUnicode_FromFormat("%S -> %S", c[0].ptr(), caught.ptr()));
        // The new error carries the longer message and is raised from inside the handler for the
        // caught one.
        rt::raise_in_except(rt::call(error_type, {message}), e);
    }
    rt::expect_exact(res, &PyTuple_Type);
    return res;
}

// The public expression entry in front of the `_tessaly` dispatcher.
nb::object tessaly_entry(rt::Call &c) { return entry(c, CX_NAME("_tessaly")); }
// The public condition entry in front of the `_convert_to_subs_condition` dispatcher.
nb::object condition_entry(rt::Call &c) { return entry(c, CX_NAME("_convert_to_subs_condition")); }

// Installed as the default function of each dispatcher, so it runs for any class that has no
// registered converter. Example: an int 5 gives "Cannot convert <class 'int'> to substitutable
// expression.", which the entry turns into "5 -> Cannot convert …".
nb::object fallback(rt::Call &c, const char *what) {
    c.arg_exact(1, &PyDict_Type, false);
    raise_substitute_error(c, rt::check(PyUnicode_FromFormat("Cannot convert %S to substitutable %s.",
                                                             (PyObject *)Py_TYPE(c[0].ptr()), what)));
}

nb::object tessaly_fallback(rt::Call &c) { return fallback(c, "expression"); }
nb::object condition_fallback(rt::Call &c) { return fallback(c, "condition"); }

// ------------------------------------------------------------------------------------------------
// is_scalar and elements

nb::object is_scalar(rt::Call &c) {
    // Any node that is not one of the six classes below counts as a scalar. For example, a number
    // literal or an AddOp returns True without its ndim being read.
    nb::handle expr = c[0];
    // Continuous variables are arrays like the other decision variables: an element over one must
    // not be taken for a count of values.
    nb::object variable_types =
        nb::make_tuple(cx_cls(c, CX_NAME("Element")), cx_cls(c, CX_NAME("BinaryVar")),
                       cx_cls(c, CX_NAME("IntegerVar")), cx_cls(c, CX_NAME("ContinuousVar")),
                       cx_cls(c, CX_NAME("Subscript")), cx_cls(c, CX_NAME("Placeholder")));
    if (is_instance(expr, variable_types)) {
        // For the listed classes, only an ndim equal to 0 is a scalar. The Python comparison
        // result is returned as it stands.
        nb::object ndim = rt::getattr(expr, CX_NAME("ndim"));
        return rt::check(PyObject_RichCompare(ndim.ptr(), int_zero().ptr(), Py_EQ));
    }
    return nb::bool_(true);
}

nb::object new_element(const rt::Call &c, nb::handle name, nb::handle start, nb::handle end) {
    // Element(name, start=…, end=…), built from the substitutable-node module.
    return rt::call_kw(node_attr(c, CX_NAME("Element")), {name}, {{CX_NAME("start"), start}, {CX_NAME("end"), end}});
}

// Number(value), built from the substitutable-node module.
nb::object new_number(const rt::Call &c, nb::handle value) { return rt::call(node_attr(c, CX_NAME("Number")), {value}); }

/// May the map's `entry` serve as the index element of an element over `array`? Only an element
/// made by the array form over an array of the same text: it runs over the same positions. An
/// entry left by a range, a count or another array would make a sum run over the wrong values.
bool reusable_array_index(const rt::Call &c, nb::handle entry, nb::handle array) {
    // A map entry of any class other than Element never qualifies.
    if (!is_instance(entry, node_attr(c, CX_NAME("Element")))) return false;
    nb::object start = rt::getattr(entry, CX_NAME("start"));
    nb::object end = rt::getattr(entry, CX_NAME("end"));
    // The array form always builds start as Number and end as ArrayLength; an entry with any other
    // pair fails here.
    if (!is_instance(start, node_attr(c, CX_NAME("Number"))) || !is_instance(end, node_attr(c, CX_NAME("ArrayLength"))))
        return false;
    // The array form starts at Number(0): compare with a fresh one by text, the only view of a
    // Number's value the node classes promise.
    nb::object start_text = rt::check(PyObject_Str(start.ptr()));
    nb::object zero_text = rt::check(PyObject_Str(new_number(c, int_zero()).ptr()));
    // PyUnicode_Compare returns -1 both for "less than" and for an error, so the error indicator
    // decides which one happened.
    if (PyUnicode_Compare(start_text.ptr(), zero_text.ptr()) != 0) {
        if (PyErr_Occurred()) rt::throw_error();
        return false;
    }
    nb::object axis = rt::getattr(end, CX_NAME("axis"));
    // An axis too large for a C long is simply not 0: compare as Python ints.
    if (!PyLong_CheckExact(axis.ptr()) || PyObject_RichCompareBool(axis.ptr(), int_zero().ptr(), Py_EQ) != 1)
        return false;
    // The arrays are matched by their str() text, so two array nodes that print alike count as the
    // same array.
    nb::object entry_array = rt::getattr(end, CX_NAME("array"));
    nb::object a = rt::check(PyObject_Str(entry_array.ptr()));
    nb::object b = rt::check(PyObject_Str(array.ptr()));
    int cmp = PyUnicode_Compare(a.ptr(), b.ptr());
    if (PyErr_Occurred()) rt::throw_error();
    return cmp == 0;
}

// Tries three forms in order: a Range, then a scalar count through `is_scalar`, then an array.
// Each form records the element in the map under its name.
nb::object convert_element(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    // This is a borrowed reference to the caller's dict. Insertions below change that same dict,
    // and it is the one handed back.
    nb::object el_map = nb::borrow(c[1]);
    nb::object name = rt::getattr(expr, CX_NAME("name"));
    nb::object belong_to = rt::getattr(expr, CX_NAME("belong_to"));

    // For a Range, start is converted before end, both through the entry. The new Element then
    // replaces any earlier entry of the same name.
    if (is_instance(belong_to, cx_cls(c, CX_NAME("Range")))) {
        nb::object start = convert_expr(c, rt::getattr(belong_to, CX_NAME("start")), el_map);
        nb::object end = convert_expr(c, rt::getattr(belong_to, CX_NAME("end")), el_map);
        nb::object element = new_element(c, name, start, end);
        rt::check_int(PyObject_SetItem(el_map.ptr(), name.ptr(), element.ptr()));
        return result(element, el_map);
    }
    // `is_scalar` is called through the module globals. Example: a count N with ndim 0 gives
    // Element(name, start=Number(0), end=<converted N>).
    if (rt::truthy(rt::call(c.global(CX_NAME("is_scalar")), {belong_to}))) {
        nb::object start = new_number(c, int_zero());
        nb::object end = convert_expr(c, belong_to, el_map);
        nb::object element = new_element(c, name, start, end);
        rt::check_int(PyObject_SetItem(el_map.ptr(), name.ptr(), element.ptr()));
        return result(element, el_map);
    }

    // Over an array: the element runs along the array's first axis and stands for the entry there.
    nb::object array = convert_expr(c, belong_to, el_map);
    // Only Placeholder and Subscript results are accepted as the array here; a converted decision
    // variable is rejected.
    if (!is_instance(array, node_attr(c, CX_NAME("Placeholder"))) &&
        !is_instance(array, node_attr(c, CX_NAME("Subscript"))))
        raise_substitute_error(
            c, nb::str("Error in Algebric expression conversion. Please check expression or ask to Quenlo team."));
    nb::object index;
    // The lookup returns a borrowed reference, and null with no error set means the name is
    // absent.
    PyObject *held = PyDict_Check(el_map.ptr()) ? PyDict_GetItemWithError(el_map.ptr(), name.ptr()) : nullptr;
    if (!held && PyErr_Occurred()) rt::throw_error();
    if (held) {
        nb::object entry = nb::borrow(held);
        // An entry left under this name by another form or another array is not reused; it is
        // replaced below.
        if (reusable_array_index(c, entry, array)) index = entry;
    }
    // A fresh index Element(name, Number(0), ArrayLength(array, axis=0)) is stored over any
    // unsuitable entry. A later element of the same name over the same array then finds it and
    // reuses it.
    if (!index.is_valid()) {
        nb::object length = rt::call_kw(node_attr(c, CX_NAME("ArrayLength")), {array}, {{CX_NAME("axis"), int_zero()}});
        index = new_element(c, name, new_number(c, int_zero()), length);
        rt::check_int(PyObject_SetItem(el_map.ptr(), name.ptr(), index.ptr()));
    }
    // The converted node is the array subscripted by the index element, built by the array node's
    // own item access. Example: an element e over array A converts to A[e], and the map holds e's
    // Element under its name.
    nb::object item = rt::check(PyObject_GetItem(array.ptr(), index.ptr()));
    return result(item, el_map);
}

// ------------------------------------------------------------------------------------------------
// Numbers, operators and reductions

nb::object convert_number(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    // Only the `value` attribute is read, and the map passes back unchanged.
    nb::object node = new_number(c, rt::getattr(c[0], CX_NAME("value")));
    return result(node, c[1]);
}

// One candidate for choose_kind: a class name in `cx` and the name of the enum member to use when
// the node is an instance of that class.
struct KindRow {
    PyObject *cx_class;
    PyObject *member;
};

/// The kind of the first class in `rows` that `expr` is an instance of, from enumeration `kinds`.
nb::object choose_kind(const rt::Call &c, nb::handle expr, PyObject *kinds, std::initializer_list<KindRow> rows) {
    // Rows are tried in the order given and the first match wins. The classes are looked up in
    // `cx` on each call.
    for (const KindRow &row : rows)
        if (is_instance(expr, cx_cls(c, row.cx_class))) return rt::getattr(node_attr(c, kinds), row.member);
    raise_no_kind();
}

nb::object convert_multiple(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    nb::object el_map = nb::borrow(c[1]);
    // The operands are converted before the kind is chosen, so an error in a term surfaces before
    // a missing kind does.
    nb::object operands = convert_all(c, rt::getattr(expr, CX_NAME("terms")), el_map, false);
    nb::object kind = choose_kind(c, expr, CX_NAME("MultipleOpeKind"),
                                  {{CX_NAME("AddOp"), CX_NAME("ADD")},
                                   {CX_NAME("MulOp"), CX_NAME("MUL")},
                                   {CX_NAME("MaxOp"), CX_NAME("MAX")},
                                   {CX_NAME("MinOp"), CX_NAME("MIN")}});
    // MultipleOperator(operands, kind=…), with the operands as a list in source order.
    nb::object node = rt::call_kw(node_attr(c, CX_NAME("MultipleOperator")), {operands}, {{CX_NAME("kind"), kind}});
    return result(node, el_map);
}

nb::object convert_function(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    nb::object el_map = nb::borrow(c[1]);
    // Single-operand functions map onto Monark(operand, kind), with both passed by position.
    nb::object operand = convert_expr(c, rt::getattr(expr, CX_NAME("operand")), el_map);
    nb::object kind = choose_kind(c, expr, CX_NAME("UnaryOpeKind"),
                                  {{CX_NAME("LnOp"), CX_NAME("LN")},
                                   {CX_NAME("Log2Op"), CX_NAME("LOG2")},
                                   {CX_NAME("Log10Op"), CX_NAME("LOG10")},
                                   {CX_NAME("CeilOp"), CX_NAME("CEIL")},
                                   {CX_NAME("FloorOp"), CX_NAME("FLOOR")},
                                   {CX_NAME("AbsOp"), CX_NAME("ABS")}});
    nb::object node = rt::call(node_attr(c, CX_NAME("Monark")), {operand, kind});
    return result(node, el_map);
}

nb::object convert_binary(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    nb::object el_map = nb::borrow(c[1]);
    nb::object left, right, kind;
    // ModOp reads `left` and `right`, while PowOp reads `base` and `exponent`. In each case the
    // first operand is converted first, so it updates the map before the second.
    if (is_instance(expr, cx_cls(c, CX_NAME("ModOp")))) {
        left = convert_expr(c, rt::getattr(expr, CX_NAME("left")), el_map);
        right = convert_expr(c, rt::getattr(expr, CX_NAME("right")), el_map);
        kind = rt::getattr(node_attr(c, CX_NAME("BinaryOpeKind")), CX_NAME("MOD"));
    } else if (is_instance(expr, cx_cls(c, CX_NAME("PowOp")))) {
        left = convert_expr(c, rt::getattr(expr, CX_NAME("base")), el_map);
        right = convert_expr(c, rt::getattr(expr, CX_NAME("exponent")), el_map);
        kind = rt::getattr(node_attr(c, CX_NAME("BinaryOpeKind")), CX_NAME("POW"));
    } else {
        // Reached only when the node is neither a ModOp nor a PowOp.
        raise_no_kind();
    }
    // Dyrex(left, right, kind=…).
    nb::object node = rt::call_kw(node_attr(c, CX_NAME("Dyrex")), {left, right}, {{CX_NAME("kind"), kind}});
    return result(node, el_map);
}

nb::object convert_reduction(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    nb::object el_map = nb::borrow(c[1]);
    // The converted index is an Element, or a Subscript for an element over an array; either way
    // the element itself is now in the map under its name, and that is what the reduction binds.
    convert_expr(c, rt::getattr(expr, CX_NAME("index")), el_map);
    nb::object name = rt::getattr(rt::getattr(expr, CX_NAME("index")), CX_NAME("name"));
    // If converting the index put nothing under that name, this raises KeyError. That is not a
    // SubstituteError, so the entries pass it through without a prefix.
    nb::object index = rt::check(PyObject_GetItem(el_map.ptr(), name.ptr()));
    // Only an Element from the map can bind a reduction. The message names the class, taken from
    // its __name__.
    if (!is_instance(index, node_attr(c, CX_NAME("Element")))) {
        nb::object cls_name = rt::getattr(nb::handle((PyObject *)Py_TYPE(index.ptr())), CX_NAME("__name__"));
        raise_substitute_error(
            c, rt::check(PyUnicode_FromFormat("Error: %S is not supported as index. Please ask to Quenlo team.",
                                              cls_name.ptr())));
    }
    nb::object operand = convert_expr(c, rt::getattr(expr, CX_NAME("operand")), el_map);
    // A reduction without a condition holds None here, which the condition dispatcher turns into
    // TrueCondition.
    nb::object condition = convert_cond(c, rt::getattr(expr, CX_NAME("condition")), el_map);
    nb::object kind = choose_kind(c, expr, CX_NAME("ReductionOpeKind"),
                                  {{CX_NAME("SumOp"), CX_NAME("SUM")}, {CX_NAME("ProdOp"), CX_NAME("PROD")}});
    // Foldex is built from keywords only.
    nb::object node = rt::call_kw(node_attr(c, CX_NAME("Foldex")), {},
                                  {{CX_NAME("index"), index},
                                   {CX_NAME("condition"), condition},
                                   {CX_NAME("operand"), operand},
                                   {CX_NAME("kind"), kind}});
    return result(node, el_map);
}

// ------------------------------------------------------------------------------------------------
// Variables and arrays

bool is_array_node(const rt::Call &c, nb::handle node) {
    // These are the node classes that the subscript and array-length converters accept as
    // something that can be indexed or measured.
    return is_instance(node, node_attr(c, CX_NAME("Placeholder"))) ||
           is_instance(node, node_attr(c, CX_NAME("DecisionVariable"))) ||
           is_instance(node, node_attr(c, CX_NAME("Subscript")));
}

nb::object convert_subscript(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    nb::object el_map = nb::borrow(c[1]);
    // The subscripts are converted before the variable, so elements they define are already in the
    // map when the variable converts.
    nb::object subscripts = convert_all(c, rt::getattr(expr, CX_NAME("subscripts")), el_map, false);
    nb::object variable = convert_expr(c, rt::getattr(expr, CX_NAME("variable")), el_map);
    // For example, subscripting a converted number or an operator is rejected here with its class
    // name.
    if (!is_array_node(c, variable)) {
        nb::object cls_name = rt::getattr(nb::handle((PyObject *)Py_TYPE(variable.ptr())), CX_NAME("__name__"));
        raise_substitute_error(
            c, rt::check(PyUnicode_FromFormat(
                   "Error: `%S` is not supported as variable of `Subscript`. Please ask to Quenlo team.",
                   cls_name.ptr())));
    }
    nb::object subscript_cls = node_attr(c, CX_NAME("Subscript"));
    nb::object node;
    if (is_instance(variable, subscript_cls)) {
        // x[i][j] and an element over the rows of an array subscripted again: one node, the
        // inner subscripts first.
        nb::object inner_variable = rt::getattr(variable, CX_NAME("variable"));
        nb::object inner_subscripts = rt::getattr(variable, CX_NAME("subscripts"));
        // The inner and outer subscript sequences are joined with `+`. Example: Subscript(A, [i])
        // subscripted by [j] becomes Subscript(A, [i, j]) rather than a nested Subscript.
        nb::object joined = rt::check(PyNumber_Add(inner_subscripts.ptr(), subscripts.ptr()));
        node = rt::call(subscript_cls, {inner_variable, joined});
    } else {
        node = rt::call(subscript_cls, {variable, subscripts});
    }
    return result(node, el_map);
}

nb::object convert_placeholder(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    // The name must be exactly a str and ndim exactly an int; Placeholder receives both by
    // position, and the map passes back unchanged.
    nb::object name = rt::getattr(c[0], CX_NAME("name"));
    rt::expect_exact(name, &PyUnicode_Type);
    nb::object ndim = rt::getattr(c[0], CX_NAME("ndim"));
    rt::expect_exact(ndim, &PyLong_Type);
    nb::object node = rt::call(node_attr(c, CX_NAME("Placeholder")), {name, ndim});
    return result(node, c[1]);
}

nb::object convert_array_length(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    nb::object el_map = nb::borrow(c[1]);
    // The array is converted first and must be an array node. The error text shows the node's type
    // object, as in "<class '…'>".
    nb::object array = convert_expr(c, rt::getattr(expr, CX_NAME("array")), el_map);
    if (!is_array_node(c, array))
        raise_substitute_error(
            c, rt::check(PyUnicode_FromFormat("Error: %S is not supported as array. Please ask to Quenlo team.",
                                              (PyObject *)Py_TYPE(array.ptr()))));
    nb::object axis = rt::getattr(expr, CX_NAME("axis"));
    // The axis must be exactly an int and is passed on without conversion.
    rt::expect_exact(axis, &PyLong_Type);
    nb::object node = rt::call_kw(node_attr(c, CX_NAME("ArrayLength")), {array}, {{CX_NAME("axis"), axis}});
    return result(node, el_map);
}

nb::object convert_decision_variable(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0];
    nb::object el_map = nb::borrow(c[1]);
    nb::object name = rt::getattr(expr, CX_NAME("name"));
    rt::expect_exact(name, &PyUnicode_Type);
    // Each shape entry is converted in order through the entry. The resulting list becomes a tuple
    // for the factory.
    nb::object shape_list = convert_all(c, rt::getattr(expr, CX_NAME("shape")), el_map, false);
    nb::object shape = rt::check(PyList_AsTuple(shape_list.ptr()));
    nb::object dv = node_attr(c, CX_NAME("DecisionVariable"));
    nb::object node;
    // A binary variable is created with name and shape only; its bounds are never read.
    if (is_instance(expr, cx_cls(c, CX_NAME("BinaryVar")))) {
        node = rt::call_method(dv, CX_NAME("create_binaryvar"), {name, shape});
    } else {
        PyObject *factory;
        if (is_instance(expr, cx_cls(c, CX_NAME("IntegerVar"))))
            factory = CX_NAME("create_intvar");
        else if (is_instance(expr, cx_cls(c, CX_NAME("ContinuousVar"))))
            factory = CX_NAME("create_contvar");
        else
            rt::raise_unbound_local("node");
        // Lower is converted before upper, both after the shape, and both are passed to the
        // factory as keywords.
        nb::object lower = convert_expr(c, rt::getattr(expr, CX_NAME("lower_bound")), el_map);
        nb::object upper = convert_expr(c, rt::getattr(expr, CX_NAME("upper_bound")), el_map);
        node = rt::call_kw(rt::getattr(dv, factory), {name, shape}, {{CX_NAME("lower"), lower}, {CX_NAME("upper"), upper}});
    }
    return result(node, el_map);
}

// ------------------------------------------------------------------------------------------------
// Conditions

nb::object convert_absent(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    // The dispatcher sends None here, so a missing condition becomes TrueCondition() and the map
    // passes back unchanged.
    return result(rt::call(node_attr(c, CX_NAME("TrueCondition")), {}), c[1]);
}

// One candidate comparison class with its kind member, and whether the two sides swap.
struct CompareRow {
    PyObject *cx_class;
    PyObject *member;
    bool swap; ///< a >= b is held as b <= a, a > b as b < a
};

nb::object convert_comparison(rt::Call &c, PyObject *node_class, PyObject *kinds,
                              std::initializer_list<CompareRow> rows) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle condition = c[0];
    nb::object el_map = nb::borrow(c[1]);
    // Both sides are always converted in source order, left before right, even when they are later
    // swapped. The map therefore evolves the same way for `a >= b` and `a <= b`.
    nb::object left = convert_expr(c, rt::getattr(condition, CX_NAME("left")), el_map);
    nb::object right = convert_expr(c, rt::getattr(condition, CX_NAME("right")), el_map);
    for (const CompareRow &row : rows) {
        // Rows are tried in order, and the first class that matches decides the node.
        if (!is_instance(condition, cx_cls(c, row.cx_class))) continue;
        nb::object kind = rt::getattr(node_attr(c, kinds), row.member);
        // Example: `a >= b` has swap set and becomes ConstraintCondition(b', a',
        // kind=LESSTHANEQUAL), where b' and a' are the converted sides.
        nb::handle first = row.swap ? right : left, second = row.swap ? left : right;
        nb::object node = rt::call_kw(node_attr(c, node_class), {first, second}, {{CX_NAME("kind"), kind}});
        return result(node, el_map);
    }
    // Reached only for a registered class that matches no row.
    raise_no_kind();
}

nb::object convert_constraint_comparison(rt::Call &c) {
    // Three comparison classes map onto two kinds: EQUAL and LESSTHANEQUAL, with ≥ folded into ≤
    // by swapping.
    return convert_comparison(c, CX_NAME("ConstraintCondition"), CX_NAME("ConstraintKind"),
                              {{CX_NAME("EqualOp"), CX_NAME("EQUAL"), false},
                               {CX_NAME("LessThanEqualOp"), CX_NAME("LESSTHANEQUAL"), false},
                               {CX_NAME("GreaterThanEqualOp"), CX_NAME("LESSTHANEQUAL"), true}});
}

nb::object convert_other_comparison(rt::Call &c) {
    // The strict and not-equal comparisons map onto NOTEQUAL and LESSTHAN, with > folded into < by
    // swapping.
    return convert_comparison(c, CX_NAME("OtherConstraintCondition"), CX_NAME("OtherConstraintKind"),
                              {{CX_NAME("NotEqualOp"), CX_NAME("NOTEQUAL"), false},
                               {CX_NAME("LessThanOp"), CX_NAME("LESSTHAN"), false},
                               {CX_NAME("GreaterThanOp"), CX_NAME("LESSTHAN"), true}});
}

nb::object convert_logical(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle condition = c[0];
    nb::object el_map = nb::borrow(c[1]);
    // Terms go through the condition entry, so each term must itself be a condition or None.
    nb::object terms = convert_all(c, rt::getattr(condition, CX_NAME("terms")), el_map, true);
    nb::object kind = choose_kind(c, condition, CX_NAME("ConditionOperatorKind"),
                                  {{CX_NAME("AndOp"), CX_NAME("AND")},
                                   {CX_NAME("OrOp"), CX_NAME("OR")},
                                   {CX_NAME("XorOp"), CX_NAME("XOR")}});
    // ConditionOperator(terms, kind=…), with the terms as a list in source order.
    nb::object node = rt::call_kw(node_attr(c, CX_NAME("ConditionOperator")), {terms}, {{CX_NAME("kind"), kind}});
    return result(node, el_map);
}

// ------------------------------------------------------------------------------------------------
// Registration

rt::FunctionSpec converter_spec(const char *first, const char *first_type, const char *result_type) {
    // Every converter shares the name `_`, takes parameters (first, el_map) and has no docstring.
    // Its annotations are strings such as "cx.NumberLit", to be read against the module globals.
    return {"_", {rt::req(first), rt::req("el_map")}, nullptr,
            {{first, first_type}, {"el_map", "dict"}, {"return", result_type}}};
}

} // namespace

NB_MODULE(morvane, m) {
    // These globals are set before any converter is made. The annotation strings name `typ`, `cx`
    // and `subs_expr`, and the converters look up SubstituteError and the node classes through
    // them at call time.
    m.attr("typ") = rt::import("typing");
    m.attr("singledispatch") = rt::import("functools").attr("singledispatch");
    m.attr("cx") = rt::import("calyxa");
    m.attr("SubstituteError") = rt::import("calyxa_transpiler.exceptions").attr("SubstituteError");
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    // This is the module's own namespace, which each made function receives.
    nb::handle globals = PyModule_GetDict(m.ptr());
    nb::object singledispatch = m.attr("singledispatch");

    // Defined on the module so that convert_element reaches it through the globals.
    rt::def(m,
            {"is_scalar", {rt::req("expr")}, "Whether a calyxa node counts as a scalar (not an array).",
             {{"expr", "typ.Any"}, {"return", "bool"}}},
            is_scalar);

    rt::def(m,
            {"tessaly", {rt::req("expr"), rt::req("el_map")},
             "Convert a calyxa expression into a substitutable expression; returns (node, el_map).",
             {{"expr", "typ.Any"}, {"el_map", "dict"}, {"return", "typ.Tuple[subs_expr.SubstitutableExpr, dict]"}}},
            tessaly_entry);
    // singledispatch wraps the fallback, so the fallback answers any class until converters are
    // registered on this dispatcher.
    m.attr("_tessaly") = rt::call(
        singledispatch, {rt::make_function({"_tessaly", {rt::req("expr"), rt::req("el_map")}, nullptr,
                                            {{"expr", "typ.Any"},
                                             {"el_map", "dict"},
                                             {"return", "typ.Tuple[subs_expr.SubstitutableExpr, dict]"}}},
                                           tessaly_fallback, globals)});
    rt::def(m,
            {"convert_to_subs_condition", {rt::req("expr"), rt::req("el_map")},
             "Convert a calyxa condition (or None) into a substitutable condition; returns (node, el_map).",
             {{"expr", "typ.Any"},
              {"el_map", "dict"},
              {"return", "typ.Tuple[subs_expr.SubstitutableCondition, dict]"}}},
            condition_entry);
    // The condition dispatcher is built the same way, with its own fallback.
    m.attr("_convert_to_subs_condition") = rt::call(
        singledispatch, {rt::make_function({"_convert_to_subs_condition", {rt::req("expr"), rt::req("el_map")}, nullptr,
                                            {{"expr", "typ.Any"},
                                             {"el_map", "dict"},
                                             {"return", "typ.Tuple[subs_expr.SubstitutableCondition, dict]"}}},
                                           condition_fallback, globals)});

    nb::object register_expr = m.attr("_tessaly").attr("register");
    nb::object register_cond = m.attr("_convert_to_subs_condition").attr("register");
    nb::object cx = m.attr("cx");
    // Holds the most recently made converter, which is finally bound to the module as `_`.
    nb::object last;
    // Registered by the declared type of the first parameter (resolving every annotation).
    auto by_annotation = [&](nb::handle reg, rt::FunctionSpec spec, rt::Impl impl) {
        // Calling register with the function alone lets singledispatch take the class from the
        // first parameter's annotation. For example, convert_number is registered for
        // cx.NumberLit.
        last = rt::make_function(std::move(spec), impl, globals);
        rt::call(reg, {last});
    };
    // Registered once per named class.
    auto by_classes = [&](nb::handle reg, std::initializer_list<const char *> classes, rt::FunctionSpec spec,
                          rt::Impl impl) {
        last = rt::make_function(std::move(spec), impl, globals);
        // One function object is registered for each named class. For example, AddOp, MulOp, MaxOp
        // and MinOp all dispatch to convert_multiple.
        for (const char *cls : classes) rt::call(reg, {cx.attr(cls), last});
    };

    by_annotation(register_expr, converter_spec("expr", "cx.NumberLit", "typ.Tuple[subs_expr.Number, dict]"),
                  convert_number);
    by_annotation(register_expr,
                  converter_spec("expr", "cx.Element",
                                 "typ.Tuple[typ.Union[subs_expr.Element, subs_expr.Subscript], dict]"),
                  convert_element);
    by_classes(register_expr, {"AddOp", "MulOp", "MaxOp", "MinOp"},
               converter_spec("expr", "typ.Union[cx.AddOp, cx.MulOp, cx.MaxOp, cx.MinOp]",
                              "typ.Tuple[subs_expr.MultipleOperator, dict]"),
               convert_multiple);
    by_classes(register_expr, {"LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp"},
               converter_spec("expr", "typ.Union[cx.LnOp, cx.Log2Op, cx.Log10Op, cx.CeilOp, cx.FloorOp, cx.AbsOp]",
                              "typ.Tuple[subs_expr.Monark, dict]"),
               convert_function);
    by_classes(register_expr, {"ModOp", "PowOp"},
               converter_spec("expr", "typ.Union[cx.ModOp, cx.PowOp]", "typ.Tuple[subs_expr.Dyrex, dict]"),
               convert_binary);
    by_classes(register_expr, {"SumOp", "ProdOp"},
               converter_spec("expr", "typ.Union[cx.SumOp, cx.ProdOp]", "typ.Tuple[subs_expr.Foldex, dict]"),
               convert_reduction);
    by_classes(register_expr, {"Subscript"},
               converter_spec("expr", "cx.Subscript", "typ.Tuple[subs_expr.Subscript, dict]"), convert_subscript);
    by_classes(register_expr, {"Placeholder"},
               converter_spec("expr", "cx.Placeholder", "typ.Tuple[subs_expr.Placeholder, dict]"),
               convert_placeholder);
    // ArrayLength is registered through its annotation, as NumberLit and Element are.
    by_annotation(register_expr,
                  converter_spec("expr", "cx.ArrayLength", "typ.Tuple[subs_expr.ArrayLength, dict]"),
                  convert_array_length);
    // The three variable classes share one converter, which tells them apart by instance tests.
    by_classes(register_expr, {"BinaryVar", "IntegerVar", "ContinuousVar"},
               converter_spec("expr", "typ.Union[cx.BinaryVar, cx.IntegerVar, cx.ContinuousVar]",
                              "typ.Tuple[subs_expr.DecisionVariable, dict]"),
               convert_decision_variable);

    // The None converter is registered explicitly for the type of None, so a condition that is
    // None dispatches here instead of reaching the fallback.
    last = rt::make_function(converter_spec("condition", "None", "typ.Tuple[subs_expr.TrueCondition, dict]"),
                             convert_absent, globals);
    rt::call(register_cond, {nb::handle((PyObject *)Py_TYPE(Py_None)), last});
    // Equality and non-strict comparisons go to the ConstraintCondition converter.
    by_classes(register_cond, {"EqualOp", "LessThanEqualOp", "GreaterThanEqualOp"},
               converter_spec("condition", "typ.Union[cx.EqualOp, cx.LessThanEqualOp, cx.GreaterThanEqualOp]",
                              "typ.Tuple[subs_expr.ConstraintCondition, dict]"),
               convert_constraint_comparison);
    // Not-equal and strict comparisons go to the OtherConstraintCondition converter.
    by_classes(register_cond, {"NotEqualOp", "LessThanOp", "GreaterThanOp"},
               converter_spec("condition", "typ.Union[cx.NotEqualOp, cx.LessThanOp, cx.GreaterThanOp]",
                              "typ.Tuple[subs_expr.OtherConstraintCondition, dict]"),
               convert_other_comparison);
    // And, or and xor share the logical converter, which picks the kind from the node's class.
    by_classes(register_cond, {"AndOp", "OrOp", "XorOp"},
               converter_spec("condition", "typ.Union[cx.AndOp, cx.OrOp, cx.XorOp]",
                              "typ.Tuple[subs_expr.ConditionOperator, dict]"),
               convert_logical);
    // Each converter is defined under the name `_`; the module keeps the last one, as a module
    // body that defines them one after another would.
    m.attr("_") = last;
}
