/*
 * Checks instance data, fixed values and registered positions against the model, raising as soon
 * as something does not fit. Placeholder values are walked recursively by ValueCheck, with numpy
 * numbers and arrays recognised through a Numpy object. Fixed values go through evaluated_shape,
 * inside_shape and then outside_domain, whose bounds come from bound_value. check_positions tests
 * every registered position against a Limits built once per label, and only on failure scans the
 * substituted polynomials through where_used to say where the variable appears. Names such as
 * `_get_ph_vars`, the nodes binding and SubstituteError are looked up in the calling module's
 * globals at call time.
 */
#include <calyxa_compile/checks.hpp>
#include <calyxa_compile/stage_helpers.hpp>
#include <calyxa_core/instance_data.hpp>
#include <calyxa_rt/names.hpp>

#include <cmath>
#include <string_view>
#include <vector>

namespace names = calyxa_rt::names;

namespace calyxa_compile {
namespace core = calyxa_core;

namespace {

// ------------------------------------------------------------------------------------------------
// Numbers

/// The numpy types a value is recognised by.
struct Numpy {
    // Each construction imports numpy and reads its two base types, so a Numpy is built once per
    // check call and handed down to the helpers that need it.
    nb::object module = rt::import("numpy");
    nb::object ndarray = rt::getattr(module, CX_NAME("ndarray"));
    nb::object generic = rt::getattr(module, CX_NAME("generic"));

    // PyObject_TypeCheck also accepts subclasses of ndarray and of numpy's scalar base type.
    bool is_array(nb::handle o) const { return PyObject_TypeCheck(o.ptr(), (PyTypeObject *)ndarray.ptr()); }
    bool is_scalar(nb::handle o) const { return PyObject_TypeCheck(o.ptr(), (PyTypeObject *)generic.ptr()); }

    /// A numpy scalar or zero-dimensional array of a real number, as that Python number (the
    /// instance data reads them so); null for anything else.
    nb::object number(nb::handle o) const {
        // Only numpy scalars and zero-dimensional arrays are read. `item()` turns them into Python
        // objects, and only an int or float result is kept: a complex or string scalar gives null
        // here, just like a list does.
        if (!is_scalar(o) && !(is_array(o) && ndim(o) == 0)) return {};
        nb::object v = rt::call_method(o, CX_NAME("item"), {});
        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return v;
        return {};
    }

    static Py_ssize_t ndim(nb::handle array) {
        // A failed read of `ndim` is turned into a C++ exception and not handed back as -1.
        Py_ssize_t n = PyLong_AsSsize_t(rt::getattr(array, CX_NAME("ndim")).ptr());
        if (n == -1 && PyErr_Occurred()) rt::throw_error();
        return n;
    }
};

/// A Python int (bool included) or float: what instance data and fixed values are read as.
bool is_real(nb::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

// Only a float can be NaN, so an int is never reported as one.
bool is_nan(nb::handle o) { return PyFloat_Check(o.ptr()) && std::isnan(PyFloat_AS_DOUBLE(o.ptr())); }

bool compare(nb::handle a, nb::handle b, int op) {
    // Comparison errors, such as an array compared elementwise, become C++ exceptions instead of
    // being read as false.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) rt::throw_error();
    return r != 0;
}

nb::object repr_of(nb::handle o) { return rt::check(PyObject_Repr(o.ptr())); }

std::string text(nb::handle o) { return rt::str(o); }

/// The pieces in a row. (Appending avoids GCC 12's false -Wrestrict on `"..." + std::string`.)
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) out.append(p);
    return out;
}

// PyTuple_SET_ITEM steals the reference, so each new int is released from its owner into the
// tuple. This builds the position shown in messages, e.g. (1, 0).
nb::object int_tuple(const std::vector<Py_ssize_t> &values) {
    nb::object t = rt::check(PyTuple_New((Py_ssize_t)values.size()));
    for (size_t k = 0; k < values.size(); ++k)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)k, rt::check(PyLong_FromSsize_t(values[k])).release().ptr());
    return t;
}

// ------------------------------------------------------------------------------------------------
// Placeholder values

/// Walks a value that must hold numbers exactly at depth `ndim`.
struct ValueCheck {
    // Borrowed for the whole walk; the caller keeps the Numpy alive.
    const Numpy &np;
    nb::handle name;
    Py_ssize_t ndim;
    // The path of indices from the top value down to the one being checked. An index is pushed
    // before each recursive call and popped after it, so an error names where it happened.
    std::vector<Py_ssize_t> at;

