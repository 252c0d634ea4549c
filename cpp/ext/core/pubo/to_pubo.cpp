// to_pubo: a compiled instance as the binary polynomials of a Hexmold.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ Every polynomial of the compiled instance is over variable indices; a QUBO sampler sees bits.│
// │ A binary variable is its own bit (its registry index); an integer variable is replaced by    │
// │ its log encoding lower + sum w_k b_k on fresh bits numbered from `var_num` up, so no bit sits│
// │ on a registry index; a continuous variable cannot be held and is refused.                    │
// │                                                                                              │
// │ Per polynomial: the encoding substitution (each monomial expanded over the encodings of its  │
// │ factors, constant monomials folded into the constant), then `binary_multiply_reduction`      │
// │ (keys to sorted distinct indices, a bit being its own square). A constraint instance h gets  │
// │ the linear model of h and the squared model of h^2 (`square_coeff`, then the reduction); an  │
// │ inequality h <= 0 first gains a slack s in [0, max(0, -L)] on fresh bits, L the least value  │
// │ of h over the variable bounds by interval arithmetic, so under the weights (1, 1) the        │
// │ penalty (h + s)(h + s + 1) is zero exactly when h <= 0 with the fitting s and positive       │
// │ otherwise. The objective is negated for a maximisation (samplers minimise).                  │
// │                                                                                              │
// │ Two paths give the same models, keys in the same order, values of the same types; both drive │
// │ the rules of calyxa_core/rules/ (integer_encoding.hpp for the substitution, qubo_key.hpp for │
// │ the reduction):                                                                              │
// │ - generic: the encoding on Python objects, then `binary_multiply_reduction`, `square_coeff`, │
// │   `BinaryModel` called through this module's namespace (patching any of them takes effect);  │
// │ - native (while those names are as loaded and `_force_generic` is false): the same steps on  │
// │   native terms (calyxa_core/binary_poly.hpp), one dict built per model, the key tuples of the│
// │   compiled polynomial reused wherever a key comes out unchanged. A polynomial with numbers   │
// │   other than exact ints and floats takes the generic steps.                                  │
// │ `_fast_path_runs` counts the models built natively since load (for the tests).               │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#include <calyxa_core/binary_poly.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_core/rules/integer_encoding.hpp>
#include <calyxa_core/rules/qubo_key.hpp>
#include <calyxa_core/whole_number.hpp>
#include <calyxa_decode/solver_input.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace cpy = calyxa_core::py;
namespace bp = calyxa_core::binary_poly;
namespace qubo_key = calyxa_core::rules::qubo_key;
namespace encoding = calyxa_core::rules::integer_encoding;
using calyxa_core::whole_number;

using calyxa_decode::instance_name;

