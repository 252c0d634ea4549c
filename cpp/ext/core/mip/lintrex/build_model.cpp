// The python-mip bridge, building: a compiled instance becomes a linear python-mip model (one
// variable per registered decision variable, the objective, one named constraint per constraint
// instance) through `transpile_lintrex` and `_expr_lintrex`.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ Building. Variables are made with `add_var`, label by label, in one walk of the registry     │
// │ that decoding repeats to find the variables again by name. Each expression (objective,       │
// │ constraint instances) becomes a LinExpr. `_expr_lintrex` is the per-expression arithmetic:   │
// │ `xsum` over one python-mip term per monomial, which builds a LinExpr per term and merges     │
// │ them one by one. While the module's `_expr_lintrex` and `mip` are those bound at load        │
// │ (load-time registry), `transpile_lintrex` builds the same LinExpr at once instead: the       │
// │ variable coefficients merged natively in the order the sum would meet them, one dict made    │
// │ and handed to one LinExpr with its constant and sense. The numbers are combined by the same  │
// │ interpreter operations as the sum (`0 + c` for a first occurrence, `prev + c` for a repeat,  │
// │ the constant's `0.0 + c ... + (-(-k))`), so the solver receives the same rows, the same      │
// │ coefficient order, the same zeros and the same right sides. Expressions holding numbers other│
// │ than exact ints and floats, and registries whose indices are not small exact ints, take the  │
// │ per-expression arithmetic. `_force_generic` (a module attribute, false at load) forces it.   │
// │                                                                                              │
// │ Linear only: a constant monomial `()` is the expression's constant, `(i, i)` of a binary     │
// │ variable is `x_i`, and any other monomial of degree two or more is refused, never truncated. │
// │ The rule of each monomial is linear_term.hpp's, which both builds drive.                     │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#include <calyxa_core/numbers.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_decode/solver_input.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include "linear_term.hpp"
#include "lintrex.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using calyxa_core::py::for_each_item;
using calyxa_nodes::contains;
using calyxa_nodes::equals;
using calyxa_nodes::get_item;

namespace lintrex {
namespace {

/// Append the text form of a label or subscript to a solver name.
void append_text(std::string &out, nb::handle obj) {
    if (PyLong_CheckExact(obj.ptr())) {
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(obj.ptr(), &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) rt::throw_error();
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, res.ptr);
            return;
        }
    }
    nb::object text = PyUnicode_CheckExact(obj.ptr()) ? nb::borrow(obj) : rt::check(PyObject_Str(obj.ptr()));
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) rt::throw_error(); // a lone surrogate: python-mip could not encode the name either
    out.append(utf8, (size_t)size);
}

// ------------------------------------------------------------------------------------------------
// `_expr_lintrex`: the per-expression arithmetic.

/// The ValueError for a monomial a linear model cannot hold; `term` names it in the model's terms.
[[noreturn]] void not_linear(nb::handle where, nb::handle term) {
    rt::raise(PyExc_ValueError,
              "%U has the term %U, which a MIP model cannot hold: it takes constants, linear terms and "
              "squares of binary variables only",
              where.ptr(), term.ptr());
}

/// "x_0*x_1": a monomial of `_expr_lintrex` named by its python-mip variables (indices without
/// one keep their number).
nb::object mip_term(nb::handle key, nb::handle variable) {
    nb::object parts = rt::check(PyList_New(0));
    calyxa_nodes::for_each(key, [&](nb::object index) {
        PyObject *var = PyDict_GetItemWithError(variable.ptr(), index.ptr());
        if (!var && PyErr_Occurred()) rt::throw_error();
        nb::object name = var ? rt::getattr(var, CX_NAME("name")) : rt::check(PyObject_Repr(index.ptr()));
        rt::check_int(PyList_Append(parts.ptr(), name.ptr()));
    });
    return rt::check(PyUnicode_Join(nb::str("*").ptr(), parts.ptr()));
}

/// The interpreter's `value == 0` (NaN is not 0).
bool is_zero(nb::handle value) {
    int r = PyObject_RichCompareBool(value.ptr(), calyxa_core::int_zero(), Py_EQ);
    if (r < 0) rt::throw_error();
    return r != 0;
}