    [[noreturn]] void fail(PyObject *type, nb::handle value, const char *why) {
        // At the top the message says "the instance data gives it". Deeper down it says "its entry
        // at (1, 0) is", and the value's repr is cut to 80 characters.
        nb::object where = at.empty() ? nb::object(nb::str("the instance data gives it"))
                                      : rt::check(PyUnicode_FromFormat("its entry at %R is", int_tuple(at).ptr()));
        rt::raise(type, "the placeholder %R has %zd dimension%s, but %U %.80R, %s", name.ptr(), ndim,
                  ndim == 1 ? "" : "s", where.ptr(), value.ptr(), why);
    }

    // `left` counts the levels still to descend. Trace for ndim 2 and [[1, 2], [3]]: the list at
    // left 2 gives lists at left 1, which give numbers at left 0, so it passes. Only the depth is
    // checked; sibling lengths are never compared.
    void check(nb::handle value, Py_ssize_t depth) {
        // A guard is held at every level of nesting, so the depth of the walk is bounded and an
        // error raised for too deep a value carries this text.
        rt::RecursionGuard guard(" while checking instance data");
        PyObject *o = value.ptr();
        Py_ssize_t left = ndim - depth;
        bool sequence = PyList_Check(o) || PyTuple_Check(o);
        if (left == 0) {
            // A Python bool passes, being an int. A list, tuple or array where a number must stand
            // is a shape problem (ValueError); anything else is a type problem (TypeError).
            if (is_real(value) || np.number(value)) return;
            if (sequence || np.is_array(value)) fail(PyExc_ValueError, value, "which is not a number");
            fail(PyExc_TypeError, value, "which is not a number");
        }
        if (sequence) {
            // PySequence_Fast gives a list or tuple whose items stay borrowed while `fast` is
            // held.
            nb::object fast = rt::check(PySequence_Fast(o, "not a sequence"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
            for (Py_ssize_t k = 0; k < n; ++k) {
                nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), k));
                at.push_back(k);
                check(item, depth + 1);
                at.pop_back();
            }
            return;
        }
        if (np.is_array(value)) {
            Py_ssize_t axes = Numpy::ndim(value);
            std::string kind = text(rt::getattr(rt::getattr(value, CX_NAME("dtype")), CX_NAME("kind")));
            // Bool, signed, unsigned and float arrays hold numbers by their dtype, so only their
            // dimension count is compared, e.g. a 1-D array where two levels are left fails.
            // Complex arrays do not pass here.
            if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
                if (axes == left) return;
                fail(PyExc_ValueError, value, left == 1 ? "which is not an array of 1 dimension"
                                                         : "which does not have as many dimensions as are left");
            }
            // An object array is walked along its first axis. For more than one axis each item is
            // a sub-array, which recurses through this same branch.
            if (kind == "O" && axes > 0) {
                // Objects in an array: each is checked as a list entry would be.
                Py_ssize_t n = PyObject_Length(o);
                if (n < 0) rt::throw_error();
                for (Py_ssize_t k = 0; k < n; ++k) {
                    nb::object item = rt::check(PySequence_GetItem(o, k));
                    at.push_back(k);
                    check(item, depth + 1);
                    at.pop_back();
                }
                return;
            }
            fail(PyExc_TypeError, value, "which does not hold numbers");
        }
        // A number found while levels are left is a ValueError; strings, dicts and the like are
        // TypeErrors.
        if (is_real(value) || np.number(value))
            fail(PyExc_ValueError, value, left == 1 ? "a number where an array of 1 dimension is needed"
                                                    : "a number where an array is needed");
        fail(PyExc_TypeError, value, "which is neither a number nor an array of numbers");
    }
};

// The body of the predicate built at the forall walk below: c[0] is the node argument.
nb::object is_placeholder(rt::Call &c) { return nb::bool_(node_is(c, c[0], CX_NAME(names::kPlaceholder))); }

// ------------------------------------------------------------------------------------------------
// Domains

const char *const kKinds[] = {"binary", "integer", "continuous"};

