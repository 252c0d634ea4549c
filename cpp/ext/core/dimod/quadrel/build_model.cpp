// The dimod bridge, building: a compiled instance as a dimod constrained quadratic model (CQM),
// through `transpile_quadrel_cqm` and `_expr_conversion`.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ What a polynomial becomes is defined by dimod's own arithmetic (`_expr_conversion`): per     │
// │ monomial, QuadraticModel(offset=1) times the single-variable model of each index, times the  │
// │ coefficient, added into the result; then the constant. That is one Python model per          │
// │ monomial. While `_expr_conversion`, `dimod` and `np` are still the names this module bound   │
// │ at load (and `_force_generic` is off), `transpile_quadrel_cqm` computes natively what that   │
// │ arithmetic leaves (class Bulk) and hands dimod each model whole: what each monomial leaves   │
// │ is the rule of cqm_term.hpp (the variables of zero-coefficient terms stay with zero biases;  │
// │ an infinite coefficient makes those biases and the offset NaN). Every bias is a sum in       │
// │ monomial order starting from 0.0, as dimod's `+=` accumulates it;                            │
// │ a custom penalty sums its instances' finished models in order. Anything else (a key of three │
// │ or more indices, an index that is not a registry int, a coefficient or constant that is not  │
// │ an int or a float, a coefficient mapping that is not a plain dict) converts that one         │
// │ expression through `_expr_conversion` itself, so the result is dimod's whatever it holds.    │
// │                                                                                              │
// │ The models reach dimod in bulk: an all-binary model through                                  │
// │ BinaryQuadraticModel.from_numpy_vectors, made a QuadraticModel once; any other model         │
// │ variable by variable, then add_linear_from and add_quadratic_from; each constraint instance  │
// │ through add_constraint_from_iterable once its new variables are in the CQM. The order of     │
// │ variables inside a model is free; the variables, vartypes, bounds, biases, offsets, senses   │
// │ and labels are those of the arithmetic, and the tests compare the two on the example models  │
// │ (`_force_generic` switches the bulk path off).                                               │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#include <calyxa_core/poly_python.hpp>
#include <calyxa_decode/solver_input.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include "cqm_term.hpp"
#include "quadrel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using calyxa_core::py::for_each_item;
using calyxa_nodes::for_each;