bool is_binary(nb::handle mip, nb::handle var) {
    nb::object type = rt::getattr(var, CX_NAME("var_type"));
    return equals(type, rt::getattr(mip, CX_NAME("BINARY")));
}

// ------------------------------------------------------------------------------------------------
// transpile_lintrex

struct Builder {
    const rt::Call &c;
    nb::object mip;
    nb::object model;
    calyxa_decode::VariableNames names;
    std::string name_buf;
    nb::object where; ///< the expression being built, as messages name it

    /// Variables in creation order, with the registry index each was made for.
    std::vector<nb::object> vars, var_index;
    /// Registry index -> position in `vars` (-1: none), while every index is a small exact int.
    std::vector<int64_t> by_index;
    bool regular = true;
    nb::object variables; ///< the index -> variable dict, made when the per-expression path needs it

    // Bulk state: per variable, the expression it last appeared in and its entry there; whether it
    // is binary (-1 unknown).
    std::vector<uint64_t> seen;
    std::vector<size_t> entry_of;
    std::vector<int8_t> binary;
    uint64_t generation = 0;
    std::vector<std::pair<size_t, nb::object>> entries;

    void add(nb::handle index, nb::object var) {
        size_t pos = vars.size();
        vars.push_back(var);
        var_index.push_back(nb::borrow(index));
        if (!regular) return;
        int overflow = 0;
        long long i = PyLong_CheckExact(index.ptr()) ? rt::compat::long_as_long_long(index.ptr(), &overflow) : -1;
        // Registries number from 0 without gaps; anything else keeps to the dict.
        if (overflow || i < 0 || (size_t)i > 4 * pos + 1024) {
            regular = false;
            return;
        }
        if ((size_t)i >= by_index.size()) by_index.resize((size_t)i + 1, -1);
        by_index[(size_t)i] = (int64_t)pos; // a repeated index: the later variable, as the dict has it
    }

    nb::handle variable_dict() {
        if (!variables) {
            variables = rt::check(PyDict_New());
            for (size_t i = 0; i < vars.size(); ++i)
                rt::check_int(PyObject_SetItem(variables.ptr(), var_index[i].ptr(), vars[i].ptr()));
        }
        return variables;
    }

    // -------------------------------------------------------------------------------------------
    // Bulk build