/// One bound of `variable` at `subscripts`, as its registration evaluates it (np.array of the
/// bound's constant, indexed by the position when it has dimensions), read as a Python number
/// when it is one.
nb::object bound_value(const Numpy &np, nb::handle bound, nb::handle subscripts, nb::handle data, nb::handle registry) {
    // The bound is substituted against an empty-style registry. A plain int or float constant is
    // returned as it is; otherwise it becomes np.array and is indexed by the position when it has
    // axes. Example: constant [3, 5] at (1,) gives np.int64(5), read as 5. A result that is still
    // no number makes outside_domain report the bounds invalid.
    nb::object poly = rt::call_method(bound, CX_NAME("substitute"), {registry, data});
    nb::object constant = rt::getattr(poly, CX_NAME("constant"));
    if (is_real(constant)) return constant;
    nb::object array = rt::call(rt::getattr(np.module, CX_NAME("array")), {constant});
    if (Numpy::ndim(array) > 0) array = get_item(array, subscripts);
    if (nb::object number = np.number(array)) return number;
    return array;
}

} // namespace

// ------------------------------------------------------------------------------------------------

nb::object evaluated_shape(nb::handle label, nb::handle variable, nb::handle data, nb::handle registry) {
    // `axis` counts None entries too, so the error names the axis by its place in the shape.
    nb::list entries;
    Py_ssize_t axis = 0;
    for_each(rt::getattr(variable, CX_NAME("shape")), [&](nb::object entry) {
        if (entry.is_none()) {
            entries.append(entry);
            ++axis;
            return;
        }
        nb::object poly = rt::call_method(entry, CX_NAME("substitute"), {registry, data});
        nb::object constant = rt::getattr(poly, CX_NAME("constant"));
        PyObject *v = constant.ptr();
        bool whole = false;
        // A bool is refused as a length. A float is accepted only when it is finite and whole,
        // e.g. 3.0 becomes 3, while 2.5, inf and nan are refused.
        if (PyLong_Check(v) && !PyBool_Check(v)) {
            whole = true;
        } else if (PyFloat_Check(v)) {
            double d = PyFloat_AS_DOUBLE(v);
            whole = std::isfinite(d) && std::floor(d) == d;
        }
        // Whole values that are not exactly int (an int subclass, or a whole float) are converted,
        // so the shape holds plain ints. A length of 0 passes, and any negative length is refused.
        if (whole && !PyLong_CheckExact(v)) constant = rt::check(PyNumber_Long(v));
        if (!whole || compare(constant, nb::int_(0), Py_LT))
            rt::raise(PyExc_ValueError,
                      "the length of axis %zd of the decision variable `%U` (%U) is %.80R, not a non-negative integer",
                      axis, text_of(label).ptr(), text_of(entry).ptr(), v);
        entries.append(constant);
        ++axis;
    });
    return rt::check(PyList_AsTuple(entries.ptr()));
}

namespace {

/// A shape read once for many positions: each axis's length, -1 for a length left open (None).
struct Limits {
    // One entry per axis of the shape; -1 stands for an open axis (None).
    std::vector<long long> lengths;
    bool ok = true; ///< false when the shape is no tuple of ints and Nones: nothing is inside

    explicit Limits(nb::handle shape) {
        if (!PyTuple_Check(shape.ptr())) {
            ok = false;
            return;
        }
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(shape.ptr()); ++k) {
            PyObject *length = PyTuple_GET_ITEM(shape.ptr(), k);
            if (length == Py_None) {
                lengths.push_back(-1);
                continue;
            }
            int overflow = 0;
            // A non-int entry is read as -2, so the same test that catches a length below -1 marks
            // the shape not ok. A length too large for a long long counts as open, since no
            // position past it could be tested anyway.
            long long v = PyLong_Check(length) ? rt::compat::long_as_long_long(length, &overflow) : -2;
            if (v == -1 && PyErr_Occurred()) rt::throw_error();
            if (overflow > 0) v = -1; // longer than any position can be: as good as open
            if (v < -1 || overflow < 0) ok = false;
            lengths.push_back(v);
        }
    }