namespace {

constexpr const char *kModule = "calyxa_transpiler.core.pubo.to_pubo";

// ------------------------------------------------------------------------------------------------
// Small helpers

nb::object py_int(long long v) { return rt::check(PyLong_FromLongLong(v)); }

bool compare(nb::handle a, nb::handle b, int op) {
    return rt::truthy(rt::check(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

nb::object get_item(nb::handle mapping, nb::handle key) {
    return rt::check(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    rt::check_int(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

/// The index a key entry names, checked against the registry's size.
Py_ssize_t variable_index(nb::handle entry, Py_ssize_t var_num) {
    Py_ssize_t i = PyNumber_AsSsize_t(entry.ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) rt::throw_error();
    if (i < 0 || i >= var_num)
        rt::raise(PyExc_ValueError, "a polynomial holds the variable index %R, which the registry does not hold",
                  entry.ptr());
    return i;
}

// ------------------------------------------------------------------------------------------------
// The encodings: one entry per registry index

/// The encoding polynomial of an integer variable, read once: x = lower + sum coeff[key] * bits.
struct Encoding {
    nb::object lower;
    bool lower_nonzero = false;
    std::vector<std::pair<nb::object, nb::object>> terms; ///< (key tuple of bits, weight)
    nb::object least, most;                               ///< the bounds, for the slack's interval
};

struct Encodings {
    Py_ssize_t var_num = 0;
    std::vector<std::unique_ptr<Encoding>> by_index; ///< null: a binary variable
    nb::object next_bit;                             ///< the next fresh bit (a Python int)
    nb::object spoolexr;                             ///< label -> IntegerEncoder
};

/// Read an encoding pair (coeff, lower) as `log_encoding(...).polynomial()` gives it.
std::unique_ptr<Encoding> read_encoding(nb::handle pair, nb::handle lower_bound, nb::handle upper_bound) {
    auto e = std::make_unique<Encoding>();
    std::vector<nb::object> parts = rt::unpack_exact(pair, 2);
    cpy::for_each_item(parts[0], [&](const nb::object &k, const nb::object &w) {
        e->terms.emplace_back(rt::check(PySequence_Tuple(k.ptr())), w);
    });
    e->lower = parts[1];
    nb::object zero = py_int(0);
    e->lower_nonzero = compare(e->lower, zero, Py_NE);
    e->least = nb::borrow(lower_bound);
    e->most = nb::borrow(upper_bound);
    return e;
}

/// A fresh encoding from `log_encoding` (this module's name, looked up now), its bits taken from
/// `next_bit` on.
nb::object new_encoding(const rt::Call &c, Encodings &enc, nb::handle name, nb::handle lower, nb::handle upper) {
    nb::object e = rt::call(c.global(CX_NAME("log_encoding")), {name, lower, upper, enc.next_bit});
    nb::object count = py_int((long long)PyObject_Length(rt::getattr(e, CX_NAME("bits")).ptr()));
    if (PyErr_Occurred()) rt::throw_error();
    enc.next_bit = rt::check(PyNumber_Add(enc.next_bit.ptr(), count.ptr()));
    return e;
}

Encodings read_registry(const rt::Call &c, nb::handle registry) {
    Encodings enc;
    nb::object var_map = rt::getattr(registry, CX_NAME("var_map"));
    nb::object var_num = rt::getattr(registry, CX_NAME("var_num"));
    enc.var_num = PyNumber_AsSsize_t(var_num.ptr(), PyExc_OverflowError);
    if (enc.var_num == -1 && PyErr_Occurred()) rt::throw_error();
    if (enc.var_num < 0) rt::raise(PyExc_ValueError, "the registry's var_num is negative: %R", var_num.ptr());
    enc.by_index.resize((size_t)enc.var_num);
    enc.next_bit = rt::check(PyNumber_Index(var_num.ptr()));

    // A QUBO has no place for a real value: refuse the first continuous variable.
    cpy::for_each_item(rt::getattr(registry, CX_NAME("continuous_bound")), [&](const nb::object &label,
                                                                               const nb::object &inner) {
        cpy::for_each_item(inner, [&](const nb::object &subscripts, const nb::object &) {
            nb::object name = instance_name(label, subscripts);
            rt::raise(PyExc_ValueError,
                      "continuous variable %U cannot be encoded in binary variables; a QUBO holds binary "
                      "and integer variables only",
                      name.ptr());
        });
    });

    enc.spoolexr = rt::check(PyDict_New());
    nb::object encoder_cls = c.global(CX_NAME("IntegerEncoder"));
    cpy::for_each_item(rt::getattr(registry, CX_NAME("integer_bound")), [&](const nb::object &label,
                                                                            const nb::object &inner) {
        nb::object indices = get_item(var_map, label);
        nb::object encoded_int = rt::check(PyDict_New());
        nb::object decoders = rt::check(PyDict_New());
        cpy::for_each_item(inner, [&](const nb::object &subscripts, const nb::object &bound) {
            nb::object index = get_item(indices, subscripts);
            Py_ssize_t i = variable_index(index, enc.var_num);
            nb::object name = instance_name(label, subscripts);
            nb::object e = new_encoding(c, enc, name, rt::getattr(bound, CX_NAME("lower")),
                                        rt::getattr(bound, CX_NAME("upper")));
            nb::object pair = rt::call_method(e, CX_NAME("polynomial"), {});
            set_item(encoded_int, index, pair);
            set_item(decoders, index, e);
            enc.by_index[(size_t)i] =
                read_encoding(pair, rt::getattr(e, CX_NAME("lower")), rt::getattr(e, CX_NAME("upper")));
        });
        nb::object encoder = rt::call(encoder_cls, {label, encoded_int, decoders});
        set_item(enc.spoolexr, label, encoder);
    });
    return enc;
}

// ------------------------------------------------------------------------------------------------
// The slack of an inequality

/// The least value of h over the variable bounds, by interval arithmetic per monomial (a binary
/// variable in [0, 1]), in Python ints. h's coefficients and constant must be whole numbers.
nb::object least_value(nb::handle poly, const Encodings &enc, nb::handle name) {
    nb::object zero = py_int(0), one = py_int(1);
    auto add = [](const nb::object &a, const nb::object &b) { return rt::check(PyNumber_Add(a.ptr(), b.ptr())); };
    auto mul = [](const nb::object &a, const nb::object &b) {
        return rt::check(PyNumber_Multiply(a.ptr(), b.ptr()));
    };
    auto min = [](const nb::object &a, const nb::object &b) { return compare(b, a, Py_LT) ? b : a; };
    auto max = [](const nb::object &a, const nb::object &b) { return compare(b, a, Py_GT) ? b : a; };

    nb::object least = zero;
    bp::SignalCheck signals;
    cpy::for_each_item(rt::getattr(poly, CX_NAME("coeff")), [&](const nb::object &key, const nb::object &value) {
        signals.tick();
        nb::object c = whole_number(value);
        if (!c)
            rt::raise(PyExc_ValueError,
                      "constraint %U: an inequality needs whole-number coefficients to take a slack variable, "
                      "but the coefficient of %R is %R",
                      name.ptr(), key.ptr(), value.ptr());
        nb::object lo = one, hi = one;
        nb::object items = rt::check(PySequence_Tuple(key.ptr()));
        for (Py_ssize_t k = 0, n = PyTuple_GET_SIZE(items.ptr()); k < n; ++k) {
            const Encoding *e = enc.by_index[(size_t)variable_index(PyTuple_GET_ITEM(items.ptr(), k), enc.var_num)].get();
            if (!e) { // [lo, hi] * [0, 1]
                lo = min(lo, zero);
                hi = max(hi, zero);
                continue;
            }
            nb::object p1 = mul(lo, e->least), p2 = mul(lo, e->most), p3 = mul(hi, e->least), p4 = mul(hi, e->most);
            lo = min(min(p1, p2), min(p3, p4));
            hi = max(max(p1, p2), max(p3, p4));
        }
        least = add(least, mul(c, compare(c, zero, Py_GE) ? lo : hi));
    });
    nb::object constant = rt::getattr(poly, CX_NAME("constant"));
    nb::object k = whole_number(constant);
    if (!k)
        rt::raise(PyExc_ValueError,
                  "constraint %U: an inequality needs a whole-number constant to take a slack variable, but "
                  "its constant is %R",
                  name.ptr(), constant.ptr());
    return add(least, k);
}

// ------------------------------------------------------------------------------------------------
// The generic path: Python objects throughout

/// The encoding substitution of (coeff, constant): a new dict over bit keys (not reduced) and the
/// constant. Each monomial is expanded factor by factor, in key order: a binary factor appends its
/// index to every term; an integer factor replaces every term t by t * lower (when lower != 0)
/// followed by t * w under t's key plus the bits of w, for every term of its encoding in order.
/// Terms with an empty key add into the constant (constant + term); the others enter the dict
/// (held + term when the key is there). A monomial of binary factors only keeps its key object.
std::pair<nb::object, nb::object> encode_generic(nb::handle coeff, nb::handle constant, const Encodings &enc) {
    struct Term {
        std::vector<nb::object> bits;
        nb::object value;
    };
    using BitTerm = std::pair<nb::object, nb::object>; // (key tuple of bits, weight)
    struct Substitution {
        const Encodings &enc;
        PyObject *items;
        bool &binary_only;
        const Encoding *encoding(size_t p) {
            const Encoding *e = enc.by_index[(size_t)variable_index(PyTuple_GET_ITEM(items, (Py_ssize_t)p), enc.var_num)].get();
            binary_only = binary_only && !e;
            return e;
        }
        void append_bit(Term &t, size_t p) { t.bits.push_back(nb::borrow(PyTuple_GET_ITEM(items, (Py_ssize_t)p))); }
        bool lower_nonzero(const Encoding &e) const { return e.lower_nonzero; }
        Term times_lower(const Term &t, const Encoding &e) {
            return Term{t.bits, rt::check(PyNumber_Multiply(t.value.ptr(), e.lower.ptr()))};
        }
        const std::vector<BitTerm> &bit_terms(const Encoding &e) const { return e.terms; }
        Term times_weight(const Term &t, const BitTerm &b) {
            Term u{t.bits, rt::check(PyNumber_Multiply(t.value.ptr(), b.second.ptr()))};
            for (Py_ssize_t k = 0, n = PyTuple_GET_SIZE(b.first.ptr()); k < n; ++k)
                u.bits.push_back(nb::borrow(PyTuple_GET_ITEM(b.first.ptr(), k)));
            return u;
        }
    };
    nb::object out = rt::check(PyDict_New());
    nb::object total = nb::borrow(constant);
    bp::SignalCheck signals;
    std::vector<Term> terms, next;
    cpy::for_each_item(coeff, [&](const nb::object &key, const nb::object &value) {
        signals.tick();
        nb::object items = rt::check(PySequence_Tuple(key.ptr()));
        bool binary_only = true;
        terms.clear();
        terms.push_back(Term{{}, value});
        encoding::substitute(terms, next, (size_t)PyTuple_GET_SIZE(items.ptr()),
                             Substitution{enc, items.ptr(), binary_only});
        struct Placement {
            nb::object &out, &total;
            const nb::object &key;
            bool binary_only;
            static nb::object add(const nb::object &a, const nb::object &b) {
                return rt::check(PyNumber_Add(a.ptr(), b.ptr()));
            }
            bool no_bits(const Term &t) const { return t.bits.empty(); }
            void into_constant(Term &t) { total = add(total, t.value); }
            void enter(Term &t) {
                nb::object k = binary_only && PyTuple_CheckExact(key.ptr()) ? key : nb::object();
                if (!k) {
                    k = rt::check(PyTuple_New((Py_ssize_t)t.bits.size()));
                    for (size_t b = 0; b < t.bits.size(); ++b)
                        PyTuple_SET_ITEM(k.ptr(), (Py_ssize_t)b, t.bits[b].release().ptr());
                }
                PyObject *found = PyDict_GetItemWithError(out.ptr(), k.ptr());
                if (!found && PyErr_Occurred()) rt::throw_error();
                nb::object held = nb::borrow(found);
                set_item(out, k, qubo_key::held_sum(found ? &held : nullptr, t.value, &Placement::add));
            }
        };
        encoding::place_terms(terms, Placement{out, total, key, binary_only});
    });
    return {out, total};
}

/// The linear model of a polynomial plus the slack terms `slack` (fresh one-bit keys, after the
/// encoded terms), every term and the constant negated when `negate`, then reduced.
nb::object linear_generic(const rt::Call &c, nb::handle poly, const Encodings &enc, const Encoding *slack,
                          bool negate) {
    nb::object coeff = rt::getattr(poly, CX_NAME("coeff"));
    nb::object constant = rt::getattr(poly, CX_NAME("constant"));
    auto [terms, total] = encode_generic(coeff, constant, enc);
    if (slack)
        for (const auto &[bits, w] : slack->terms) set_item(terms, bits, w);
    if (negate) {
        nb::object flipped = rt::check(PyDict_New());
        cpy::for_each_item(terms, [&](const nb::object &k, const nb::object &v) {
            set_item(flipped, k, rt::check(PyNumber_Negative(v.ptr())));
        });
        terms = flipped;
        total = rt::check(PyNumber_Negative(total.ptr()));
    }
    nb::object reduced = rt::call(c.global(CX_NAME("binary_multiply_reduction")), {terms});
    return rt::call(c.global(CX_NAME("BinaryModel")), {reduced, total});
}

nb::object squared_generic(const rt::Call &c, nb::handle linear) {
    nb::object square = rt::call(c.global(CX_NAME("square_coeff")),
                                 {rt::getattr(linear, CX_NAME("coeff")), rt::getattr(linear, CX_NAME("constant"))});
    std::vector<nb::object> pair = rt::unpack_exact(square, 2);
    nb::object reduced = rt::call(c.global(CX_NAME("binary_multiply_reduction")), {pair[0]});
    return rt::call(c.global(CX_NAME("BinaryModel")), {reduced, pair[1]});
}


// ------------------------------------------------------------------------------------------------
// The native path: the same steps on native terms

using bp::Num;
using P = cpy::PyPolicy;

/// An encoding with native numbers; null when one of its numbers or bits is not native.
struct NativeEncoding {
    struct Bits {
        calyxa_core::IndexKey key;
        nb::object tuple; ///< the key tuple itself, whose int objects new keys take over
        Num weight;
    };
    Num lower;
    bool lower_nonzero = false;
    std::vector<Bits> terms;
};

std::unique_ptr<NativeEncoding> native_encoding(const Encoding &e) {
    auto n = std::make_unique<NativeEncoding>();
    if (!bp::native_number(e.lower, n->lower)) return nullptr;
    n->lower_nonzero = e.lower_nonzero;
    for (const auto &[bits, w] : e.terms) {
        NativeEncoding::Bits b{{}, bits, {}};
        for (Py_ssize_t k = 0, nb_ = PyTuple_GET_SIZE(bits.ptr()); k < nb_; ++k) {
            PyObject *o = PyTuple_GET_ITEM(bits.ptr(), k);
            if (!PyLong_CheckExact(o)) return nullptr;
            int overflow = 0;
            long long x = rt::compat::long_as_long_long(o, &overflow);
            if (overflow) return nullptr;
            b.key.push_back(x);
        }
        if (!bp::native_number(w, b.weight)) return nullptr;
        n->terms.push_back(std::move(b));
    }
    return n;
}

/// A new key tuple of the (borrowed) int objects `items`, untracked as a collection would leave it.
PyObject *key_tuple(const std::vector<PyObject *> &items) {
    PyObject *t = PyTuple_New((Py_ssize_t)items.size());
    if (!t) return nullptr;
    for (size_t k = 0; k < items.size(); ++k) PyTuple_SET_ITEM(t, (Py_ssize_t)k, Py_NewRef(items[k]));
    PyObject_GC_UnTrack(t);
    return t;
}

Num negated(const Num &v) {
    if (v.is_float()) return Num::real(-v.as_float());
    if (v.is_int() && v.as_int() != std::numeric_limits<int64_t>::min()) return Num::integer(-v.as_int());
    nb::object o = cpy::to_object(v);
    return cpy::from_object(rt::check(PyNumber_Negative(o.ptr())));
}

struct NativeTable {
    bool ok = true;
    std::vector<std::unique_ptr<NativeEncoding>> by_index; ///< null: a binary variable

    explicit NativeTable(const Encodings &enc) : by_index(enc.by_index.size()) {
        for (size_t i = 0; i < by_index.size() && ok; ++i)
            if (enc.by_index[i]) ok = (by_index[i] = native_encoding(*enc.by_index[i])) != nullptr;
    }
    bool in_range(int64_t i) const { return i >= 0 && (uint64_t)i < by_index.size(); }
};

/// One float object per distinct value (bit for bit, so -0.0 and NaN payloads stay apart) for the
/// first few thousand values: the objective of a large model repeats a few data values over and
/// over (TSP: a distance per pair of cities), and a float object per entry would be a quarter of
/// the model's memory. Past the cap, values are made per use.
class FloatPool {
  public:
    PyObject *get(double x) { // borrowed, valid while the pool lives
        uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        // Runs of one value are common (a sum over t of d[i, j] * ...): the last one is kept.
        if (last_ && bits == last_bits_) return last_;
        auto it = pool_.find(bits);
        PyObject *found;
        if (it != pool_.end()) {
            found = it->second.ptr();
        } else {
            nb::object f = rt::check(PyFloat_FromDouble(x));
            if (pool_.size() < kCap) {
                found = pool_.emplace(bits, std::move(f)).first->second.ptr();
            } else {
                spare_ = std::move(f);
                return spare_.ptr(); // not kept as the last one: the next spare replaces it
            }
        }
        last_ = found;
        last_bits_ = bits;
        return found;
    }

  private:
    PyObject *last_ = nullptr; ///< borrowed from the pool
    uint64_t last_bits_ = 0;
    static constexpr size_t kCap = 4096;
    std::unordered_map<uint64_t, nb::object> pool_;
    nb::object spare_;
};

/// The reduction of a binary-only polynomial whose keys are all sorted distinct indices: every key
/// stays as it is (the very tuple) and every value v becomes v + 0.0 (or (-v) + 0.0), in order. A
/// null pointer when the polynomial is not of that kind (nothing has happened then).
///
/// The entries are made as a private copy of the polynomial's dict whose values are replaced where
/// they stand (DeferredCoeff::table): the interpreter copies a table whole, and every later dict of
/// these entries (the model's coeff, the start of a QUBO) is a copy of that one. Where the copy's
/// table cannot be read in order, they are gathered one by one instead, with the polynomial's dict
/// as their source.
std::unique_ptr<bp::DeferredCoeff> reduce_in_place_keys(nb::handle coeff, const NativeTable &table, bool negate) {
    PyObject *d = coeff.ptr();
    if (!PyDict_CheckExact(d)) return {};
    auto out = std::make_unique<bp::DeferredCoeff>();
    FloatPool floats;
    bp::SignalCheck signals;
    bool finite_nonzero = true, pairs = true;
    // The float of one entry, or false when the polynomial is not of this kind.
    auto reduce = [&](PyObject *k, PyObject *v, PyObject *&reduced) {
        if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) == 0) return false;
        pairs = pairs && PyTuple_GET_SIZE(k) == 2; // and increasing, below: two different indices
        long long prev = -1;
        for (Py_ssize_t i = 0, m = PyTuple_GET_SIZE(k); i < m; ++i) {
            PyObject *e = PyTuple_GET_ITEM(k, i);
            if (!PyLong_CheckExact(e)) return false;
            int overflow = 0;
            long long x = rt::compat::long_as_long_long(e, &overflow);
            if (overflow || x <= prev || !table.in_range(x) || table.by_index[(size_t)x]) return false;
            prev = x;
        }
        // A key met once: its reduction sum is value + 0.0 (for a float or an int64, read here
        // as native_number, negated and add would compute it).
        double x;
        int overflow = 0;
        long long iv;
        if (PyFloat_CheckExact(v)) {
            const double f = PyFloat_AS_DOUBLE(v);
            x = (negate ? -f : f) + 0.0;
        } else if (PyLong_CheckExact(v) && (iv = rt::compat::long_as_long_long(v, &overflow), !overflow) &&
                   iv != std::numeric_limits<long long>::min()) {
            x = (double)(negate ? -iv : iv) + 0.0;
        } else {
            Num value;
            if (!bp::native_number(v, value)) return false;
            if (negate) value = negated(value);
            Num sum = qubo_key::reduction_sum<Num>(nullptr, value, Num::real(0.0), [](const Num &a, const Num &b) {
                return calyxa_core::num::add<P>(a, b);
            });
            if (!sum.is_float()) return false;
            x = sum.as_float();
        }
        finite_nonzero = finite_nonzero && x != 0.0 && std::isfinite(x);
        reduced = floats.get(x);
        signals.tick();
        return true;
    };
    nb::object copy = rt::check(PyDict_Copy(d));
    if (rt::compat::DictEntry *slots = rt::compat::dict_entries_in_order(copy.ptr())) {
        // Nothing below runs Python code: the copy is ours alone.
        for (Py_ssize_t i = 0, n = PyDict_GET_SIZE(copy.ptr()); i < n; ++i) {
            PyObject *reduced;
            if (!reduce(slots[i].key, slots[i].value, reduced)) return {};
            PyObject *old = slots[i].value;
            slots[i].value = Py_NewRef(reduced); // a float: the copy's tracking stays right
            Py_DECREF(old); // an int or float `d` holds too
        }
        out->table = std::move(copy);
    } else {
        copy = nb::object();
        out->reserve((size_t)PyDict_GET_SIZE(d));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        Py_hash_t h; // the hash `d` stored for `k`, or -1
        while (rt::compat::dict_next_stored_hash(d, &pos, &k, &v, &h)) {
            PyObject *reduced;
            if (!reduce(k, v, reduced)) return {};
            out->push(k, reduced, h);
        }
        // Nothing above ran Python code: the dict is as it was read.
        out->source = nb::borrow(d);
        out->source_version = rt::compat::dict_version(d);
    }
    out->finite_nonzero_floats = finite_nonzero;
    out->distinct_pairs = pairs;
    return out;
}

/// The encoding substitution of one term (key, value) into `acc`, as encode_generic does it.
void encode_term(const bp::Term &t, const NativeTable &table, bp::Accumulator &acc, Num &total) {
    bool binary_only = !t.key.empty();
    for (int64_t i : t.key) binary_only = binary_only && !table.by_index[(size_t)i];
    if (binary_only) {
        // Only bits: the substitution keeps the monomial, under its own key.
        acc.enter_own(t, t.value);
        return;
    }
    // A term being expanded: its indices, the int objects its key tuple will hold, its value.
    struct Expanded {
        calyxa_core::IndexKey key;
        std::vector<PyObject *> items;
        Num value;
    };
    struct Substitution {
        const bp::Term &t;
        const NativeTable &table;
        const NativeEncoding *encoding(size_t p) const { return table.by_index[(size_t)t.key[(uint32_t)p]].get(); }
        void append_bit(Expanded &u, size_t p) const {
            u.key.push_back(t.key[(uint32_t)p]);
            u.items.push_back(PyTuple_GET_ITEM(t.key_object.ptr(), (Py_ssize_t)p));
        }
        bool lower_nonzero(const NativeEncoding &e) const { return e.lower_nonzero; }
        Expanded times_lower(const Expanded &u, const NativeEncoding &e) const {
            return Expanded{u.key, u.items, calyxa_core::num::mul<P>(u.value, e.lower)};
        }
        const std::vector<NativeEncoding::Bits> &bit_terms(const NativeEncoding &e) const { return e.terms; }
        Expanded times_weight(const Expanded &u, const NativeEncoding::Bits &b) const {
            Expanded v{u.key, u.items, calyxa_core::num::mul<P>(u.value, b.weight)};
            for (uint32_t k = 0; k < b.key.size(); ++k) {
                v.key.push_back(b.key[k]);
                v.items.push_back(PyTuple_GET_ITEM(b.tuple.ptr(), k));
            }
            return v;
        }
    };
    struct Placement {
        bp::Accumulator &acc;
        Num &total;
        bool no_bits(const Expanded &u) const { return u.key.empty(); }
        void into_constant(Expanded &u) { total = calyxa_core::num::add<P>(total, u.value); }
        void enter(Expanded &u) {
            acc.enter(u.key.data(), u.key.size(), bp::hash_indices(u.key.data(), u.key.size()), u.value,
                      [&] { return key_tuple(u.items); });
        }
    };
    std::vector<Expanded> terms, next;
    terms.push_back(Expanded{{}, {}, t.value});
    encoding::substitute(terms, next, t.key.size(), Substitution{t, table});
    encoding::place_terms(terms, Placement{acc, total});
}

/// The linear model's dict and constant, natively; false when the polynomial holds something the
/// native terms cannot (then nothing has happened).
bool linear_native(nb::handle coeff, nb::handle poly_constant, const NativeTable &table, const NativeEncoding *slack,
                   bool negate, std::unique_ptr<bp::DeferredCoeff> &deferred, nb::object &constant) {
    Num total;
    if (!bp::native_number(poly_constant, total)) return false;
    if (!slack) {
        if (auto d = reduce_in_place_keys(coeff, table, negate)) {
            deferred = std::move(d);
            constant = cpy::to_object(negate ? negated(total) : total);
            return true;
        }
    }
    bp::TermList in;
    if (!bp::read_terms(coeff, in)) return false;
    bool binary_only = true; // and no constant monomial
    for (const bp::Term &t : in) {
        binary_only = binary_only && !t.key.empty();
        for (int64_t i : t.key) {
            if (!table.in_range(i)) return false;
            binary_only = binary_only && !table.by_index[(size_t)i];
        }
    }
    bp::TermList terms;
    if (binary_only && !slack) {
        // Nothing changes a key, and the keys of a dict are distinct: nothing meets.
        terms = std::move(in);
    } else {
        bp::Accumulator acc;
        acc.reserve(in.size() + (slack ? slack->terms.size() : 0));
        bp::SignalCheck signals;
        for (const bp::Term &t : in) {
            encode_term(t, table, acc, total);
            signals.tick();
        }
        bp::TermList().swap(in);
        if (slack)
            for (const auto &b : slack->terms)
                acc.enter(b.key.data(), b.key.size(), bp::hash_indices(b.key.data(), b.key.size()), b.weight,
                          [&] { return Py_NewRef(b.tuple.ptr()); });
        terms = acc.release();
    }
    if (negate) {
        for (bp::Term &t : terms) t.value = negated(t.value);
        total = negated(total);
    }
    bp::Accumulator reduced = bp::reduce(terms);
    bp::TermList().swap(terms);
    deferred = reduced.to_deferred();
    constant = cpy::to_object(total);
    return true;
}

/// The squared model's coefficients and constant from the linear model's (its coefficients still
/// deferred, or its dict); false when declined.
bool squared_native(nb::handle linear, PyObject *model_type, std::unique_ptr<bp::DeferredCoeff> &dict,
                    nb::object &constant) {
    bp::TermList terms;
    Num k;
    bool read = false;
    if (const bp::DeferredCoeff *held = bp::deferred_coeff(linear, model_type)) read = bp::read_terms(*held, terms);
    else if (PyObject *lin_dict = rt::record_get(linear, 0)) read = bp::read_terms(lin_dict, terms);
    PyObject *lin_constant = rt::record_get(linear, 1);
    if (!read || !lin_constant || !bp::native_number(lin_constant, k)) return false;
    double kd = k.is_float() ? k.as_float() : (double)k.as_int();
    dict = bp::square_reduced_deferred(terms, kd);
    bp::TermList().swap(terms);
    volatile double two = 2.0; // libm's pow, as the interpreter's ** (a compiler would fold x * x)
    constant = rt::check(PyFloat_FromDouble(std::pow(kd, two)));
    return true;
}

// ------------------------------------------------------------------------------------------------
// The entry

/// Models built natively since load (the tests read it as `_fast_path_runs`).
size_t g_fast_runs = 0;

struct Builder {
    const rt::Call &c;
    Encodings &enc;
    bool native;
    NativeTable table;
    nb::object model_type;

    Builder(const rt::Call &c, Encodings &enc)
        : c(c), enc(enc),
          native(!rt::force_generic(c) &&
                 calyxa_rt::names_as_loaded(kModule, {"binary_multiply_reduction", "square_coeff",
                                                               "BinaryModel"})),
          table(enc) {
        native = native && table.ok;
        if (native) model_type = c.global(CX_NAME("BinaryModel"));
        // The deferred models are of the type the model module made (the name is as loaded).
        native = native && model_type.ptr() == bp::model_type();
    }

    /// A model whose dict is made when first read.
    nb::object model(std::unique_ptr<bp::DeferredCoeff> deferred, nb::object constant) {
        ++g_fast_runs;
        return bp::deferred_model(model_type, std::move(deferred), constant);
    }

    nb::object linear(nb::handle poly, const Encoding *slack, bool negate) {
        if (native) {
            std::unique_ptr<NativeEncoding> native_slack;
            if (!slack || (native_slack = native_encoding(*slack))) {
                nb::object coeff = rt::getattr(poly, CX_NAME("coeff"));
                nb::object poly_constant = rt::getattr(poly, CX_NAME("constant"));
                // From here on nothing runs Python code until the model is made: the collector
                // waits (the key tuples made here are untracked, a collection would find nothing).
                rt::CollectorPause pause;
                nb::object constant;
                std::unique_ptr<bp::DeferredCoeff> deferred;
                if (linear_native(coeff, poly_constant, table, native_slack.get(), negate, deferred, constant))
                    return model(std::move(deferred), std::move(constant));
            }
        }
        return linear_generic(c, poly, enc, slack, negate);
    }

    nb::object squared(nb::handle linear) {
        if (native && Py_TYPE(linear.ptr()) == (PyTypeObject *)model_type.ptr()) {
            rt::CollectorPause pause; // native until the model is made, as in linear()
            std::unique_ptr<bp::DeferredCoeff> dict;
            nb::object constant;
            if (squared_native(linear, model_type.ptr(), dict, constant))
                return model(std::move(dict), std::move(constant));
        }
        return squared_generic(c, linear);
    }
};

nb::object transpile_to_pubo(rt::Call &c) {
    nb::handle compiled = c[0];
    Encodings enc = read_registry(c, rt::getattr(compiled, CX_NAME("var_map")));
    Builder b{c, enc};

    nb::object sense = rt::getattr(compiled, CX_NAME("sense"));
    nb::object maximize = rt::getattr(c.global(CX_NAME("ProblemSense")), CX_NAME("MAXIMIZE"));
    nb::object objective = b.linear(rt::getattr(compiled, CX_NAME("objective")), nullptr,
                                    compare(sense, maximize, Py_EQ));

    nb::object problem_constraints = rt::getattr(rt::getattr(compiled, CX_NAME("problem")), CX_NAME("constraints"));
    nb::object equal = rt::getattr(rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("ConstraintKind")),
                                   CX_NAME("EQUAL"));
    nb::object one = rt::check(PyFloat_FromDouble(1.0));
    nb::object zero = py_int(0);
    nb::object linear_penalty = rt::check(PyDict_New()), penalty = rt::check(PyDict_New());
    nb::object const_norm = rt::check(PyDict_New());
    cpy::for_each_item(rt::getattr(compiled, CX_NAME("constraint")), [&](const nb::object &label,
                                                                         const nb::object &instances) {
        nb::object condition = rt::getattr(get_item(problem_constraints, label), CX_NAME("condition"));
        bool is_equal = compare(rt::getattr(condition, CX_NAME("kind")), equal, Py_EQ);
        nb::object linears = rt::check(PyDict_New()), squares = rt::check(PyDict_New());
        nb::object norms = rt::check(PyDict_New());
        cpy::for_each_item(instances, [&](const nb::object &key, const nb::object &h) {
            std::unique_ptr<Encoding> slack;
            if (!is_equal) {
                nb::object name = instance_name(label, key);
                nb::object width = rt::check(PyNumber_Negative(least_value(h, enc, name).ptr()));
                if (compare(width, zero, Py_GT)) {
                    nb::object slack_name = rt::check(PyUnicode_FromFormat("the slack of %U", name.ptr()));
                    nb::object e = new_encoding(c, enc, slack_name, zero, width);
                    slack = read_encoding(rt::call_method(e, CX_NAME("polynomial"), {}), zero, width);
                }
            }
            nb::object lin = b.linear(h, slack.get(), false);
            set_item(linears, key, lin);
            set_item(squares, key, b.squared(lin));
            set_item(norms, key, one);
        });
        set_item(linear_penalty, label, linears);
        set_item(penalty, label, squares);
        set_item(const_norm, label, norms);
    });

    nb::object custom_penalty = rt::check(PyDict_New()), pena_norm = rt::check(PyDict_New());
    cpy::for_each_item(rt::getattr(compiled, CX_NAME("penalty")), [&](const nb::object &label,
                                                                      const nb::object &instances) {
        nb::object models = rt::check(PyDict_New()), norms = rt::check(PyDict_New());
        cpy::for_each_item(instances, [&](const nb::object &key, const nb::object &p) {
            set_item(models, key, b.linear(p, nullptr, false));
            set_item(norms, key, one);
        });
        set_item(custom_penalty, label, models);
        set_item(pena_norm, label, norms);
    });

    nb::object constraint_expr = rt::check(PyDict_New());
    cpy::for_each_item(problem_constraints, [&](const nb::object &label, const nb::object &constraint) {
        set_item(constraint_expr, label, constraint);
    });
    nb::object hexmold = rt::call(c.global(CX_NAME("Hexmold")), {objective, linear_penalty, penalty, custom_penalty,
                                                                  enc.spoolexr, constraint_expr, one, const_norm,
                                                                  pena_norm});
    set_item(c.globals(), nb::str("_fast_path_runs"), py_int((long long)g_fast_runs));
    return hexmold;
}

} // namespace

NB_MODULE(to_pubo, m) {
    m.attr("typ") = rt::import("typing");
    nb::object int_encoder = rt::import("calyxa_transpiler.core.pubo.int_encoder");
    m.attr("BinaryModel") = rt::getattr(int_encoder, CX_NAME("BinaryModel"));
    m.attr("IntegerEncoder") = rt::getattr(int_encoder, CX_NAME("IntegerEncoder"));
    m.attr("LogEncoding") = rt::getattr(int_encoder, CX_NAME("LogEncoding"));
    m.attr("log_encoding") = rt::getattr(int_encoder, CX_NAME("log_encoding"));
    m.attr("Hexmold") = rt::getattr(rt::import("calyxa_transpiler.core.pubo.hexmold"), CX_NAME("Hexmold"));
    m.attr("binary_multiply_reduction") =
        rt::getattr(rt::import("calyxa_transpiler.core.pubo.spoolex"), CX_NAME("binary_multiply_reduction"));
    m.attr("square_coeff") = rt::getattr(rt::import("calyxa_transpiler.core.pubo.ostrel"), CX_NAME("square_coeff"));
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    m.attr("ProblemSense") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.tessaly"), CX_NAME("ProblemSense"));
    m.attr("CompiledInstance") = rt::getattr(rt::import("calyxa_transpiler.core.compile.compiled_model"),
                                             CX_NAME("CompiledInstance"));
    m.attr("_force_generic") = false;
    m.attr("_fast_path_runs") = 0;

    rt::def(m,
            {"transpile_to_pubo",
             {rt::req("compiled_instance")},
             "Build the binary polynomials of a compiled instance for HUBO and QUBO samplers.\n\n"
             "Binary variables keep their registry indices as bits; each integer variable is log-encoded\n"
             "on fresh bits numbered from the registry's var_num up (its encoder in `spoolexr` under its\n"
             "label). The objective is negated for a maximisation. Each constraint instance h (left side\n"
             "minus right side) gives the linear model of h and the squared model of h**2 (an equality),\n"
             "or those of h + s with a slack s in [0, max(0, -L)] on fresh bits, L the least value of h\n"
             "over the variable bounds (an inequality h <= 0). Custom penalties give one model each.\n\n"
             "Args:\n"
             "    compiled_instance (CompiledInstance): the compiled problem and instance.\n\n"
             "Returns:\n"
             "    Hexmold: the builder of HUBO and QUBO dictionaries, every normalisation factor 1.0.\n\n"
             "Raises:\n"
             "    ValueError: a continuous variable; integer bounds that are not finite whole numbers or\n"
             "        are crossed; an inequality whose left side has a coefficient or a constant that is\n"
             "        not a whole number.",
             {{"compiled_instance", "CompiledInstance"}, {"return", "Hexmold"}}},
            transpile_to_pubo);
    calyxa_rt::register_module(m);
}
