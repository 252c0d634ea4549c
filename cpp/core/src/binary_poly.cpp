// Coefficient dicts over binary indices: the native reader, the accumulator, the operations and
// the generic helpers.
#include <calyxa_core/binary_poly.hpp>
#include <calyxa_rt/state.hpp>

#include <algorithm>
#include <cstring>

namespace calyxa_core::binary_poly {
namespace rt = calyxa_rt;

uint64_t hash_indices(const int64_t *p, uint32_t n) noexcept {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    for (uint32_t i = 0; i < n; ++i) {
        h ^= (uint64_t)p[i] + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h *= 0xff51afd7ed558ccdull;
    }
    return h ^ (h >> 29);
}

namespace {

/// A tuple of the items of `a` followed by those of `b` (both exact tuples): a new reference.
PyObject *concat_tuples(PyObject *a, PyObject *b) {
    Py_ssize_t na = PyTuple_GET_SIZE(a), nb_ = PyTuple_GET_SIZE(b);
    PyObject *t = PyTuple_New(na + nb_);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < na; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(PyTuple_GET_ITEM(a, i)));
    for (Py_ssize_t i = 0; i < nb_; ++i) PyTuple_SET_ITEM(t, na + i, Py_NewRef(PyTuple_GET_ITEM(b, i)));
    // A tuple of ints is in no cycle: untracked now, as a collection would leave it.
    PyObject_GC_UnTrack(t);
    return t;
}

/// Indices of a key being formed, without a heap allocation for short keys.
class KeyBuffer {
  public:
    void clear() { size_ = 0; }
    void push(int64_t v) {
        if (size_ == cap()) grow();
        data()[size_++] = v;
    }
    void append(const IndexKey &k) {
        for (int64_t v : k) push(v);
    }
    int64_t *data() { return heap_.empty() ? inline_ : heap_.data(); }
    uint32_t size() const { return size_; }
    uint64_t hash() { return hash_indices(data(), size_); }

  private:
    uint32_t cap() const { return heap_.empty() ? kInline : (uint32_t)heap_.size(); }
    void grow() {
        std::vector<int64_t> bigger(std::max<size_t>(2 * cap(), 16));
        std::memcpy(bigger.data(), data(), sizeof(int64_t) * size_);
        heap_.swap(bigger);
    }
    static constexpr uint32_t kInline = 16;
    int64_t inline_[kInline];
    std::vector<int64_t> heap_;
    uint32_t size_ = 0;
};

} // namespace

bool native_number(nb::handle obj, Num &out) {
    PyObject *p = obj.ptr();
    if (PyFloat_CheckExact(p)) {
        out = Num::real(PyFloat_AS_DOUBLE(p));
        return true;
    }
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(p, &overflow);
        if (overflow) return false;
        if (v == -1 && PyErr_Occurred()) rt::throw_error();
        out = Num::integer(v);
        return true;
    }
    return false;
}


bool read_terms(nb::handle dict, TermList &out) {
    PyObject *d = dict.ptr();
    if (!PyDict_CheckExact(d)) return false;
    out.clear();
    out.reserve((size_t)PyDict_GET_SIZE(d));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    Py_hash_t kh;
    while (rt::compat::dict_next_stored_hash(d, &pos, &k, &v, &kh)) {
        if (!PyTuple_CheckExact(k)) return false;
        Term t;
        t.key_hash = kh;
        if (!py::exact_indices(k, t.key) || !native_number(v, t.value)) return false;
        t.hash = hash_indices(t.key.data(), t.key.size());
        t.key_object = nb::borrow(k);
        out.push_back(std::move(t));
    }
    return true;
}

// ---- Accumulator ---------------------------------------------------------------------------------

Accumulator::Accumulator(Accumulator &&o) noexcept
    : values_(std::move(o.values_)), keys_(std::move(o.keys_)), key_hashes_(std::move(o.key_hashes_)),
      table_(std::move(o.table_)), distinct_(o.distinct_) {
    o.values_.clear();
    o.keys_.clear();
    o.key_hashes_.clear();
    o.table_.clear();
}