    // Only an exact tuple with one entry per axis can be inside. Each entry must be a non-bool int
    // at least 0 and below its axis length. Example for the shape (3, None): (2, 100) is inside,
    // while (3, 0), (-1, 0) and (True, 0) are not.
    bool inside(PyObject *subscripts) const {
        if (!ok || !PyTuple_CheckExact(subscripts)) return false;
        Py_ssize_t n = PyTuple_GET_SIZE(subscripts);
        if ((size_t)n != lengths.size()) return false;
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject *s = PyTuple_GET_ITEM(subscripts, k);
            if (!PyLong_Check(s) || PyBool_Check(s)) return false;
            int overflow = 0;
            long long v = rt::compat::long_as_long_long(s, &overflow);
            if (v == -1 && PyErr_Occurred()) rt::throw_error();
            // An int beyond a long long is refused even on an open axis.
            if (overflow || v < 0) return false;
            if (lengths[(size_t)k] >= 0 && v >= lengths[(size_t)k]) return false;
        }
        return true;
    }
};

} // namespace

// A new Limits is built for every call; check_positions keeps one per label when it tests many
// positions.
bool inside_shape(nb::handle subscripts, nb::handle shape) { return Limits(shape).inside(subscripts.ptr()); }

std::string outside_domain(const rt::Call &c, nb::handle variable, nb::handle subscripts, nb::handle value,
                           nb::handle data, nb::handle registry) {
    // The kind enumeration is read from the nodes binding at call time. `match_kind` returns the
    // index into the three-name list, which is also the order of kKinds.
    nb::object kinds = rt::getattr(c.global(CX_NAME(names::kNodesBinding)), CX_NAME(names::decision_var_kind::kName));
    namespace kinds_of = names::decision_var_kind;
    int kind = calyxa_nodes::match_kind(rt::getattr(variable, CX_NAME("kind")), kinds,
                                        {CX_NAME(kinds_of::kBinary), CX_NAME(kinds_of::kInteger),
                                         CX_NAME(kinds_of::kContinuous)});
    // A kind that matches none of the three gives no complaint.
    if (kind < 0) return "";
    std::string name = text(rt::getattr(variable, CX_NAME("name")));
    std::string shown = text(repr_of(value));
    // NaN is refused for every kind before bounds are looked at, because NaN compares false with
    // both bounds and would otherwise pass them.
    if (!is_real(value) || is_nan(value)) return cat({shown, " is not a number"});
    // A binary variable is judged by 0/1 alone: its bounds are never evaluated.
    if (kind == 0) {
        if (calyxa_nodes::equals(value, nb::int_(0)) || calyxa_nodes::equals(value, nb::int_(1))) return "";
        return cat({shown, " is neither 0 nor 1, as the binary variable `", name, "` must be"});
    }
    // An integer variable given a float must be finite and whole, e.g. 2.0 passes and 2.5 fails.
    // Int values skip this test.
    if (kind == 1 && PyFloat_Check(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        if (!std::isfinite(d) || std::floor(d) != d)
            return cat({shown, " is not a whole number, as the integer variable `", name, "` must be"});
    }
    Numpy np;
    nb::object lower = bound_value(np, rt::getattr(variable, CX_NAME("lower")), subscripts, data, registry);
    nb::object upper = bound_value(np, rt::getattr(variable, CX_NAME("upper")), subscripts, data, registry);
    std::string bounds = cat({"[", text(repr_of(lower)), ", ", text(repr_of(upper)), "]"});
    // Bounds that are not numbers, that are NaN, or whose lower exceeds the upper make every value
    // fail, with the bounds shown, e.g. "[5, 3]".
    if (!is_real(lower) || !is_real(upper) || is_nan(lower) || is_nan(upper) || compare(lower, upper, Py_GT))
        return cat({"the bounds ", bounds, " of the ", kKinds[kind], " variable `", name, "` are not valid"});
    // Both bounds are inclusive: with [0, 10], 10 passes and 11 is reported as outside.
    if (compare(value, lower, Py_LT) || compare(value, upper, Py_GT))
        return cat({shown, " is outside the bounds ", bounds, " of the ", kKinds[kind], " variable `", name, "`"});
    return "";
}

void check_placeholder_values(const rt::Call &c, nb::handle subs_problem, nb::handle data) {
    // Every placeholder node: those compilation collects, and those of the forall lists (element
    // ranges and conditions), which it does not.
    std::vector<std::pair<nb::object, nb::object>> found; // (name, ndim)
    auto note = [&](nb::handle node) {
        found.emplace_back(rt::getattr(node, CX_NAME("name")), rt::getattr(node, CX_NAME("ndim")));
    };
    for_each(rt::call(c.global(CX_NAME("_get_ph_vars")), {subs_problem}), note);
    nb::object placeholder = rt::getattr(c.global(CX_NAME(names::kNodesBinding)), CX_NAME(names::kPlaceholder));
    // One predicate function serves every forall condition; it is made with this module's globals,
    // as the Python lambda it replaces would be.
    nb::object check = rt::make_function({"<lambda>", {rt::req("node")}, nullptr, {}, "<lambda>"}, is_placeholder,
                                         c.globals());
    for (PyObject *field : {CX_NAME("constraints"), CX_NAME("penalties")}) {
        nb::object terms = rt::call_method(rt::getattr(subs_problem, field), CX_NAME("values"), {});
        for_each(terms, [&](nb::object term) {
            for_each(rt::getattr(term, CX_NAME("forall")), [&](nb::object pair) {
                // Each forall pair holds (element, condition). Element ranges are searched by node
                // type, and conditions through the predicate.
                nb::object element = rt::check(PySequence_GetItem(pair.ptr(), 0));
                nb::object condition = rt::check(PySequence_GetItem(pair.ptr(), 1));
                for_each(rt::call_method(element, CX_NAME("extract_type"), {placeholder}), note);
                for_each(rt::call_method(condition, CX_NAME("extract_expr"), {check}), note);
            });
        });
    }

    // When the data is native instance data, values are read from its store directly; otherwise
    // through `get_value(name, ())`.
    const core::InstanceDataObject *native = core::native_instance_data(data);
    Numpy np;
    nb::dict done; // (name, ndim) already checked
    for (auto &[name, ndim_obj] : found) {
        nb::object key = nb::make_tuple(name, ndim_obj);
        if (contains(done, key)) continue;
        done[key] = nb::none();
        Py_ssize_t ndim = PyLong_AsSsize_t(ndim_obj.ptr());
        if (ndim == -1 && PyErr_Occurred()) rt::throw_error();
        nb::object value;
        if (native) {
            const core::DataEntry *entry = native->store->find(name);
            // A native entry whose array already has exactly the placeholder's number of
            // dimensions is taken as it is, with no walk.
            if (!entry) continue; // a missing name fails where it is read, with its own message
            if (entry->native && (Py_ssize_t)entry->array.ndim() == ndim) continue;
            value = entry->value;
        } else {
            try {
                value = rt::call_method(data, CX_NAME("get_value"), {name, nb::tuple()});
            } catch (nb::python_error &e) {
                // Only a KeyError means the name is absent and is skipped; any other error from
                // `get_value` propagates.
                if (!e.matches(PyExc_KeyError)) throw;
                continue;
            }
        }
        ValueCheck{np, name, ndim, {}}.check(value, 0);
    }
}

void check_fixed_values(const rt::Call &c, nb::handle variables, nb::handle data) {
    nb::object fixed = rt::getattr(data, CX_NAME("fixed_variables"));
    // The items are copied into a list before the loop, because the end of each label's pass may
    // write a new table into `fixed` itself.
    nb::object items = rt::check(PySequence_List(rt::call_method(fixed, CX_NAME("items"), {}).ptr()));
    nb::object registry = empty_registry(c);
    Numpy np;
    // Reprs of labels no variable has, gathered for a single warning after every label is read.
    nb::object unknown = rt::check(PyList_New(0));
    for_each(items, [&](nb::object item) {
        std::vector<nb::object> kv = rt::unpack_exact(item, 2);
        nb::handle label = kv[0], table = kv[1];
        if (!PyDict_Check(table.ptr()))
            rt::raise(PyExc_TypeError,
                      "the fixed values of %R must be a dict from positions (tuples of ints) to values, not %s",
                      label.ptr(), rt::tp_name_of(table));
        if (!contains(variables, label)) {
            // No variable of the model has this label: nothing reads it (a typo, or a dict that
            // serves several models), which is told once below.
            rt::check_int(PyList_Append(unknown.ptr(), rt::check(PyObject_Repr(label.ptr())).ptr()));
            return;
        }
        nb::object variable = get_item(variables, label);
        Py_ssize_t ndim = PyObject_Length(rt::getattr(variable, CX_NAME("shape")).ptr());
        if (ndim < 0) rt::throw_error();
        // An empty dict for a scalar variable is refused, while an empty dict for a variable with
        // axes fixes nothing and passes.
        if (ndim == 0 && PyDict_GET_SIZE(table.ptr()) == 0)
            rt::raise(PyExc_ValueError,
                      "the fixed values of %R hold nothing, but %U is a scalar decision variable: fix it as "
                      "{(): value}, or leave it out",
                      label.ptr(), text_of(label).ptr());
        nb::object read; // the table with numpy numbers read as Python numbers, once one is met
        nb::object shape; // evaluated at the first entry
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // The entries are iterated on a copy. The checks below call back into Python (substitute,
        // comparisons), and the keys and values borrowed from the copy stay valid however those
        // calls behave.
        nb::object snapshot = rt::check(PyDict_Copy(table.ptr()));
        while (PyDict_Next(snapshot.ptr(), &pos, &key, &value)) {
            // The key must be an exact tuple of exactly ndim non-bool ints, e.g. for ndim 2 the
            // keys (0,) and (True, 0) are refused.
            bool ok = PyTuple_CheckExact(key) && PyTuple_GET_SIZE(key) == ndim;
            for (Py_ssize_t k = 0; ok && k < PyTuple_GET_SIZE(key); ++k) {
                PyObject *s = PyTuple_GET_ITEM(key, k);
                ok = PyLong_Check(s) && !PyBool_Check(s);
            }
            if (!ok)
                rt::raise(PyExc_ValueError,
                          "the fixed values of %R have the key %.80R, but a position of %U is a tuple of %zd int%s",
                          label.ptr(), key, text_of(label).ptr(), ndim, ndim == 1 ? "" : "s");
            // The shape is evaluated lazily, once per label, at its first entry.
            if (!shape) shape = evaluated_shape(label, variable, data, registry);
            if (!inside_shape(key, shape))
                rt::raise(PyExc_ValueError,
                          "the fixed value of %U at %R lies outside its shape %R: positions count from 0 and "
                          "stay below each axis's length",
                          text_of(label).ptr(), key, shape.ptr());
            nb::object v = nb::borrow(value);
            if (nb::object number = np.number(v)) {
                v = number;
                // The converted table is copied from the caller's table on the first numpy value
                // met, so that table itself is never changed.
                if (!read) read = rt::check(PyDict_Copy(table.ptr()));
                rt::check_int(PyDict_SetItem(read.ptr(), key, v.ptr()));
            }
            std::string problem = outside_domain(c, variable, nb::handle(key), v, data, registry);
            if (!problem.empty())
                rt::raise(PyExc_ValueError, "the fixed value of %U at %R: %s", text_of(label).ptr(), key,
                          problem.c_str());
        }
        // The converted table replaces the label's entry in `fixed_variables`, so later stages see
        // Python numbers.
        if (read) rt::check_int(PyObject_SetItem(fixed.ptr(), label.ptr(), read.ptr()));
    });
    if (PyList_GET_SIZE(unknown.ptr())) {
        nb::object known = rt::check(PyList_New(0));
        for_each(variables, [&](nb::object label) {
            rt::check_int(PyList_Append(known.ptr(), rt::check(PyObject_Repr(label.ptr())).ptr()));
        });
        nb::object sep = nb::str(", ");
        nb::object unknown_text = rt::check(PyUnicode_Join(sep.ptr(), unknown.ptr()));
        nb::object known_text = PyList_GET_SIZE(known.ptr()) ? rt::check(PyUnicode_Join(sep.ptr(), known.ptr()))
                                                             : nb::object(nb::str("none"));
        // The warning is raised at stacklevel 1. When warnings are turned into errors, it
        // propagates as an exception. Example text: "... ignored: 'y' (its decision variables:
        // 'x', 'z')"; "none" is shown when the model has no variables.
        if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                             "fixed values for labels the model does not have are ignored: %U (its decision "
                             "variables: %U)",
                             unknown_text.ptr(), known_text.ptr()) < 0)
            rt::throw_error();
    }
}