    /// Does `coeff` hold only what the bulk build mirrors exactly: tuple keys of exact ints,
    /// exact int or float coefficients?
    static bool bulk_eligible(nb::handle coeff) {
        if (!PyDict_CheckExact(coeff.ptr())) return false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) {
            if (!PyTuple_CheckExact(k)) return false;
            if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v)) return false;
            for (Py_ssize_t j = 0, n = PyTuple_GET_SIZE(k); j < n; ++j)
                if (!PyLong_CheckExact(PyTuple_GET_ITEM(k, j))) return false;
        }
        return true;
    }

    /// Position in `vars` of the variable of registry index `index` (an exact int); -1 when the
    /// dict has no such key, after raising its KeyError.
    size_t lookup(nb::handle index, bool &declined) {
        int overflow = 0;
        long long i = rt::compat::long_as_long_long(index.ptr(), &overflow);
        if (!overflow && i >= 0 && (size_t)i < by_index.size() && by_index[(size_t)i] >= 0)
            return (size_t)by_index[(size_t)i];
        // Absent: the dict raises its KeyError. (It cannot hold the key: every exact int index is
        // in the table; should it ever, the per-expression path takes the expression.)
        nb::object found = get_item(variable_dict(), index);
        declined = true;
        return 0;
    }

    bool binary_at(size_t pos) {
        if (binary[pos] < 0) binary[pos] = is_binary(mip, vars[pos]) ? 1 : 0;
        return binary[pos] == 1;
    }

    void merge(size_t pos, PyObject *coeff) {
        if (seen[pos] != generation) {
            seen[pos] = generation;
            entry_of[pos] = entries.size();
            // `0 + c`: the same number, except that a float -0.0 becomes 0.0.
            nb::object value = nb::borrow(coeff);
            if (PyFloat_CheckExact(coeff) && PyFloat_AS_DOUBLE(coeff) == 0.0 && std::signbit(PyFloat_AS_DOUBLE(coeff)))
                value = rt::check(PyFloat_FromDouble(0.0));
            entries.emplace_back(pos, std::move(value));
        } else {
            auto &slot = entries[entry_of[pos]].second;
            slot = rt::check(PyNumber_Add(slot.ptr(), coeff));
        }
    }

    /// The variable part and the constant part of `_expr_lintrex(expr, variables)`, built at once.
    /// False (nothing done) when the expression is left to the per-expression arithmetic.
    bool bulk_parts(nb::handle coeff, nb::object &dict, nb::object &constant) {
        if (!regular || !bulk_eligible(coeff)) return false;
        if (seen.size() < vars.size()) {
            seen.resize(vars.size(), 0);
            entry_of.resize(vars.size(), 0);
            binary.resize(vars.size(), -1);
        }
        ++generation;
        entries.clear();
        nb::object one = nb::steal(PyLong_FromLong(1));
        constant = rt::check(PyFloat_FromDouble(0.0));
        bool declined = false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        size_t step = 0;
        nb::object hold = nb::borrow(coeff);
        Py_ssize_t size = PyDict_GET_SIZE(coeff.ptr());
        // The rule's steps on an exact tuple key of exact ints and an exact number.
        struct Bulk {
            Builder &b;
            PyObject *key, *value;
            bool &declined;
            PyObject *first_index = nullptr;
            size_t at = 0;
            size_t degree() const { return (size_t)PyTuple_GET_SIZE(key); }
            void first() { first_index = PyTuple_GET_ITEM(key, 0); }
            bool same_indices() const { return equals(first_index, PyTuple_GET_ITEM(key, 1)); }
            bool zero() const { return is_zero(value); }
            [[noreturn]] void refuse() { b.refuse(key); }
            bool variable() {
                at = b.lookup(first_index, declined);
                return !declined;
            }
            bool binary() { return b.binary_at(at); }
        };
        while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) {
            check_signals(++step);
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            Bulk term{*this, k, v, declined};
            switch (rules::linear_term(term)) {
            case rules::Term::Constant: {
                nb::object scaled = rt::check(PyNumber_Multiply(v, one.ptr()));
                constant = rt::check(PyNumber_InPlaceAdd(constant.ptr(), scaled.ptr()));
                continue;
            }
            case rules::Term::Skipped:
                continue;
            case rules::Term::Declined:
                return false;
            case rules::Term::Variable:
                break;
            }
            merge(term.at, v);
            if (PyDict_GET_SIZE(coeff.ptr()) != size)
                rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        dict = rt::check(PyDict_New());
        for (auto &[at, value] : entries)
            rt::check_int(PyDict_SetItem(dict.ptr(), vars[at].ptr(), value.ptr()));
        entries.clear();
        return true;
    }

    [[noreturn]] void refuse(nb::handle key) { not_linear(where, names.monomial(key)); }

    /// What a solver must not receive, refused before `expr` is built, whichever path builds it:
    /// a non-finite number, or a monomial a linear model cannot hold (named in the model's terms).
    /// A monomial over an index without a variable is left to the build (its KeyError).
    void check_input(nb::handle expr, const calyxa_decode::Where &at) {
        where = at.text();
        calyxa_decode::require_finite(expr, at, c[0], names);
        calyxa_core::py::for_each_item(rt::getattr(expr, CX_NAME("coeff")), [&](const nb::object &key, const nb::object &value) {
            Py_ssize_t degree = PyObject_Length(key.ptr());
            if (degree < 0) rt::throw_error();
            if (degree <= 1 || is_zero(value)) return; // a product the data zeroed out adds nothing
            if (degree > 2) refuse(key);
            nb::object first = rt::check(PySequence_GetItem(key.ptr(), 0));
            nb::object second = rt::check(PySequence_GetItem(key.ptr(), 1));
            if (!equals(first, second)) refuse(key);
            PyObject *var = PyDict_GetItemWithError(variable_dict().ptr(), first.ptr());
            if (!var && PyErr_Occurred()) rt::throw_error();
            if (var && !is_binary(mip, var)) refuse(key);
        });
    }

    /// Does the linear row of `expr` (checked by `check_input`) keep no variable: every
    /// coefficient 0 once the square of each binary variable is read as the variable (x - x**2
    /// leaves 0 * x)?
    bool keeps_no_variable(nb::handle expr) {
        nb::object coeff = rt::getattr(expr, CX_NAME("coeff"));
        bool squares = false;
        calyxa_core::py::for_each_item(coeff, [&](const nb::object &key, const nb::object &) {
            Py_ssize_t degree = PyObject_Length(key.ptr());
            if (degree < 0) rt::throw_error();
            squares = squares || degree >= 2;
        });
        if (!squares) return calyxa_decode::constant_only(expr);
        nb::object sums = rt::check(PyDict_New());
        calyxa_core::py::for_each_item(coeff, [&](const nb::object &key, const nb::object &value) {
            Py_ssize_t degree = PyObject_Length(key.ptr());
            if (degree < 0) rt::throw_error();
            if (degree == 0 || is_zero(value)) return; // the constant; a zero product
            nb::object first = rt::check(PySequence_GetItem(key.ptr(), 0));
            PyObject *held = PyDict_GetItemWithError(sums.ptr(), first.ptr());
            if (!held && PyErr_Occurred()) rt::throw_error();
            nb::object sum = held ? rt::check(PyNumber_Add(held, value.ptr())) : nb::borrow(value);
            rt::check_int(PyDict_SetItem(sums.ptr(), first.ptr(), sum.ptr()));
        });
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(sums.ptr(), &pos, &k, &v))
            if (!is_zero(v)) return false;
        return true;
    }

    /// `mip.LinExpr` with the given variable part, constant and sense.
    nb::object linexpr(nb::handle dict, nb::handle constant, nb::handle sense) {
        nb::object lin = rt::call_kw(rt::getattr(mip, CX_NAME("LinExpr")), {},
                                     {{CX_NAME("const"), constant}, {CX_NAME("sense"), sense}});
        rt::call_method(lin, CX_NAME("set_expr"), {dict});
        return lin;
    }

    // -------------------------------------------------------------------------------------------
    // Objective and constraints

    nb::object expression(nb::handle expr) {
        return rt::call(c.global(CX_NAME("_expr_lintrex")), {expr, variable_dict()});
    }

    /// The objective with the compiled objective's constant, so the solver's objective value is
    /// the model's.
    nb::object objective(nb::handle expr, bool bulk) {
        nb::object dict, constant, left;
        if (bulk && bulk_parts(rt::getattr(expr, CX_NAME("coeff")), dict, constant))
            left = linexpr(dict, constant, nb::str(""));
        else
            left = expression(expr);
        nb::object k = rt::getattr(expr, CX_NAME("constant"));
        return rt::check(PyNumber_Add(left.ptr(), k.ptr()));
    }

    /// `left == -constant` (equal) or `left <= -constant`.
    nb::object constraint(nb::handle expr, bool equal, bool bulk) {
        nb::object dict, constant;
        if (bulk && bulk_parts(rt::getattr(expr, CX_NAME("coeff")), dict, constant)) {
            nb::object k = rt::getattr(expr, CX_NAME("constant"));
            if (PyFloat_CheckExact(k.ptr()) || PyLong_CheckExact(k.ptr())) {
                // LinExpr - (-k) adds -(-k) to the constant.
                nb::object neg = rt::check(PyNumber_Negative(k.ptr()));
                nb::object back = rt::check(PyNumber_Negative(neg.ptr()));
                constant = rt::check(PyNumber_InPlaceAdd(constant.ptr(), back.ptr()));
                nb::object sense = rt::getattr(mip, equal ? CX_NAME("EQUAL") : CX_NAME("LESS_OR_EQUAL"));
                return linexpr(dict, constant, sense);
            }
            nb::object left = linexpr(dict, constant, nb::str(""));
            return compare(left, k, equal);
        }
        nb::object left = expression(expr);
        return compare(left, rt::getattr(expr, CX_NAME("constant")), equal);
    }

    static nb::object compare(nb::handle left, nb::handle constant, bool equal) {
        nb::object neg = rt::check(PyNumber_Negative(constant.ptr()));
        return rt::check(PyObject_RichCompare(left.ptr(), neg.ptr(), equal ? Py_EQ : Py_LE));
    }
};

} // namespace