namespace quadrel {
namespace {

bool equals(nb::handle a, nb::handle b) {
    return rt::truthy(rt::check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// ------------------------------------------------------------------------------------------------
// Products with continuous variables
//
// dimod has no interactions of real variables; its own refusal names neither the term nor the
// expression, so a monomial of degree two or more holding a continuous variable is refused here,
// in both conversions, with one message.

[[noreturn]] void raise_continuous_product(nb::handle key, nb::handle variable, nb::handle expr) {
    constexpr Py_ssize_t kShown = 300;
    nb::object text = rt::check(PyObject_Repr(expr.ptr()));
    if (PyUnicode_GET_LENGTH(text.ptr()) > kShown) {
        nb::object head = rt::check(PyUnicode_Substring(text.ptr(), 0, kShown));
        text = rt::check(PyUnicode_FromFormat("%U...", head.ptr()));
    }
    rt::raise(PyExc_ValueError,
              "cannot convert the monomial %R of %U: it multiplies the continuous variable %R, "
              "and dimod has no products of real variables",
              key.ptr(), text.ptr(), variable.ptr());
}

/// The first REAL variable of a dimod model, or null (binary quadratic models have none).
nb::object real_variable_of(nb::handle model, nb::handle real) {
    nb::object vartype = rt::getattr(model, CX_NAME("vartype"));
    if (!PyCallable_Check(vartype.ptr())) return {};
    nb::object found;
    for_each(rt::getattr(model, CX_NAME("variables")), [&](nb::object v) {
        if (!found && equals(rt::call(vartype, {v}), real)) found = v;
    });
    return found;
}

// ------------------------------------------------------------------------------------------------
// _expr_conversion: dimod's arithmetic, one monomial at a time

nb::object convert_with_dimod(nb::handle dimod, nb::handle expr, nb::handle var_map) {
    nb::object qm_type = rt::getattr(dimod, CX_NAME("QuadraticModel"));
    nb::object qm = rt::call(qm_type, {});
    nb::object one = py_int(1);
    nb::object real;
    for_each_item(rt::getattr(expr, CX_NAME("coeff")), [&](const nb::object &key, const nb::object &coefficient) {
        std::vector<nb::object> indices;
        for_each(key, [&](nb::object k) { indices.push_back(std::move(k)); });
        nb::object term = rt::call_kw(qm_type, {}, {{CX_NAME("offset"), one}});
        for (const nb::object &k : indices) {
            nb::object model = rt::check(PyObject_GetItem(var_map.ptr(), k.ptr()));
            if (indices.size() >= 2) {
                if (!real) real = rt::getattr(rt::getattr(dimod, CX_NAME("Vartype")), CX_NAME("REAL"));
                if (nb::object v = real_variable_of(model, real)) raise_continuous_product(key, v, expr);
            }
            term = rt::check(PyNumber_InPlaceMultiply(term.ptr(), model.ptr()));
        }
        nb::object scaled = rt::check(PyNumber_Multiply(term.ptr(), coefficient.ptr()));
        qm = rt::check(PyNumber_InPlaceAdd(qm.ptr(), scaled.ptr()));
    });
    nb::object constant = rt::getattr(expr, CX_NAME("constant"));
    return rt::check(PyNumber_InPlaceAdd(qm.ptr(), constant.ptr()));
}

// ------------------------------------------------------------------------------------------------
// Pieces both transpilations share

/// `label + "_" + str(forall_key)`, the dimod label of one constraint instance.
nb::object constraint_label(nb::handle label, nb::handle key) {
    nb::object sep = rt::check(PyUnicode_FromString("_"));
    nb::object head = rt::check(PyNumber_Add(label.ptr(), sep.ptr()));
    nb::object tail = rt::check(PyObject_Str(key.ptr()));
    return rt::check(PyNumber_Add(head.ptr(), tail.ptr()));
}

/// `cqm.add_constraint(qm == 0 / qm <= 0, label=...)`.
void add_constraint_of_model(nb::handle cqm, nb::handle qm, Sense sense, nb::handle label) {
    nb::object zero = py_int(0);
    nb::object comparison =
        rt::check(PyObject_RichCompare(qm.ptr(), zero.ptr(), sense == Sense::Equal ? Py_EQ : Py_LE));
    rt::call_kw(rt::getattr(cqm, CX_NAME("add_constraint")), {comparison}, {{CX_NAME("label"), label}});
}

/// Negate the objective unless the problem minimises (`objective *= -1`).
nb::object oriented_objective(const rt::Call &c, nb::handle compiled, nb::object objective) {
    nb::object sense = rt::getattr(rt::getattr(compiled, CX_NAME("problem")), CX_NAME("sense"));
    nb::object minimize = rt::getattr(c.global(CX_NAME("ProblemSense")), CX_NAME("MINIMIZE"));
    if (equals(sense, minimize)) return objective;
    nb::object minus_one = py_int(-1);
    return rt::check(PyNumber_InPlaceMultiply(objective.ptr(), minus_one.ptr()));
}

nb::object make_builder(const rt::Call &c, nb::handle compiled, nb::handle cqm, nb::handle objective,
                        nb::handle penalties) {
    return rt::call(c.global(CX_NAME("DimodBuilder")), {compiled, cqm, objective, penalties});
}

// ------------------------------------------------------------------------------------------------
// Variable models, as the arithmetic takes them

enum class VT : uint8_t { Binary, Integer, Real };

/// The dict that holds the bounds of `label`: `integer_bound` when it names the label (an
/// integer variable, even when also continuous), else `continuous_bound` (read only then) when it
/// does, else none (a binary variable).
struct BoundSource {
    nb::handle registry;
    nb::object integer_bound, continuous_bound;

    VT kind_of(nb::handle label, nb::object &bounds) {
        if (!integer_bound) integer_bound = rt::getattr(registry, CX_NAME("integer_bound"));
        if (calyxa_nodes::contains(integer_bound, label)) {
            bounds = integer_bound;
            return VT::Integer;
        }
        if (!continuous_bound) continuous_bound = rt::getattr(registry, CX_NAME("continuous_bound"));
        if (calyxa_nodes::contains(continuous_bound, label)) {
            bounds = continuous_bound;
            return VT::Real;
        }
        return VT::Binary;
    }
};

/// `bounds[label][subscripts].lower` and `.upper`, each read through the mappings as the
/// algorithm reads them.
std::pair<nb::object, nb::object> read_bounds(nb::handle bounds, nb::handle label, nb::handle subscripts) {
    auto bound = [&]() {
        nb::object inner = rt::check(PyObject_GetItem(bounds.ptr(), label.ptr()));
        return rt::check(PyObject_GetItem(inner.ptr(), subscripts.ptr()));
    };
    nb::object lower = rt::getattr(bound(), CX_NAME("lower"));
    nb::object upper = rt::getattr(bound(), CX_NAME("upper"));
    return {lower, upper};
}

/// dimod's model of one variable. Bounds dimod refuses (beyond its limits, not numbers) raise
/// dimod's error again with the variable named: dimod's own message names neither.
nb::object single_variable_model(nb::handle dimod, VT type, nb::handle label, nb::handle lower,
                                 nb::handle upper) {
    if (type == VT::Binary) return rt::call(rt::getattr(dimod, CX_NAME("Binary")), {label});
    PyObject *factory = type == VT::Integer ? CX_NAME("Integer") : CX_NAME("Real");
    try {
        return rt::call_kw(rt::getattr(dimod, factory), {label},
                           {{CX_NAME("lower_bound"), lower}, {CX_NAME("upper_bound"), upper}});
    } catch (nb::python_error &e) {
        PyObject *kind = e.matches(PyExc_ValueError)      ? PyExc_ValueError
                         : e.matches(PyExc_TypeError)     ? PyExc_TypeError
                         : e.matches(PyExc_OverflowError) ? PyExc_OverflowError
                                                          : nullptr;
        if (!kind) throw;
        std::vector<nb::object> parts = rt::unpack_exact(label, 2);
        nb::object name = calyxa_decode::instance_name(parts[0], parts[1]);
        nb::object cause = rt::error_value(e);
        nb::object message = rt::check(PyUnicode_FromFormat(
            "%s variable %U has the bounds [%R, %R], which dimod cannot take: %S", type == VT::Integer ? "integer" : "continuous",
            name.ptr(), lower.ptr(), upper.ptr(), cause.ptr()));
        nb::object error = rt::call(nb::handle(kind), {message});
        rt::raise_from(error, e);
    }
}

// ------------------------------------------------------------------------------------------------
// The transpilation through dimod's arithmetic

nb::object transpile_generic(const rt::Call &c, nb::handle compiled) {
    nb::object dimod = c.global(CX_NAME("dimod"));
    nb::object registry = rt::getattr(compiled, CX_NAME("var_map"));
    BoundSource source{registry, {}, {}};
    nb::dict variable_object;
    for_each_item(rt::getattr(registry, CX_NAME("var_map")), [&](const nb::object &label, const nb::object &indices) {
        nb::object bounds;
        VT type = source.kind_of(label, bounds);
        for_each_item(indices, [&](const nb::object &subscripts, const nb::object &index) {
            nb::object key = nb::make_tuple(label, subscripts);
            nb::object lower, upper;
            if (type != VT::Binary) std::tie(lower, upper) = read_bounds(bounds, label, subscripts);
            nb::object model = single_variable_model(dimod, type, key, lower, upper);
            rt::check_int(PyDict_SetItem(variable_object.ptr(), index.ptr(), model.ptr()));
        });
    });

    nb::object cqm = rt::call(rt::getattr(dimod, CX_NAME("ConstrainedQuadraticModel")), {});
    for_each_item(rt::getattr(compiled, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &terms) {
        for_each_item(terms, [&](const nb::object &key, const nb::object &expr) {
            nb::object qm = rt::call(c.global(CX_NAME("_expr_conversion")), {expr, variable_object});
            Sense sense = constraint_sense(c, compiled, label);
            add_constraint_of_model(cqm, qm, sense, constraint_label(label, key));
        });
    });

    nb::dict penalties;
    for_each_item(rt::getattr(compiled, CX_NAME("penalty")), [&](const nb::object &label, const nb::object &terms) {
        nb::object zero = py_float(0.0);
        nb::object acc = rt::call_kw(rt::getattr(dimod, CX_NAME("QuadraticModel")), {}, {{CX_NAME("offset"), zero}});
        for_each_item(terms, [&](const nb::object &, const nb::object &expr) {
            nb::object qm = rt::call(c.global(CX_NAME("_expr_conversion")), {expr, variable_object});
            acc = rt::check(PyNumber_InPlaceAdd(acc.ptr(), qm.ptr()));
        });
        rt::check_int(PyDict_SetItem(penalties.ptr(), label.ptr(), acc.ptr()));
    });

    nb::object objective = rt::call(c.global(CX_NAME("_expr_conversion")),
                                    {rt::getattr(compiled, CX_NAME("objective")), variable_object});
    objective = oriented_objective(c, compiled, std::move(objective));
    return make_builder(c, compiled, cqm, objective, penalties);
}

// ------------------------------------------------------------------------------------------------
// Bulk: the same models, computed natively

/// An open-addressing map from an unordered pair of model positions to the interaction's position.
class PairMap {
  public:
    void clear() {
        for (uint32_t s : used_) table_[s].key = kEmpty;
        used_.clear();
    }
    /// The position stored for (a, b) (either order), or `fresh` stored for it now.
    uint32_t find_or_insert(uint32_t a, uint32_t b, uint32_t fresh, bool &inserted) {
        if (a > b) std::swap(a, b);
        uint64_t key = ((uint64_t)a << 32) | b;
        if ((used_.size() + 1) * 2 > table_.size()) grow();
        size_t mask = table_.size() - 1;
        for (size_t s = hash(key) & mask;; s = (s + 1) & mask) {
            Slot &slot = table_[s];
            if (slot.key == key) {
                inserted = false;
                return slot.value;
            }
            if (slot.key == kEmpty) {
                slot.key = key;
                slot.value = fresh;
                used_.push_back((uint32_t)s);
                inserted = true;
                return fresh;
            }
        }
    }

  private:
    static constexpr uint64_t kEmpty = ~(uint64_t)0;
    struct Slot {
        uint64_t key = kEmpty;
        uint32_t value = 0;
    };
    static size_t hash(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return (size_t)k;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(table_);
        table_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        used_.clear();
        size_t mask = table_.size() - 1;
        for (const Slot &o : old) {
            if (o.key == kEmpty) continue;
            size_t s = hash(o.key) & mask;
            while (table_[s].key != kEmpty) s = (s + 1) & mask;
            table_[s] = o;
            used_.push_back((uint32_t)s);
        }
    }
    std::vector<Slot> table_;
    std::vector<uint32_t> used_;
};

/// One dimod model as the arithmetic leaves it: its variables (registry slots, in order of first
/// occurrence) with their linear biases, its interactions and its offset.
///
/// Interactions are kept one per monomial unless `merge_pairs` is set: dimod adds repeated pairs
/// up itself, in the order given, which is the order of the monomials. Only a custom penalty's
/// instances need their own sums (the penalty adds finished instance models), so they merge.
struct Model {
    bool merge_pairs = false;
    std::vector<uint32_t> vars;
    std::vector<double> linear;
    std::vector<int32_t> qa, qb; ///< positions into vars
    std::vector<double> quad;
    double offset = 0.0;

    // slot -> position, valid where stamp[slot] == generation
    std::vector<uint32_t> stamp, pos;
    uint32_t generation = 0;
    PairMap pairs;

    void reset(size_t slots) {
        vars.clear();
        linear.clear();
        qa.clear();
        qb.clear();
        quad.clear();
        offset = 0.0;
        pairs.clear();
        if (stamp.size() < slots) {
            stamp.assign(slots, 0);
            pos.assign(slots, 0);
            generation = 0;
        }
        if (++generation == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            generation = 1;
        }
    }
    uint32_t position(uint32_t slot) {
        if (stamp[slot] == generation) return pos[slot];
        stamp[slot] = generation;
        pos[slot] = (uint32_t)vars.size();
        vars.push_back(slot);
        linear.push_back(0.0);
        return pos[slot];
    }
    double &interaction(uint32_t a, uint32_t b) {
        if (!merge_pairs) {
            qa.push_back((int32_t)a);
            qb.push_back((int32_t)b);
            quad.push_back(0.0);
            return quad.back();
        }
        bool inserted;
        uint32_t q = pairs.find_or_insert(a, b, (uint32_t)quad.size(), inserted);
        if (inserted) {
            qa.push_back((int32_t)a);
            qb.push_back((int32_t)b);
            quad.push_back(0.0);
        }
        return quad[q];
    }
    /// Add `other`'s finished biases and offset into this model (`+=` of two models).
    void add(const Model &other) { // other.merge_pairs and merge_pairs are set
        std::vector<uint32_t> at(other.vars.size());
        for (size_t p = 0; p < other.vars.size(); ++p) {
            at[p] = position(other.vars[p]);
            linear[at[p]] += other.linear[p];
        }
        for (size_t q = 0; q < other.quad.size(); ++q)
            interaction(at[other.qa[q]], at[other.qb[q]]) += other.quad[q];
        offset += other.offset;
    }
};

/// A number the arithmetic converts to a double as dimod does (an int or a float), or false.
bool plain_number(PyObject *o, double &out) {
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(o, &overflow);
        if (overflow) return false; // the interpreter's conversion decides (OverflowError or not)
        if (v == -1 && PyErr_Occurred()) rt::throw_error();
        out = (double)v; // correctly rounded, as int.__float__
        return true;
    }
    return false;
}

struct Var {
    nb::object name, subscripts, index; ///< the registry entry
    nb::object label;          ///< (name, subscripts), the dimod label
    nb::object lower, upper;   ///< the bound objects as stored (integer and real variables)
    double lo = 0.0, hi = 1.0; ///< as dimod holds them
    VT type = VT::Binary;
    bool in_cqm = false;
};

class Bulk {
  public:
    Bulk(const rt::Call &c, nb::handle compiled) : c_(c), compiled_(compiled) {
        term_.merge_pairs = acc_.merge_pairs = true;
    }

    /// The builder, or null when the registry is not one this path reads (nothing observable
    /// has happened then).
    nb::object run() {
        if (!read_registry()) return {};
        ++g_bulk_runs;
        dimod_ = c_.global(CX_NAME("dimod"));
        nb::object vartype = rt::getattr(dimod_, CX_NAME("Vartype"));
        vt_binary_ = rt::getattr(vartype, CX_NAME("BINARY"));
        vt_integer_ = rt::getattr(vartype, CX_NAME("INTEGER"));
        vt_real_ = rt::getattr(vartype, CX_NAME("REAL"));
        make_variables();

        cqm_ = rt::call(rt::getattr(dimod_, CX_NAME("ConstrainedQuadraticModel")), {});
        add_constraints();
        nb::dict penalties = make_penalties();
        nb::object objective_expr = rt::getattr(compiled_, CX_NAME("objective"));
        nb::object objective = read_expr(objective_expr, inst_) ? to_qm(inst_) : convert(objective_expr);
        objective = oriented_objective(c_, compiled_, std::move(objective));
        return make_builder(c_, compiled_, cqm_, objective, penalties);
    }

  private:
    const rt::Call &c_;
    nb::handle compiled_;
    nb::object registry_, labels_; ///< compiled.var_map and its var_map
    std::vector<Var> vars_;
    std::vector<int32_t> slot_of_index_;
    nb::object dimod_, cqm_, vt_binary_, vt_integer_, vt_real_;
    nb::object variable_object_; ///< dimod's single-variable models, made on first need
    Model inst_, term_, acc_; ///< an expression; a penalty instance and the penalty's sum

    // -- registry --------------------------------------------------------------------------

    /// Exact dicts of exact dicts with small non-negative int indices: the entries, in registry
    /// order, become the slots (a walk of plain dicts, no Python code runs).
    bool read_registry() {
        registry_ = rt::getattr(compiled_, CX_NAME("var_map"));
        labels_ = rt::getattr(registry_, CX_NAME("var_map"));
        if (!PyDict_CheckExact(labels_.ptr())) return false;
        Py_ssize_t pos = 0;
        PyObject *label, *inner;
        while (PyDict_Next(labels_.ptr(), &pos, &label, &inner)) {
            if (!PyDict_CheckExact(inner)) return false;
            Py_ssize_t ipos = 0;
            PyObject *subscripts, *index;
            while (PyDict_Next(inner, &ipos, &subscripts, &index)) {
                if (!PyLong_CheckExact(index)) return false;
                int overflow = 0;
                long long v = rt::compat::long_as_long_long(index, &overflow);
                if (overflow || v < 0 || v >= (long long)INT32_MAX) return false;
                if ((size_t)v >= slot_of_index_.size()) slot_of_index_.resize((size_t)v + 1, -1);
                slot_of_index_[(size_t)v] = (int32_t)vars_.size(); // a repeated index: the later wins
                Var &entry = vars_.emplace_back();
                entry.name = nb::borrow(label);
                entry.subscripts = nb::borrow(subscripts);
                entry.index = nb::borrow(index);
            }
        }
        return true;
    }

    /// Labels, vartypes and bounds, label by label in registry order, with the errors the
    /// single-variable models would raise, in the same order.
    void make_variables() {
        BoundSource source{registry_, {}, {}};
        nb::object bounds;
        VT type = VT::Binary;
        for (size_t s = 0; s < vars_.size(); ++s) {
            if ((s & 4095) == 4095 && PyErr_CheckSignals() < 0) rt::throw_error();
            Var &v = vars_[s];
            if (s == 0 || v.name.ptr() != vars_[s - 1].name.ptr()) type = source.kind_of(v.name, bounds);
            v.label = nb::make_tuple(v.name, v.subscripts);
            v.type = type;
            if (type == VT::Binary) continue;
            std::tie(v.lower, v.upper) = read_bounds(bounds, v.name, v.subscripts);
            if (!accept_bounds(v)) dimod_bounds(v);
        }
    }

    /// The bounds as doubles when dimod surely accepts them (finite, ordered, inside its limits,
    /// an integer between them for an integer variable).
    static bool accept_bounds(Var &v) {
        double lo, hi;
        if (!as_double(v.lower, lo) || !as_double(v.upper, hi)) return false;
        const double limit = v.type == VT::Integer ? 9007199254740991.0 : 1e30; // dimod's float64 limits
        if (!(lo >= -limit && hi <= limit && lo <= hi)) return false;
        if (v.type == VT::Integer && std::ceil(lo) > std::floor(hi)) return false;
        v.lo = lo;
        v.hi = hi;
        return true;
    }

    /// `float(o)` as dimod's bound parameters convert it; false (no error set) when that conversion
    /// fails with a TypeError, ValueError or OverflowError, which dimod's own conversion raises
    /// again with its message. Other errors (MemoryError, KeyboardInterrupt) propagate.
    static bool as_double(nb::handle o, double &out) {
        out = PyFloat_AsDouble(o.ptr());
        if (out != -1.0 || !PyErr_Occurred()) return true;
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            rt::throw_error();
        PyErr_Clear();
        return false;
    }

    /// Bounds that dimod must judge: its single-variable model raises what it raises; bounds it
    /// accepts are read back from the model.
    void dimod_bounds(Var &v) {
        nb::object model = single_variable_model(dimod_, v.type, v.label, v.lower, v.upper);
        v.lo = PyFloat_AsDouble(rt::call_method(model, CX_NAME("lower_bound"), {v.label}).ptr());
        if (PyErr_Occurred()) rt::throw_error();
        v.hi = PyFloat_AsDouble(rt::call_method(model, CX_NAME("upper_bound"), {v.label}).ptr());
        if (PyErr_Occurred()) rt::throw_error();
    }

    nb::handle vartype_of(const Var &v) const {
        return v.type == VT::Binary ? vt_binary_ : v.type == VT::Integer ? vt_integer_ : vt_real_;
    }

    // -- expressions ------------------------------------------------------------------------

    /// Read `expr` into `m`; false when it must take dimod's arithmetic (see the note on top).
    bool read_expr(nb::handle expr, Model &m) {
        m.reset(vars_.size());
        nb::object coeff = rt::getattr(expr, CX_NAME("coeff"));
        if (!PyDict_CheckExact(coeff.ptr())) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        std::vector<uint32_t> factors;
        while (PyDict_Next(coeff.ptr(), &pos, &key, &value)) {
            if (!PyTuple_CheckExact(key)) return false;
            nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
            factors.clear();
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(key); i < n; ++i) {
                PyObject *k = PyTuple_GET_ITEM(key, i);
                if (!PyLong_CheckExact(k)) return false;
                int overflow = 0;
                long long idx = rt::compat::long_as_long_long(k, &overflow);
                if (overflow || idx < 0 || (size_t)idx >= slot_of_index_.size() || slot_of_index_[(size_t)idx] < 0)
                    return false; // dimod's arithmetic meets the missing index (KeyError)
                factors.push_back((uint32_t)slot_of_index_[(size_t)idx]);
            }
            // A binary variable is its own square: x*x*y is x*y, whatever the order of the
            // factors (dimod's own products refuse y*x*x, an interaction times a variable).
            double cd;
            if (!plain_number(value, cd)) return false;
            if (factors.size() > 2)
                rules::reduce_binary_factors(factors, [&](uint32_t f) { return vars_[f].type == VT::Binary; });
            if (factors.size() > 2) {
                if (cd == 0.0) continue; // a product the data zeroed out: nothing to hold
                raise_too_many_factors(held_key, expr);
            }
            const size_t n = factors.size();
            uint32_t slot[2] = {n > 0 ? factors[0] : 0u, n > 1 ? factors[1] : 0u};
            if (n == 2)
                for (uint32_t f : slot)
                    if (vars_[f].type == VT::Real) raise_continuous_product(held_key, vars_[f].label, expr);
            rules::enter_monomial(m, n, slot, n == 2 && slot[0] == slot[1] && vars_[slot[0]].type == VT::Binary, cd);
        }
        double constant;
        if (!plain_number(rt::getattr(expr, CX_NAME("constant")).ptr(), constant)) return false;
        m.offset += constant;
        return true;
    }

    /// A product of more than two variables (after binary squares are read as the variable): a
    /// CQM holds products of two at most.
    [[noreturn]] void raise_too_many_factors(nb::handle key, nb::handle expr) {
        calyxa_decode::VariableNames names(compiled_);
        nb::object where = where_of(expr);
        nb::object term = names.monomial(key);
        rt::raise(PyExc_ValueError,
                  "%U has the term %U, which a CQM cannot hold: dimod's models take products of two variables "
                  "at most",
                  where.ptr(), term.ptr());
    }

    /// Where `expr` sits in the compiled instance, for messages.
    nb::object where_of(nb::handle expr) {
        namespace cd = calyxa_decode;
        if (expr.ptr() == rt::getattr(compiled_, CX_NAME("objective")).ptr()) return cd::Where{cd::Where::Objective, {}, {}}.text();
        nb::object found;
        for (auto [field, kind] : {std::pair{CX_NAME("constraint"), cd::Where::Constraint}, {CX_NAME("penalty"), cd::Where::Penalty}}) {
            for_each_item(rt::getattr(compiled_, field), [&](const nb::object &label, const nb::object &terms) {
                for_each_item(terms, [&](const nb::object &key, const nb::object &e) {
                    if (!found && e.ptr() == expr.ptr()) found = cd::Where{kind, label, key}.text();
                });
            });
            if (found) return found;
        }
        return nb::str("an expression");
    }

    /// `_expr_conversion(expr, variable_object)` with dimod's single-variable models, made for
    /// every registry entry on first need, exactly as the arithmetic's transpilation makes them.
    nb::object convert(nb::handle expr) {
        if (!variable_object_) {
            nb::dict models;
            for (const Var &v : vars_) {
                nb::object model = single_variable_model(dimod_, v.type, v.label, v.lower, v.upper);
                rt::check_int(PyDict_SetItem(models.ptr(), v.index.ptr(), model.ptr()));
            }
            variable_object_ = models;
        }
        return rt::call(c_.global(CX_NAME("_expr_conversion")), {expr, variable_object_});
    }

    // -- dimod models -------------------------------------------------------------------------

    nb::object labels_of(const Model &m) const {
        nb::object out = rt::check(PyList_New((Py_ssize_t)m.vars.size()));
        for (size_t p = 0; p < m.vars.size(); ++p)
            PyList_SET_ITEM(out.ptr(), (Py_ssize_t)p, nb::object(vars_[m.vars[p]].label).release().ptr());
        return out;
    }

    template <class T> nb::object numpy_vector(const std::vector<T> &data, PyObject *dtype_name) const {
        nb::object bytes = rt::check(
            PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(data.data()), (Py_ssize_t)(data.size() * sizeof(T))));
        nb::object np = c_.global(CX_NAME("np"));
        return rt::call(rt::getattr(np, CX_NAME("frombuffer")), {bytes, rt::getattr(np, dtype_name)});
    }