Accumulator &Accumulator::operator=(Accumulator &&o) noexcept {
    if (this != &o) {
        clear();
        values_ = std::move(o.values_);
        keys_ = std::move(o.keys_);
        key_hashes_ = std::move(o.key_hashes_);
        table_ = std::move(o.table_);
        distinct_ = o.distinct_;
        o.values_.clear();
        o.keys_.clear();
        o.key_hashes_.clear();
        o.table_.clear();
    }
    return *this;
}

void Accumulator::clear() noexcept {
    for (PyObject *k : keys_) Py_XDECREF(k);
    keys_.clear();
    key_hashes_.clear();
    values_.clear();
    table_.clear();
}

void Accumulator::reserve(size_t n) {
    values_.reserve(n);
    keys_.reserve(n);
    key_hashes_.reserve(n);
    if (!distinct_ && n * 2 > table_.size()) rehash(n * 2);
}

void Accumulator::rehash(size_t want) {
    size_t n = 16;
    while (n < want) n *= 2;
    std::vector<uint64_t> fresh(n, 0);
    size_t mask = n - 1;
    // The slots keep only the high half of each hash: the home slots come from the keys again.
    for (size_t i = 0; i < keys_.size(); ++i) {
        IndexKey key;
        py::exact_indices(keys_[i], key);
        uint64_t h = hash_indices(key.data(), key.size());
        size_t j = (size_t)h & mask;
        while (fresh[j]) j = (j + 1) & mask;
        fresh[j] = (h & 0xffffffff00000000ull) | (uint64_t)(i + 1);
    }
    table_.swap(fresh);
}

Num *Accumulator::find(const int64_t *idx, uint32_t n, uint64_t h) {
    if (table_.empty()) return nullptr;
    size_t mask = table_.size() - 1;
    uint64_t tag = h & 0xffffffff00000000ull;
    for (size_t j = (size_t)h & mask;; j = (j + 1) & mask) {
        uint64_t slot = table_[j];
        if (!slot) return nullptr;
        if ((slot & 0xffffffff00000000ull) != tag) continue;
        size_t i = (size_t)(uint32_t)slot - 1;
        PyObject *k = keys_[i];
        if ((uint32_t)PyTuple_GET_SIZE(k) != n) continue;
        bool same = true;
        for (uint32_t e = 0; e < n && same; ++e) same = PyLong_AsLongLong(PyTuple_GET_ITEM(k, e)) == idx[e];
        if (same) return &values_[i];
    }
}

void Accumulator::append(PyObject *key, uint64_t h, Num value, Py_hash_t key_hash) {
    if (keys_.size() >= 0xfffffffeu) {
        Py_DECREF(key);
        throw std::bad_alloc();
    }
    if (!distinct_ && (keys_.size() + 1) * 2 > table_.size()) {
        try {
            rehash(std::max<size_t>(32, table_.size() * 2));
        } catch (...) {
            Py_DECREF(key);
            throw;
        }
    }
    try {
        key_hashes_.push_back(key_hash);
        values_.push_back(std::move(value));
        keys_.push_back(key);
    } catch (...) {
        if (values_.size() > keys_.size()) values_.pop_back();
        if (key_hashes_.size() > keys_.size()) key_hashes_.pop_back();
        Py_DECREF(key);
        throw;
    }
    if (distinct_) return;
    size_t mask = table_.size() - 1;
    size_t j = (size_t)h & mask;
    while (table_[j]) j = (j + 1) & mask;
    table_[j] = (h & 0xffffffff00000000ull) | (uint64_t)keys_.size();
}