namespace {

/// Does the polynomial `poly` have a term with the variable `index`?
bool uses_index(nb::handle poly, nb::handle index) {
    // The coefficient keys are the polynomial's variable tuples, and a key uses the index when any
    // element compares equal to it. Keys that are not tuples, such as a constant's, are skipped.
    nb::object coeff = rt::getattr(poly, CX_NAME("coeff"));
    bool found = false;
    for_each(coeff, [&](nb::object key) {
        if (found || !PyTuple_Check(key.ptr())) return;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(key.ptr()); ++k)
            if (compare(PyTuple_GET_ITEM(key.ptr(), k), index, Py_EQ)) {
                found = true;
                return;
            }
    });
    return found;
}

/// "In objective: ", "In constraint `c` forall={'i': 2}: ", ... for the first polynomial that uses
/// `index`; empty when none does (a variable kept only under a comparison, for instance).
nb::object where_used(nb::handle subs_problem, nb::handle index, nb::handle objective, nb::handle constraints,
                      nb::handle penalties) {
    // The search order is objective, then constraints, then penalties, and the first polynomial
    // found decides the prefix. Within a group each table is scanned key by key.
    if (uses_index(objective, index)) return nb::str("In objective: ");
    const std::pair<nb::handle, const char *> groups[] = {{constraints, "constraint"}, {penalties, "penalty"}};
    const std::pair<PyObject *, const char *> terms[] = {{CX_NAME("constraints"), "constraint"},
                                                        {CX_NAME("penalties"), "penalty"}};
    for (size_t g = 0; g < 2; ++g) {
        nb::object found;
        nb::object found_label, found_key;
        for_items(groups[g].first, [&](nb::object label, nb::object table) {
            if (found) return;
            for_items(table, [&](nb::object key, nb::object poly) {
                if (!found && uses_index(poly, index)) {
                    found = poly;
                    found_label = label;
                    found_key = key;
                }
            });
        });
        if (!found) continue;
        nb::dict values;
        // The term's forall names are matched to the found key by position. Example: the elements
        // i, j with the key (2, 0) give forall={'i': 2, 'j': 0}; elements beyond the key's length
        // are left out.
        nb::object term = get_item(rt::getattr(subs_problem, terms[g].first), found_label);
        Py_ssize_t k = 0;
        for_each(rt::getattr(term, CX_NAME("forall")), [&](nb::object pair) {
            nb::object element = rt::check(PySequence_GetItem(pair.ptr(), 0));
            if (k < PyObject_Length(found_key.ptr()))
                values[rt::getattr(element, CX_NAME("name"))] = rt::check(PySequence_GetItem(found_key.ptr(), k));
            ++k;
        });
        nb::object forall = nb::str("");
        if (nb::len(values)) forall = rt::check(PyUnicode_FromFormat("forall=%S", values.ptr()));
        return rt::check(
            PyUnicode_FromFormat("In %s `%U` %U: ", groups[g].second, text_of(found_label).ptr(), forall.ptr()));
    }
    return nb::str("");
}

} // namespace