    /// A new dimod.QuadraticModel holding `m`.
    nb::object to_qm(const Model &m) {
        nb::object qm_type = rt::getattr(dimod_, CX_NAME("QuadraticModel"));
        bool binary = !m.vars.empty();
        for (uint32_t s : m.vars) binary = binary && vars_[s].type == VT::Binary;
        if (binary) {
            // All-binary: built from vectors in dimod's C++ and converted once.
            // positions stay below 2**31 (slots are int32), so the index vectors go as int32
            nb::object quadratic = nb::make_tuple(numpy_vector(m.qa, CX_NAME("int32")), numpy_vector(m.qb, CX_NAME("int32")),
                                                  numpy_vector(m.quad, CX_NAME("float64")));
            nb::object from_vectors =
                rt::getattr(rt::getattr(dimod_, CX_NAME("BinaryQuadraticModel")), CX_NAME("from_numpy_vectors"));
            nb::object bqm = rt::call_kw(from_vectors, {numpy_vector(m.linear, CX_NAME("float64")), quadratic, py_float(m.offset), vt_binary_},
                                         {{CX_NAME("variable_order"), labels_of(m)}});
            return rt::call_method(qm_type, CX_NAME("from_bqm"), {bqm});
        }
        nb::object qm = rt::call(qm_type, {});
        nb::object add_variable = rt::getattr(qm, CX_NAME("add_variable"));
        nb::object linear = rt::check(PyList_New(0));
        for (size_t p = 0; p < m.vars.size(); ++p) {
            // dimod's forwarding wrapper stores the forwarded method on the model at its first
            // call; the second lookup finds that and skips the wrapper from then on.
            if (p == 1) add_variable = rt::getattr(qm, CX_NAME("add_variable"));
            const Var &v = vars_[m.vars[p]];
            if (v.type == VT::Binary)
                rt::call(add_variable, {vt_binary_, v.label});
            else
                rt::call_kw(add_variable, {vartype_of(v), v.label},
                            {{CX_NAME("lower_bound"), py_float(v.lo)}, {CX_NAME("upper_bound"), py_float(v.hi)}});
            if (m.linear[p] != 0.0 || std::isnan(m.linear[p]))
                rt::check_int(PyList_Append(linear.ptr(), nb::make_tuple(v.label, py_float(m.linear[p])).ptr()));
        }
        rt::call_method(qm, CX_NAME("add_linear_from"), {linear});
        if (!m.quad.empty()) {
            nb::object quadratic = rt::check(PyList_New((Py_ssize_t)m.quad.size()));
            for (size_t q = 0; q < m.quad.size(); ++q) {
                nb::object t = nb::make_tuple(vars_[m.vars[m.qa[q]]].label, vars_[m.vars[m.qb[q]]].label, py_float(m.quad[q]));
                PyList_SET_ITEM(quadratic.ptr(), (Py_ssize_t)q, t.release().ptr());
            }
            rt::call_method(qm, CX_NAME("add_quadratic_from"), {quadratic});
        }
        rt::setattr(qm, CX_NAME("offset"), py_float(m.offset));
        return qm;
    }