TermList Accumulator::release() {
    TermList out;
    out.reserve(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) {
        Term t;
        py::exact_indices(keys_[i], t.key);
        t.hash = hash_indices(t.key.data(), t.key.size());
        t.value = std::move(values_[i]);
        t.key_object = nb::steal(keys_[i]);
        t.key_hash = key_hashes_[i];
        keys_[i] = nullptr;
        out.push_back(std::move(t));
    }
    keys_.clear();
    key_hashes_.clear();
    values_.clear();
    table_.clear();
    return out;
}

namespace {
/// The value objects of entries: one float object per run of bit-identical floats (so -0.0 and
/// NaN payloads stay apart), an int (or other number) object each.
class ValueObjects {
  public:
    nb::object of(const Num &v) {
        if (!v.is_float()) return py::to_object(v);
        double x = v.as_float();
        if (!last_ || std::memcmp(&x, &last_bits_, sizeof x) != 0) {
            last_ = rt::check(PyFloat_FromDouble(x));
            last_bits_ = x;
        }
        return last_;
    }

  private:
    nb::object last_;
    double last_bits_ = 0.0;
};
} // namespace

nb::object Accumulator::to_dict() {
    const size_t n = keys_.size();
    std::vector<uint64_t>().swap(table_); // read in order from here on: the table can go first
    nb::object d = rt::check(rt::compat::dict_new_presized((Py_ssize_t)n));
    ValueObjects objects;
    SignalCheck signals;
    for (size_t i = 0; i < n; ++i) {
        nb::object value = objects.of(values_[i]);
        rt::check_int(rt::compat::dict_set_known_hash(d.ptr(), keys_[i], value.ptr(), key_hashes_[i]));
        signals.tick();
    }
    clear();
    return d;
}

std::unique_ptr<DeferredCoeff> Accumulator::to_deferred() {
    const size_t n = keys_.size();
    std::vector<uint64_t>().swap(table_);
    auto out = std::make_unique<DeferredCoeff>();
    out->reserve(n);
    ValueObjects objects;
    SignalCheck signals;
    for (size_t i = 0; i < n; ++i) {
        nb::object value = objects.of(values_[i]);
        out->push(keys_[i], value.ptr(), key_hashes_[i]);
        signals.tick();
    }
    clear();
    return out;
}

// ---- deferred coefficients -----------------------------------------------------------------------

namespace {

void fill_coeff(rt::DeferredFields *self, PyObject *record) {
    nb::object d = static_cast<DeferredCoeff *>(self)->to_dict();
    rt::record_set(record, 0, d);
}

void destroy_coeff(rt::DeferredFields *self) noexcept { delete static_cast<DeferredCoeff *>(self); }

// Keys are tuples of ints and values numbers, which lead nowhere; the source dict is the caller's
// and may hold anything.
int traverse_coeff(rt::DeferredFields *self, visitproc visit, void *arg) {
    Py_VISIT(static_cast<DeferredCoeff *>(self)->source.ptr());
    Py_VISIT(static_cast<DeferredCoeff *>(self)->table.ptr());
    return 0;
}

} // namespace

DeferredCoeff::DeferredCoeff() {
    kind = kKind;
    fill = fill_coeff;
    destroy = destroy_coeff;
    traverse = traverse_coeff;
}

DeferredCoeff::~DeferredCoeff() {
    for (const Entry &e : entries) {
        Py_DECREF(e.key);
        Py_DECREF(e.value);
    }
}

void DeferredCoeff::push(PyObject *key, PyObject *value, Py_hash_t hash) {
    if (hash == -1 && (hash = PyObject_Hash(key)) == -1) rt::throw_error();
    entries.push_back(Entry{key, value, hash}); // may throw: the references are taken after
    Py_INCREF(key);
    Py_INCREF(value);
}

