// Small polynomials: the terms of a reduction (a product of a few leaves) without the heap.
// Private to the evaluator.
#pragma once

#include <calyxa_nodes/plan.hpp>

namespace calyxa_nodes::eval {

PyPoly constant_poly(PyNum c) {
    PyPoly p;
    p.constant = std::move(c);
    return p;
}

PyPoly term_poly(int64_t index) {
    PyPoly p;
    IndexKey key;
    key.push_back(index);
    p.coeff.set(std::move(key), PyNum::integer(1));
    p.order = PyNum::integer(1);
    return p;
}

//
// They run the very same algo::mul template as PyPoly does, over an adapter whose map is a few
// inline entries searched linearly; only the storage differs, so the arithmetic, its order and
// the key order are those of the protocol by construction. A product is only formed here when
// its size bound fits; otherwise the operands move on to PyPoly.

class SmallMap {
  public:
    static constexpr size_t kCap = 8;
    struct Entry {
        IndexKey key;
        PyNum value;
    };

    SmallMap() noexcept {} // user-provided: a value-initialised map must not zero its buffer
    SmallMap(SmallMap &&o) noexcept { take(o); }
    SmallMap &operator=(SmallMap &&o) noexcept {
        if (this != &o) {
            clear();
            take(o);
        }
        return *this;
    }
    SmallMap(const SmallMap &) = delete;
    SmallMap &operator=(const SmallMap &) = delete;
    ~SmallMap() { clear(); }

    size_t size() const { return n_; }
    Entry &at(size_t i) { return reinterpret_cast<Entry *>(buf_)[i]; }
    const Entry &at(size_t i) const { return reinterpret_cast<const Entry *>(buf_)[i]; }
    PyNum *find(const IndexKey &k) {
        for (size_t i = 0; i < n_; ++i)
            if (at(i).key == k) return &at(i).value;
        return nullptr;
    }
    [[gnu::always_inline]] void push(IndexKey k, PyNum v) {
        if (n_ == kCap) rt::raise(PyExc_SystemError, "native evaluation: small polynomial overflow");
        new (&at(n_)) Entry{std::move(k), std::move(v)};
        ++n_;
    }
    void clear() {
        for (size_t i = 0; i < n_; ++i) at(i).~Entry();
        n_ = 0;
    }

  private:
    void take(SmallMap &o) {
        for (size_t i = 0; i < o.n_; ++i) {
            new (&at(i)) Entry(std::move(o.at(i)));
            o.at(i).~Entry();
        }
        n_ = o.n_;
        o.n_ = 0;
    }
    alignas(Entry) unsigned char buf_[kCap * sizeof(Entry)];
    size_t n_ = 0;
};

struct SmallPoly {
    SmallMap coeff;
    PyNum constant = PyNum::integer(0);
    PyNum order = PyNum::integer(0);
};

/// The ring adapter of SmallPoly: NativeRing's semantics over SmallMap (what algo::mul uses).
struct SmallRing {
    using P = core::py::PyPolicy;
    using Num = PyNum;
    using Map = SmallMap;
    using Rec = SmallPoly;
    using MapRef = SmallMap *;