    /// The variables of `m` that the CQM does not hold yet, added with their vartypes and bounds:
    /// one `add_variables` call per vartype and pair of bounds (the order of a CQM's variables is
    /// free, and integer variables mostly share a few bounds).
    void add_new_variables(const Model &m) {
        struct Group {
            VT type;
            double lo, hi;
            nb::object labels;
        };
        std::vector<Group> groups;
        auto group_of = [&](const Var &v) -> Group & {
            double lo = v.type == VT::Binary ? 0.0 : v.lo, hi = v.type == VT::Binary ? 1.0 : v.hi;
            for (Group &g : groups) // few groups: a linear search
                if (g.type == v.type && std::memcmp(&g.lo, &lo, sizeof lo) == 0 && std::memcmp(&g.hi, &hi, sizeof hi) == 0)
                    return g;
            return groups.emplace_back(Group{v.type, lo, hi, rt::check(PyList_New(0))});
        };
        for (uint32_t s : m.vars) {
            Var &v = vars_[s];
            if (v.in_cqm) continue;
            v.in_cqm = true;
            rt::check_int(PyList_Append(group_of(v).labels.ptr(), v.label.ptr()));
            if (groups.size() > 64) flush(groups); // bounds that hardly repeat: keep the search short
        }
        flush(groups);
    }