nb::object DeferredCoeff::to_dict() const {
    if (table) return rt::check(PyDict_Copy(table.ptr()));
    // From the unchanged source, a copy of its table with each value set by its key (no growth);
    // else a new dict.
    const bool from_source = source && rt::compat::dict_version(source.ptr()) == source_version &&
                             (size_t)PyDict_GET_SIZE(source.ptr()) == entries.size();
    nb::object d = rt::check(from_source ? PyDict_Copy(source.ptr())
                                         : rt::compat::dict_new_presized((Py_ssize_t)entries.size()));
    SignalCheck signals;
    for (const Entry &e : entries) {
        rt::check_int(rt::compat::dict_set_known_hash(d.ptr(), e.key, e.value, e.hash));
        signals.tick();
    }
    return d;
}

PyObject *model_type() { return rt::remembered(kModelTypeKey); }

nb::object deferred_model(nb::handle model_type, std::unique_ptr<DeferredCoeff> coeff, nb::handle constant) {
    nb::object model = rt::record_new(model_type, {nb::handle(), constant});
    rt::record_defer(model, coeff.release());
    return model;
}

DeferredCoeff *deferred_coeff(nb::handle model, PyObject *type) {
    if (!type) return nullptr;
    rt::DeferredFields *f = rt::record_deferred(model, type);
    return f && f->kind == DeferredCoeff::kKind ? static_cast<DeferredCoeff *>(f) : nullptr;
}

bool read_terms(const DeferredCoeff &coeff, TermList &out) {
    if (coeff.table) return read_terms(coeff.table, out);
    out.clear();
    out.reserve(coeff.size());
    for (size_t i = 0; i < coeff.size(); ++i) {
        Term t;
        const DeferredCoeff::Entry &e = coeff.entries[i];
        if (!py::exact_indices(e.key, t.key) || !native_number(e.value, t.value)) return false;
        t.hash = hash_indices(t.key.data(), t.key.size());
        t.key_object = nb::borrow(e.key);
        t.key_hash = e.hash;
        out.push_back(std::move(t));
    }
    return true;
}

// ---- operations ----------------------------------------------------------------------------------

namespace {
/// Whether every key of `terms` has one length (stored in `length`; any length for no keys).
/// The terms of the square of (terms, constant) without its own constant, in the order every
/// square here enters them: for each term i, the cross term (2 * c_i) * c_j with every later j,
/// `cross(t_i, t_j, value)`, then c_i ** 2 + (2.0 * constant) * c_i, `own(t_i, value)`.
template <class Cross, class Own>
void square_terms(const TermList &terms, double constant, Cross &&cross, Own &&own) {
    using P = py::PyPolicy;
    const Num two = Num::integer(2), two_constant = Num::real(2.0 * constant);
    SignalCheck signals;
    const size_t n = terms.size();
    for (size_t i = 0; i < n; ++i) {
        const Term &ti = terms[i];
        const Num twice = num::mul<P>(two, ti.value);
        for (size_t j = i + 1; j < n; ++j) {
            cross(ti, terms[j], num::mul<P>(twice, terms[j].value));
            signals.tick();
        }
        own(ti, num::add<P>(num::square<P>(ti.value), num::mul<P>(two_constant, ti.value)));
        signals.tick();
    }
}

bool uniform_length(const TermList &terms, uint32_t &length) {
    length = terms.empty() ? 0 : terms[0].key.size();
    for (const Term &t : terms)
        if (t.key.size() != length) return false;
    return true;
}
} // namespace

Accumulator square(const TermList &terms, double constant) {
    const size_t n = terms.size();
    Accumulator out;
    // Keys of one length L: a cross key (2L indices) splits into its two keys at L, so no two
    // pairs and no own key (L indices) share a key, and nothing needs looking up.
    uint32_t length;
    if (uniform_length(terms, length)) out.keys_all_new();
    out.reserve(n + n * (n - (n > 0)) / 2);
    KeyBuffer key;
    square_terms(
        terms, constant,
        [&](const Term &ti, const Term &tj, const Num &value) {
            key.clear();
            key.append(ti.key);
            key.append(tj.key);
            out.enter(key.data(), key.size(), key.hash(), value,
                      [&] { return concat_tuples(ti.key_object.ptr(), tj.key_object.ptr()); });
        },
        [&](const Term &ti, const Num &value) { out.enter_own(ti, value); });
    return out;
}