nb::object make_name(std::string &buf, nb::handle label, nb::handle subscripts) {
    buf.clear();
    append_text(buf, label);
    buf.push_back('_');
    bool first = true;
    if (PyTuple_CheckExact(subscripts.ptr())) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(subscripts.ptr()); i < n; ++i) {
            if (!first) buf.push_back('_');
            first = false;
            append_text(buf, PyTuple_GET_ITEM(subscripts.ptr(), i));
        }
    } else {
        calyxa_nodes::for_each(subscripts, [&](nb::object s) {
            if (!first) buf.push_back('_');
            first = false;
            append_text(buf, s);
        });
    }
    return rt::check(PyUnicode_DecodeUTF8(buf.data(), (Py_ssize_t)buf.size(), nullptr));
}

nb::object expr_lintrex(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle expr = c[0], variable = c[1];
    nb::object mip = c.global(CX_NAME("mip"));
    nb::object terms = rt::check(PyList_New(0));
    size_t step = 0;
    for_each_item(rt::getattr(expr, CX_NAME("coeff")), [&](const nb::object &key, const nb::object &coeff) {
        check_signals(++step);
        // The rule's steps on any key and number, through the interpreter.
        struct Generic {
            const nb::object &key, &coeff;
            nb::handle variables, mip;
            nb::object first_index = {}, var = {};
            size_t degree() const {
                Py_ssize_t n = PyObject_Length(key.ptr());
                if (n < 0) rt::throw_error();
                return (size_t)n;
            }
            void first() { first_index = rt::check(PySequence_GetItem(key.ptr(), 0)); }
            bool same_indices() const {
                nb::object second = rt::check(PySequence_GetItem(key.ptr(), 1));
                return equals(first_index, second);
            }
            bool zero() const { return is_zero(coeff); }
            [[noreturn]] void refuse() { not_linear(nb::str("the expression"), mip_term(key, variables)); }
            bool variable() {
                var = get_item(variables, first_index);
                return true;
            }
            bool binary() const { return is_binary(mip, var); }
        };
        Generic monomial{key, coeff, variable, mip};
        nb::object term;
        switch (rules::linear_term(monomial)) {
        case rules::Term::Constant:
            term = coeff; // the sum takes a number as a constant
            break;
        case rules::Term::Variable:
            term = rt::check(PyNumber_Multiply(coeff.ptr(), monomial.var.ptr()));
            break;
        case rules::Term::Skipped: // a zero product the model cannot hold adds nothing: left out
        case rules::Term::Declined:
            return;
        }
        rt::check_int(PyList_Append(terms.ptr(), term.ptr()));
    });
    return rt::call(rt::getattr(mip, CX_NAME("xsum")), {terms});
}