    template <class Groups> void flush(Groups &groups) {
        nb::object add_variables = rt::getattr(cqm_, CX_NAME("add_variables"));
        for (auto &g : groups) {
            if (g.type == VT::Binary)
                rt::call(add_variables, {vt_binary_, g.labels});
            else
                rt::call_kw(add_variables, {g.type == VT::Integer ? vt_integer_ : vt_real_, g.labels},
                            {{CX_NAME("lower_bound"), py_float(g.lo)}, {CX_NAME("upper_bound"), py_float(g.hi)}});
        }
        groups.clear();
    }

    /// `cqm.add_constraint_from_iterable` with the terms of `m`: its linear terms, interactions
    /// and offset, against a right side of 0.
    void add_constraint(const Model &m, Sense sense, nb::handle label) {
        add_new_variables(m);
        Py_ssize_t n = (Py_ssize_t)(m.vars.size() + m.quad.size() + 1), k = 0;
        nb::object terms = rt::check(PyList_New(n));
        for (size_t p = 0; p < m.vars.size(); ++p)
            PyList_SET_ITEM(terms.ptr(), k++, nb::make_tuple(vars_[m.vars[p]].label, py_float(m.linear[p])).release().ptr());
        for (size_t q = 0; q < m.quad.size(); ++q)
            PyList_SET_ITEM(terms.ptr(), k++,
                            nb::make_tuple(vars_[m.vars[m.qa[q]]].label, vars_[m.vars[m.qb[q]]].label, py_float(m.quad[q]))
                                .release()
                                .ptr());
        PyList_SET_ITEM(terms.ptr(), k++, nb::make_tuple(py_float(m.offset)).release().ptr());
        nb::object sense_text = rt::check(PyUnicode_FromString(sense == Sense::Equal ? "==" : "<="));
        rt::call_method(cqm_, CX_NAME("add_constraint_from_iterable"), {terms, sense_text, py_int(0), label});
    }