Accumulator multiply(const TermList &a, const Num &ka, const TermList &b, const Num &kb) {
    using P = py::PyPolicy;
    Accumulator out;
    // Keys of one length La on the left and another Lb on the right, both at least 1: a cross
    // key (La + Lb indices) splits into its two keys at La, and the own keys of the two sides
    // differ in length from each other and from every cross key.
    uint32_t la, lb;
    if (!a.empty() && !b.empty() && uniform_length(a, la) && uniform_length(b, lb) && la != lb && la && lb)
        out.keys_all_new();
    out.reserve(a.size() + b.size() + a.size() * b.size());
    KeyBuffer key;
    SignalCheck signals;
    if (num::ne_zero<P>(ka))
        for (const Term &t : b) out.enter_own(t, num::mul<P>(ka, t.value));
    if (num::ne_zero<P>(kb))
        for (const Term &s : a) out.enter_own(s, num::mul<P>(s.value, kb));
    for (const Term &s : a) {
        for (const Term &t : b) {
            key.clear();
            key.append(s.key);
            key.append(t.key);
            out.enter(key.data(), key.size(), key.hash(), num::mul<P>(s.value, t.value),
                      [&] { return concat_tuples(s.key_object.ptr(), t.key_object.ptr()); });
            signals.tick();
        }
    }
    return out;
}

Accumulator add(const TermList &a, const TermList &b) {
    Accumulator out;
    out.reserve(a.size() + b.size());
    for (const Term &s : a) out.enter_own(s, s.value);
    for (const Term &t : b) out.enter_own(t, t.value);
    return out;
}

namespace {
/// One index of a key being reduced, with the int object that stands for it.
struct Item {
    int64_t v;
    PyObject *o;
};

/// tuple(sorted(set(key))) of the key whose indices and int objects `items` holds, in place: the
/// first object of each value, in ascending order. (A stable insertion sort: keys are short, and
/// std::stable_sort takes a buffer from the heap on every call.)
void sort_distinct(std::vector<Item> &items) {
    for (size_t i = 1; i < items.size(); ++i) {
        Item x = items[i];
        size_t j = i;
        for (; j > 0 && x.v < items[j - 1].v; --j) items[j] = items[j - 1];
        items[j] = x;
    }
    items.erase(std::unique(items.begin(), items.end(), [](const Item &x, const Item &y) { return x.v == y.v; }),
                items.end());
}

/// Enter `value` as reduce does for a term whose key has the indices and objects `items` (in key
/// order; sorted here): under the key itself when it is already sorted and distinct (its tuple
/// from `own_key`, a new reference, asked only for a new key), else under a new tuple of the
/// reduced key.
template <class OwnKey>
void enter_reduced(Accumulator &out, std::vector<Item> &items, KeyBuffer &key, const Num &value, OwnKey &&own_key,
                   Py_hash_t own_hash) {
    key.clear();
    for (const Item &it : items) key.push(it.v);
    size_t n = items.size();
    // The reduced monomial over int64 indices: the first object of each value, in ascending
    // order (the set and its order are made in one sort, which runs no Python code).
    struct Native {
        std::vector<Item> &items;
        std::vector<Item> &distinct() {
            sort_distinct(items);
            return items;
        }
        const std::vector<Item> &ascending(const std::vector<Item> &set) { return set; }
    };
    const std::vector<Item> &reduced = rules::qubo_key::reduced_monomial(Native{items});
    bool same = reduced.size() == n;
    for (size_t i = 0; same && i < n; ++i) same = reduced[i].v == key.data()[i];
    if (same) {
        out.enter(key.data(), key.size(), key.hash(), value, own_key, true, own_hash);
        return;
    }
    key.clear();
    for (const Item &it : items) key.push(it.v);
    out.enter(key.data(), key.size(), key.hash(), value, [&]() -> PyObject * {
        PyObject *r = PyTuple_New((Py_ssize_t)items.size());
        if (!r) return nullptr;
        for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(r, i, Py_NewRef(items[i].o));
        PyObject_GC_UnTrack(r);
        return r;
    }, true);
}

void push_items(std::vector<Item> &items, const Term &t) {
    for (uint32_t i = 0; i < t.key.size(); ++i) items.push_back({t.key[i], PyTuple_GET_ITEM(t.key_object.ptr(), i)});
}
} // namespace