    MapRef coeff(const Rec &p) const { return const_cast<Map *>(&p.coeff); }
    Num constant(const Rec &p) const { return p.constant; }
    Num order(const Rec &p) const { return p.order; }
    void set_coeff(Rec &p, Map &&m) const { p.coeff = std::move(m); }
    void set_constant(Rec &p, Num v) const { p.constant = std::move(v); }
    void set_order(Rec &p, Num v) const { p.order = std::move(v); }
    Map new_map() const { return Map(); }
    size_t size(MapRef m) const { return m->size(); }
    size_t size_hint(MapRef m) const { return m->size(); }
    void expect_more(MapRef, size_t) const {}
    void reserve_product(Map &, const Rec &, const Rec &) const {}
    template <class F>
    void for_each(MapRef m, F &&f) const {
        for (size_t i = 0, n = m->size(); i < n; ++i) f(m->at(i).key, m->at(i).value);
    }
    void put(Map &m, const IndexKey &k, Num v) const {
        if (Num *cur = m.find(k)) *cur = std::move(v);
        else m.push(k, std::move(v));
    }
    void add_to(Map &m, IndexKey &&k, Num v) const {
        if (Num *cur = m.find(k)) *cur = core::num::add<P>(*cur, v);
        else m.push(std::move(k), std::move(v));
    }
    void add_to(Map &m, const IndexKey &k, Num v) const {
        if (Num *cur = m.find(k)) *cur = core::num::add<P>(*cur, v);
        else m.push(k, std::move(v));
    }
    void add_to_ref(MapRef m, const IndexKey &k, const Num &v) const {
        if (Num *cur = m->find(k)) {
            Num s = core::num::add<P>(*cur, v);
            *cur = std::move(s);
        } else {
            m->push(k, v);
        }
    }
    void add_to_or_zero(Map &m, const IndexKey &k, Num v) const {
        if (Num *cur = m.find(k)) *cur = core::num::add<P>(v, *cur);
        else m.push(k, core::num::add<P>(v, Num::real(0.0)));
    }
    IndexKey product_key(const IndexKey &a, const IndexKey &b) const { return IndexKey::product(a, b); }
    Num add(const Num &a, const Num &b) const { return core::num::add<P>(a, b); }
    Num mul(const Num &a, const Num &b) const { return core::num::mul<P>(a, b); }
    bool ne_zero(const Num &a) const { return core::num::ne_zero<P>(a); }
    bool gt(const Num &a, const Num &b) const { return core::num::gt<P>(a, b); }
    void poll() const {} // a few products at most
};

/// What a leaf substitutes to: a constant, or the term 1·x_index.
struct Leaf {
    bool term = false;
    int64_t index = 0;
    PyNum constant;
};

/// out *= the polynomial of leaf `l`: one term 1·x (constant the int 0, order the int 1) or a
/// constant (no term, order the int 0). This is algo::mul over SmallRing with the loops over that
/// polynomial's terms unrolled (there is at most one) and the polynomial itself never made,
/// nothing else changed: the new map gets the leaf's term times out's constant (when that is
/// `!= 0`), then out's terms times the leaf's constant (when that is `!= 0`, `+ 0.0` where a key is
/// new), then the products of terms; then the constant, then the order. The products of leaves are
/// the hot loop of a sum of products (d[i, j] * x[i] * x[j]), where the generic loops cost more
/// than the arithmetic. The differential tests hold it to algo::mul (random trees with constant
/// and variable factors of every number type, against the protocol).
void mul_leaf(SmallPoly &out, Leaf &&l) {
    using P = core::py::PyPolicy;
    SmallMap fresh;
    PyNum c1 = out.constant;
    if (l.term) {
        // The leaf's polynomial: the term 1·x (key {index}, the int 1), constant the int 0, order 1.
        const PyNum one = PyNum::integer(1);
        IndexKey term;
        term.push_back(l.index);
        bool scaled = core::num::ne_zero<P>(c1);
        size_t n = out.coeff.size();
        if (n == 0) { // c·x: the new map is the one term, when c != 0
            if (scaled) out.coeff.push(std::move(term), core::num::mul<P>(one, c1));
        } else if (n == 1 && !scaled) { // (c·m)·x with no constant: the one product, in place
            auto &e = out.coeff.at(0);
            PyNum prod = core::num::mul<P>(e.value, one);
            e.key = IndexKey::product(e.key, term);
            e.value = std::move(prod);
        } else {
            if (scaled) fresh.push(term, core::num::mul<P>(one, c1));
            for (size_t i = 0; i < n; ++i) {
                auto &e = out.coeff.at(i);
                IndexKey key = IndexKey::product(e.key, term);
                PyNum prod = core::num::mul<P>(e.value, one);
                if (PyNum *cur = fresh.find(key)) *cur = core::num::add<P>(*cur, prod);
                else fresh.push(std::move(key), std::move(prod));
            }
            out.coeff = std::move(fresh);
        }
        out.constant = core::num::mul<P>(out.constant, PyNum::integer(0));
        out.order = core::num::add<P>(out.order, one);
        return;
    }
    // The leaf's polynomial: no term, the leaf's constant, order the int 0.
    (void)core::num::ne_zero<P>(c1);
    if (core::num::ne_zero<P>(l.constant)) {
        for (size_t i = 0; i < out.coeff.size(); ++i) {
            auto &e = out.coeff.at(i);
            PyNum v = core::num::mul<P>(e.value, l.constant);
            if (PyNum *cur = fresh.find(e.key)) *cur = core::num::add<P>(v, *cur);
            else fresh.push(e.key, core::num::add<P>(v, PyNum::real(0.0)));
        }
    }
    out.coeff = std::move(fresh);
    out.constant = core::num::mul<P>(out.constant, l.constant);
    out.order = core::num::add<P>(out.order, PyNum::integer(0));
}

/// A small polynomial as a PyPoly (the same entries, constant and order).
PyPoly to_poly(SmallPoly &&s) {
    PyPoly p;
    for (size_t i = 0; i < s.coeff.size(); ++i) p.coeff.set(std::move(s.coeff.at(i).key), std::move(s.coeff.at(i).value));
    p.constant = std::move(s.constant);
    p.order = std::move(s.order);
    return p;
}

/// acc += term, step for step as algo::add does it. The keys and values of `term` that are
/// appended are moved over: `term` is spent (only fit to be overwritten).
void add_into(PyPoly &acc, SmallPoly &term) {
    using P = core::py::PyPolicy;
    for (size_t i = 0; i < term.coeff.size(); ++i) {
        auto &e = term.coeff.at(i);
        uint64_t h = e.key.hash();
        if (PyNum *cur = acc.coeff.find_or_append(std::move(e.key), h, std::move(e.value))) {
            PyNum s = core::num::add<P>(*cur, e.value);
            *cur = std::move(s);
        }
    }
    acc.constant = core::num::add<P>(acc.constant, term.constant);
    if (core::num::gt<P>(term.order, acc.order)) acc.order = term.order;
}

PyPoly leaf_poly(Leaf &&l) { return l.term ? term_poly(l.index) : constant_poly(std::move(l.constant)); }

void set_leaf(SmallPoly &s, Leaf &&l) {
    s.coeff.clear();
    if (l.term) {
        IndexKey key;
        key.push_back(l.index);
        s.coeff.push(std::move(key), PyNum::integer(1));
        s.constant = PyNum::integer(0);
        s.order = PyNum::integer(1);
    } else {
        s.constant = std::move(l.constant);
        s.order = PyNum::integer(0);
    }
}

} // namespace calyxa_nodes::eval