void check_positions(const rt::Call &c, nb::handle subs_problem, nb::handle shapes, nb::handle var_map,
                     nb::handle objective, nb::handle constraints, nb::handle penalties) {
    // `var_map.var_map` maps each label to its table of position to variable index; only labels
    // that also appear in `shapes` are checked.
    nb::object numbering = rt::getattr(var_map, CX_NAME("var_map"));
    for_items(shapes, [&](nb::object label, nb::object shape) {
        if (contains(numbering, label)) {
            Limits limits(shape);
            auto check = [&](nb::handle subscripts, nb::handle index) {
                // The polynomials are scanned for the message only when a position is refused, so
                // positions that pass cost one Limits test each.
                if (limits.inside(subscripts.ptr())) return;
                nb::object position = nb::borrow(subscripts), variable = nb::borrow(index);
                nb::object where = where_used(subs_problem, variable, objective, constraints, penalties);
                nb::object message = rt::check(PyUnicode_FromFormat(
                    "%Uthe decision variable `%U` is used at %R, outside its shape %R: positions count from 0 "
                    "and stay below each axis's length",
                    where.ptr(), text_of(label).ptr(), position.ptr(), shape.ptr()));
                // The SubstituteError class is looked up in the caller's globals and raised with
                // the built message.
                rt::raise_object(rt::call(c.global(CX_NAME(names::kSubstituteError)), {message}));
            };
            nb::object table = get_item(numbering, label);
            // A non-exact mapping goes through its own `items()`, which keeps any behaviour it
            // overrides.
            if (PyDict_CheckExact(table.ptr())) {
                // One entry per registered variable: walked without a Python object per item.
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (PyDict_Next(table.ptr(), &pos, &key, &value)) check(key, value);
            } else {
                for_items(table, [&](nb::object subscripts, nb::object index) { check(subscripts, index); });
            }
        }
    });
}

} // namespace calyxa_compile