Accumulator reduce(const TermList &terms) {
    Accumulator out;
    out.reserve(terms.size());
    SignalCheck signals;
    std::vector<Item> items;
    KeyBuffer key;
    for (const Term &t : terms) {
        items.clear();
        push_items(items, t);
        enter_reduced(out, items, key, t.value, [&] { return Py_NewRef(t.key_object.ptr()); }, t.key_hash);
        signals.tick();
    }
    return out;
}

namespace {
/// square_reduced's loop for keys of one index each (a linear model over bits, a one-hot
/// constraint): the same entries, in the same order, with the same arithmetic. The keys are
/// distinct indices, so the reduced key of the cross term of (a,) and (b,) is (a, b) when a < b
/// (the concatenated key, kept) and a new (b, a) otherwise: reduce's rule for two distinct indices
/// (rules::qubo_key::reduced_monomial), written out here because this loop makes most entries of
/// a penalised one-hot model. test_to_pubo's one-index table holds it to the generic path.
/// Where square_reduced_linear puts its entries: each key is new (`enter` with `left`: the
/// value is term + 0.0), in order.
struct AccumulatorSink {
    Accumulator &out;
    template <class MakeKey>
    void enter(const int64_t *idx, uint32_t n, const Num &term, MakeKey &&make_key, Py_hash_t key_hash) {
        out.enter(idx, n, 0, term, make_key, true, key_hash);
    }
};

/// The same entries straight into deferred coefficients, the values made as to_deferred makes
/// them (one float object per run of equal values).
struct DeferredSink {
    DeferredCoeff &out;
    ValueObjects objects;
    template <class MakeKey>
    void enter(const int64_t *, uint32_t, const Num &term, MakeKey &&make_key, Py_hash_t key_hash) {
        auto add = [](const Num &a, const Num &b) { return num::add<py::PyPolicy>(a, b); };
        nb::object value = objects.of(rules::qubo_key::reduction_sum<Num>(nullptr, term, Num::real(0.0), add));
        nb::object key = nb::steal(make_key());
        if (!key) rt::throw_error();
        out.push(key.ptr(), value.ptr(), key_hash);
    }
};

template <class Sink> void square_reduced_linear(Sink &&out, const TermList &terms, double constant) {
    square_terms(
        terms, constant,
        [&](const Term &ti, const Term &tj, const Num &value) {
            const int64_t a = ti.key[0], b = tj.key[0];
            // (out keeps no table for these keys: its own hash is never read. The interpreter's
            // hash of the new tuple comes from the indices.)
            Py_hash_t key_hash;
            if (a < b) {
                const int64_t idx[2] = {a, b};
                if (!py::tuple_hash(idx, 2, key_hash)) key_hash = -1;
                out.enter(idx, 2, value, [&] { return concat_tuples(ti.key_object.ptr(), tj.key_object.ptr()); },
                          key_hash);
            } else {
                const int64_t idx[2] = {b, a};
                if (!py::tuple_hash(idx, 2, key_hash)) key_hash = -1;
                out.enter(idx, 2, value, [&]() -> PyObject * {
                    PyObject *r = PyTuple_New(2);
                    if (!r) return nullptr;
                    PyTuple_SET_ITEM(r, 0, Py_NewRef(PyTuple_GET_ITEM(tj.key_object.ptr(), 0)));
                    PyTuple_SET_ITEM(r, 1, Py_NewRef(PyTuple_GET_ITEM(ti.key_object.ptr(), 0)));
                    PyObject_GC_UnTrack(r);
                    return r;
                }, key_hash);
            }
        },
        [&](const Term &ti, const Num &value) {
            const int64_t a = ti.key[0];
            out.enter(&a, 1, value, [&] { return Py_NewRef(ti.key_object.ptr()); }, ti.key_hash);
        });
}
} // namespace