    void add_constraints() {
        for_each_item(rt::getattr(compiled_, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &terms) {
            for_each_item(terms, [&](const nb::object &key, const nb::object &expr) {
                if (read_expr(expr, inst_)) {
                    Sense sense = constraint_sense(c_, compiled_, label);
                    add_constraint(inst_, sense, constraint_label(label, key));
                } else {
                    nb::object qm = convert(expr);
                    Sense sense = constraint_sense(c_, compiled_, label);
                    add_constraint_of_model(cqm_, qm, sense, constraint_label(label, key));
                }
                if (PyErr_CheckSignals() < 0) rt::throw_error();
            });
        });
    }

    nb::dict make_penalties() {
        nb::dict penalties;
        for_each_item(rt::getattr(compiled_, CX_NAME("penalty")), [&](const nb::object &label, const nb::object &terms) {
            acc_.reset(vars_.size());
            bool native = true;
            for_each_item(terms, [&](const nb::object &, const nb::object &expr) {
                if (!native) return;
                if (read_expr(expr, term_))
                    acc_.add(term_);
                else
                    native = false;
                if (PyErr_CheckSignals() < 0) rt::throw_error();
            });
            nb::object model;
            if (native) {
                model = to_qm(acc_);
            } else {
                // One instance takes dimod's arithmetic: so does the whole sum, from the start.
                nb::object zero = py_float(0.0);
                model = rt::call_kw(rt::getattr(dimod_, CX_NAME("QuadraticModel")), {}, {{CX_NAME("offset"), zero}});
                for_each_item(terms, [&](const nb::object &, const nb::object &expr) {
                    nb::object qm = convert(expr);
                    model = rt::check(PyNumber_InPlaceAdd(model.ptr(), qm.ptr()));
                });
            }
            rt::check_int(PyDict_SetItem(penalties.ptr(), label.ptr(), model.ptr()));
        });
        return penalties;
    }
};

/// NaN and infinities never reach dimod: every polynomial the builder converts is checked first.
void check_inputs(nb::handle compiled) {
    namespace cd = calyxa_decode;
    cd::VariableNames names(compiled);
    cd::require_finite(rt::getattr(compiled, CX_NAME("objective")), {cd::Where::Objective, {}, {}}, compiled, names);
    for_each_item(rt::getattr(compiled, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &terms) {
        for_each_item(terms, [&](const nb::object &key, const nb::object &expr) {
            cd::require_finite(expr, {cd::Where::Constraint, label, key}, compiled, names);
        });
    });
    for_each_item(rt::getattr(compiled, CX_NAME("penalty")), [&](const nb::object &label, const nb::object &terms) {
        for_each_item(terms, [&](const nb::object &key, const nb::object &expr) {
            cd::require_finite(expr, {cd::Where::Penalty, label, key}, compiled, names);
        });
    });
}

} // namespace