nb::object transpile_lintrex(rt::Call &c) {
    c.arg_exact(1, &PyList_Type, true);
    nb::handle compiled_model = c[0], relax_list = c[1], solver_name = c[2], mip_model = c[3];
    Builder b{c, c.global(CX_NAME("mip")), nb::object(), calyxa_decode::VariableNames(compiled_model)};
    const nb::handle mip = b.mip;

    // Model and sense.
    nb::object problem = rt::getattr(compiled_model, CX_NAME("problem"));
    nb::object minimize = rt::getattr(c.global(CX_NAME("ProblemSense")), CX_NAME("MINIMIZE"));
    bool is_min = equals(rt::getattr(problem, CX_NAME("sense")), minimize);
    nb::object sense = rt::getattr(mip, is_min ? CX_NAME("MINIMIZE") : CX_NAME("MAXIMIZE"));
    bool own_model = mip_model.is_none();
    if (own_model) {
        b.model = rt::call_kw(rt::getattr(mip, CX_NAME("Model")), {},
                              {{CX_NAME("name"), rt::getattr(problem, CX_NAME("name"))},
                               {CX_NAME("sense"), sense},
                               {CX_NAME("solver_name"), solver_name}});
    } else {
        b.model = nb::borrow(mip_model);
    }

    // Variables.
    Registry reg(compiled_model);
    nb::object add_var = rt::getattr(b.model, CX_NAME("add_var"));
    nb::object type, zero = nb::steal(PyLong_FromLong(0)), one = nb::steal(PyLong_FromLong(1));
    walk_variables(
        reg,
        [&](nb::handle label) {
            type = nb::object();
            if (!relax_list.is_none() && contains(relax_list, label))
                type = rt::getattr(mip, CX_NAME("CONTINUOUS"));
        },
        [&](VarKind kind) {
            if (!type) {
                PyObject *name = kind == VarKind::Integer      ? CX_NAME("INTEGER")
                                 : kind == VarKind::Continuous ? CX_NAME("CONTINUOUS")
                                                               : CX_NAME("BINARY");
                type = rt::getattr(mip, name);
            }
        },
        [&](nb::handle label, nb::handle subscripts, nb::handle index, nb::handle bound) {
            nb::object name = make_name(b.name_buf, label, subscripts);
            nb::object lb = bound ? rt::getattr(bound, CX_NAME("lower")) : zero;
            nb::object ub = bound ? rt::getattr(bound, CX_NAME("upper")) : one;
            nb::object var = rt::call_kw(add_var, {name},
                                         {{CX_NAME("lb"), lb}, {CX_NAME("ub"), ub}, {CX_NAME("var_type"), type}});
            b.add(index, std::move(var));
        });

    // The bulk build stands in for the module's own `_expr_lintrex` only.
    bool bulk = !rt::force_generic(c) && calyxa_rt::names_as_loaded(kModule, {"_expr_lintrex", "mip"});

    // Objective (with the problem's sense for a model the caller passed).
    nb::object objective_expr = rt::getattr(compiled_model, CX_NAME("objective"));
    b.check_input(objective_expr, {calyxa_decode::Where::Objective, {}, {}});
    nb::object objective = b.objective(objective_expr, bulk);
    if (!own_model) rt::setattr(b.model, CX_NAME("sense"), sense);
    rt::setattr(b.model, CX_NAME("objective"), objective);

    // Constraints.
    nb::object constraints = rt::getattr(problem, CX_NAME("constraints"));
    nb::object kinds = rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("ConstraintKind"));
    nb::object eq_kind = rt::getattr(kinds, CX_NAME("EQUAL"));
    nb::object le_kind = rt::getattr(kinds, CX_NAME("LESSTHANEQUAL"));
    for_each_item(rt::getattr(compiled_model, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &terms) {
        nb::object kind = rt::getattr(rt::getattr(get_item(constraints, label), CX_NAME("condition")), CX_NAME("kind"));
        bool equal = equals(kind, eq_kind);
        if (!equal && !equals(kind, le_kind)) rt::raise(PyExc_ValueError, "unknown condition");
        for_each_item(terms, [&](const nb::object &key, const nb::object &expr) {
            calyxa_decode::Where at{calyxa_decode::Where::Constraint, label, key};
            b.check_input(expr, at);
            // An instance without variables is decided here: a solver may not be handed a row
            // without variables (CBC's cut generators crash on one).
            if (b.keeps_no_variable(expr)) {
                nb::object value = rt::getattr(expr, CX_NAME("constant"));
                nb::object zero = nb::steal(PyLong_FromLong(0));
                if (rt::truthy(rt::check(PyObject_RichCompare(value.ptr(), zero.ptr(), equal ? Py_EQ : Py_LE))))
                    return; // always met: left out of the model
                nb::object place = at.text();
                rt::raise(PyExc_ValueError,
                          "%U has no variable left, and its value %R (left side minus right side) %s: the "
                          "model is infeasible whatever the solver does",
                          place.ptr(), value.ptr(), equal ? "is not 0" : "is above 0");
            }
            nb::object name = make_name(b.name_buf, label, key);
            nb::object constraint = b.constraint(expr, equal, bulk);
            nb::object pair = nb::make_tuple(constraint, name);
            b.model = rt::check(PyNumber_InPlaceAdd(b.model.ptr(), pair.ptr()));
        });
    });

    return rt::call_kw(c.global(CX_NAME("MIPBuilder")), {},
                       {{CX_NAME("compiled_model"), compiled_model}, {CX_NAME("model"), b.model}});
}

} // namespace lintrex