Accumulator square_reduced(const TermList &terms, double constant) {
    uint32_t length;
    if (!uniform_length(terms, length)) return reduce(square(terms, constant).release());
    // square() would keep every product as it is (no key meets another) and enter the own terms
    // under their own tuples: the same values go to reduce's keys here, in square's order.
    const size_t n = terms.size();
    Accumulator out;
    // One index per key (a linear model over bits): the keys are distinct indices, so the reduced
    // keys (a,) and (min(a, b), max(a, b)) of different terms never meet either.
    if (length == 1) out.keys_all_new();
    out.reserve(n + n * (n - (n > 0)) / 2);
    if (length == 1) {
        square_reduced_linear(AccumulatorSink{out}, terms, constant);
        return out;
    }
    std::vector<Item> items;
    KeyBuffer key;
    square_terms(
        terms, constant,
        [&](const Term &ti, const Term &tj, const Num &value) {
            items.clear();
            push_items(items, ti);
            push_items(items, tj);
            enter_reduced(out, items, key, value,
                          [&] { return concat_tuples(ti.key_object.ptr(), tj.key_object.ptr()); }, -1);
        },
        [&](const Term &ti, const Num &value) {
            items.clear();
            push_items(items, ti);
            enter_reduced(out, items, key, value, [&] { return Py_NewRef(ti.key_object.ptr()); }, ti.key_hash);
        });
    return out;
}

std::unique_ptr<DeferredCoeff> square_reduced_deferred(const TermList &terms, double constant) {
    uint32_t length;
    if (!uniform_length(terms, length) || length != 1) return square_reduced(terms, constant).to_deferred();
    auto out = std::make_unique<DeferredCoeff>();
    const size_t n = terms.size();
    const size_t entries = n + n * (n - (n > 0)) / 2;
    out->reserve(entries);
    rt::CollectorPause pause; // a tuple per pair, untracked, and numbers: no Python code
    square_reduced_linear(DeferredSink{*out}, terms, constant);
    return out;
}

// ---- the generic path ----------------------------------------------------------------------------

void enter_object(nb::handle result, nb::handle key, nb::object term) {
    PyObject *cur = PyDict_GetItemWithError(result.ptr(), key.ptr());
    if (!cur && PyErr_Occurred()) rt::throw_error();
    nb::object held = nb::borrow(cur);
    term = rules::qubo_key::held_sum(cur ? &held : nullptr, term, [](const nb::object &a, const nb::object &b) {
        return rt::check(PyNumber_Add(a.ptr(), b.ptr()));
    });
    rt::check_int(PyDict_SetItem(result.ptr(), key.ptr(), term.ptr()));
}

nb::object concat_key_object(nb::handle a, nb::handle b) {
    nb::object ta = rt::check(PySequence_Tuple(a.ptr()));
    nb::object tb = rt::check(PySequence_Tuple(b.ptr()));
    return rt::check(PySequence_Concat(ta.ptr(), tb.ptr()));
}

bool ne_zero_object(nb::handle x) {
    nb::object zero = nb::int_(0);
    return rt::truthy(rt::check(PyObject_RichCompare(x.ptr(), zero.ptr(), Py_NE)));
}

std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping) {
    std::vector<std::pair<nb::object, nb::object>> out;
    py::for_each_item(mapping, [&](const nb::object &k, const nb::object &v) { out.emplace_back(k, v); });
    return out;
}

} // namespace calyxa_core::binary_poly