Sense constraint_sense(const rt::Call &c, nb::handle compiled, nb::handle label) {
    nb::object constraints = rt::getattr(rt::getattr(compiled, CX_NAME("problem")), CX_NAME("constraints"));
    nb::object constraint = rt::check(PyObject_GetItem(constraints.ptr(), label.ptr()));
    nb::object kind = rt::getattr(rt::getattr(constraint, CX_NAME("condition")), CX_NAME("kind"));
    nb::object kinds = rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("ConstraintKind"));
    if (equals(kind, rt::getattr(kinds, CX_NAME("EQUAL")))) return Sense::Equal;
    if (equals(kind, rt::getattr(kinds, CX_NAME("LESSTHANEQUAL")))) return Sense::LessEqual;
    rt::raise(PyExc_ValueError, "unknown condition");
}

nb::object expr_conversion(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    return convert_with_dimod(c.global(CX_NAME("dimod")), c[0], c[1]);
}

nb::object transpile_quadrel_cqm(rt::Call &c) {
    nb::handle compiled = c[0];
    check_inputs(compiled);
    if (!rt::force_generic(c) && calyxa_rt::names_as_loaded(kModule, {"_expr_conversion", "dimod", "np"})) {
        if (nb::object builder = Bulk(c, compiled).run()) return builder;
    }
    return transpile_generic(c, compiled);
}

} // namespace quadrel
