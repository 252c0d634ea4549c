// Evaluation: run a plan with the protocol's order of effects (see plan.hpp). Each node below
// mirrors the `_substitute` of its class, step by step, and points out where it differs in means
// only (native numbers, cached registrations, native element slots).
#include "small_poly.hpp"

#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/conditions.hpp>
#include <calyxa_nodes/rules/dyrex.hpp>
#include <calyxa_nodes/rules/foldex.hpp>
#include <calyxa_nodes/rules/plurix.hpp>
#include <calyxa_rt/names.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>

namespace calyxa_nodes::eval {

namespace {


bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) rt::throw_error();
    return r != 0;
}

nb::object getitem(nb::handle obj, nb::handle key) { return rt::check(PyObject_GetItem(obj.ptr(), key.ptr())); }

/// A key whose hash and equality run no code of their own: an exact str, or a tuple the evaluator
/// made of exact ints (`hash` then given).
bool plain_key(nb::handle key, Py_hash_t hash) { return hash != -1 || PyUnicode_CheckExact(key.ptr()); }

/// `mapping[key] if key in mapping else None`, as those two steps would do it: for an exact dict
/// and a plain key, one lookup (with the key's hash when it is known).
nb::object find_item(nb::handle mapping, nb::handle key, Py_hash_t hash = -1) {
    if (PyDict_CheckExact(mapping.ptr()) && plain_key(key, hash)) {
        PyObject *v = hash != -1 ? rt::compat::dict_get_known_hash(mapping.ptr(), key.ptr(), hash)
                                 : PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) rt::throw_error();
        return nb::borrow(v);
    }
    if (!contains(mapping, key)) return nb::object();
    return getitem(mapping, key);
}

/// `mapping[key]`, with the key's hash when it is known (a missing key raises as the mapping does).
nb::object item_of(nb::handle mapping, nb::handle key, Py_hash_t hash = -1) {
    if (hash != -1 && PyDict_CheckExact(mapping.ptr())) {
        if (PyObject *v = rt::compat::dict_get_known_hash(mapping.ptr(), key.ptr(), hash))
            return nb::borrow(v);
        if (PyErr_Occurred()) rt::throw_error();
    }
    return getitem(mapping, key);
}

int64_t as_index(nb::handle o) {
    int overflow = 0;
    long long v = rt::compat::long_as_long_long(o.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) rt::throw_error();
    if (overflow) rt::raise(PyExc_OverflowError, "variable index out of range");
    return v;
}

/// `poly` has a coefficient `!= 0` (NaN counts as non-zero).
bool has_variable_terms(const PyPoly &poly) {
    static PyObject *zero = PyLong_FromLong(0);
    for (size_t i = 0; i < poly.coeff.size(); ++i) {
        const PyNum &v = poly.coeff.entry(i).value;
        if (v.is_int()) {
            if (v.as_int() != 0) return true;
        } else if (v.is_float()) {
            if (v.as_float() != 0.0) return true;
        } else {
            int ne = PyObject_RichCompareBool(v.as_object().ptr(), zero, Py_NE);
            if (ne < 0) rt::throw_error();
            if (ne) return true;
        }
    }
    return false;
}

bool is_leaf(const PNode *p) {
    switch (p->kind) {
    case K::Number: case K::Element: case K::DecVar: case K::WholePlaceholder: case K::Subscript: case K::ArrayLength:
        return true;
    default:
        return false;
    }
}

/// A sum or product of at most this many leaves is formed as a small polynomial.
constexpr size_t kSmallOperands = 8;

/// Up to kSmallOperands values of T made in place, in order (`made` of them), and destroyed with
/// the row: no heap allocation for the operands of a small sum or product.
template <class T> struct SmallRow {
    alignas(T) unsigned char buf[kSmallOperands * sizeof(T)];
    size_t made = 0;
    SmallRow() = default;
    SmallRow(const SmallRow &) = delete;
    SmallRow &operator=(const SmallRow &) = delete;
    T *at() { return reinterpret_cast<T *>(buf); }
    ~SmallRow() {
        for (size_t i = 0; i < made; ++i) at()[i].~T();
    }
};

bool is_small_shape(const PNode *p) {
    if (is_leaf(p)) return true;
    if (p->kind != K::Multi || (p->op != (int)Multi::Add && p->op != (int)Multi::Mul)) return false;
    if (p->kids.size() > kSmallOperands) return false;
    for (const PNode *k : p->kids)
        if (!is_leaf(k)) return false;
    return true;
}

bool is_small(const PNode *p) {
    if (p->small >= 0) return p->small; // the plan's shape is fixed once lowered
    p->small = is_small_shape(p);
    return p->small;
}

/// A sum or product of a few operands that are each small (`x[a] + x[b] - 2 * x[a] * x[b]`), but
/// not small itself.
bool is_nested_small(const PNode *p) {
    if (p->nested >= 0) return p->nested;
    bool nested = p->kind == K::Multi && (p->op == (int)Multi::Add || p->op == (int)Multi::Mul) &&
                  p->kids.size() <= kSmallOperands && !is_small(p);
    for (size_t i = 0; nested && i < p->kids.size(); ++i) nested = is_small(p->kids[i]);
    p->nested = nested;
    return p->nested;
}

/// `fixed_variables` as the instance data holds it now, owned for the use.
nb::object fixed_of(const Context &cx) {
    PyObject *d = cx.data->fixed_variables;
    if (!d) rt::raise(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
    return nb::borrow(d);
}

class Eval {
  public:
    explicit Eval(Context &cx) : cx_(cx) {}

    PyPoly expr(PNode *p) {
        ++cx_.epoch; // anything may run below a node that is not a leaf
        switch (p->kind) {
        case K::Number: case K::Element: case K::DecVar: case K::WholePlaceholder: case K::Subscript:
        case K::ArrayLength:
            return leaf_poly(leaf(p));
        case K::Difference: return difference(p);
        case K::Pow: return power(p);
        case K::Mod: return remainder(p);
        case K::Monark: return numeric_function(p);
        case K::Multi:
            if (is_small(p) || is_nested_small(p)) return small_multi(p);
            return multi(p);
        case K::Foldex: return foldex(p);
        default: break;
        }
        rt::raise(PyExc_SystemError, "native evaluation met a condition where an expression belongs");
    }

  private:
    Context &cx_;

    Leaf leaf(PNode *p) {
        switch (p->kind) {
        case K::Number:
            if (p->number_read) return constant_leaf(p->number);
            return constant_leaf(number_of(p));
        case K::Element: return constant_leaf(element_value(p));
        case K::DecVar: return decision_variable(p);
        case K::WholePlaceholder: {
            const core::DataEntry &e = entry_of(p);
            return constant_leaf(from_value(cx_.store->value(e, {})));
        }
        case K::Subscript:
            if (!p->of_variable && flat_read_possible(p)) return constant_leaf(flat_read(p));
            return subscript(p);
        case K::ArrayLength: return array_length(p);
        default: break;
        }
        rt::raise(PyExc_SystemError, "native evaluation: not a leaf");
    }

    /// A number node's value as a native number. An exact int or float is read once per plan
    /// (immutable, so every read gives the same); any other object on every use.
    static PyNum number_of(PNode *p) {
        if (p->number_read) return p->number;
        PyNum n = core::py::from_object(p->value);
        if (n.is_int() || n.is_float()) {
            p->number = n;
            p->number_read = true;
        }
        return n;
    }

    static Leaf constant_leaf(PyNum c) {
        Leaf l;
        l.constant = std::move(c);
        return l;
    }
    static Leaf term_leaf(int64_t index) {
        Leaf l;
        l.term = true;
        l.index = index;
        return l;
    }

    /// A term of a reduction: small when `p` is a leaf or a sum or product of leaves that fits.
    struct Term {
        bool small = true;
        SmallPoly s;
        PyPoly p;
    };

    /// A sum or product of leaves as a polynomial. (Out of line: its buffers stay off the frame
    /// of `expr`, which every level of a deep tree holds.)
    [[gnu::noinline]] PyPoly small_multi(PNode *p) {
        Term t;
        term(p, t);
        return t.small ? to_poly(std::move(t.s)) : std::move(t.p);
    }

    void term(PNode *p, Term &out, bool shared = false) {
        if (is_leaf(p)) {
            set_leaf(out.s, shared ? shared_leaf(p) : leaf(p));
            out.small = true;
            return;
        }
        if (is_nested_small(p)) {
            nested_term(p, out);
            return;
        }
        if (!is_small(p)) {
            out.p = expr(p);
            out.small = false;
            return;
        }
        // Every operand first, in order, then the fold into the first one. (No guard of its own:
        // a leaf recurses only through constant_of, which holds one.)
        Leaves leaves;
        leaves_of(p, leaves, shared);
        fold(p->op == (int)Multi::Add, leaves.at(), leaves.made, out);
    }

    /// The leaves of a small sum or product. (Only the leaves there are get made: this runs once
    /// per term of a sum.)
    using Leaves = SmallRow<Leaf>;
    void leaves_of(PNode *p, Leaves &leaves, bool shared) {
        size_t n = p->kids.size();
        for (size_t i = 0; i < n; ++i) {
            new (leaves.at() + i) Leaf(shared ? shared_leaf(p->kids[i]) : leaf(p->kids[i]));
            leaves.made = i + 1;
        }
    }

    /// A sum's operand that is a product of leaves, added to the sum's result `acc`: when it is
    /// an int product (int_product), its term goes straight into `acc` as add_into would add it
    /// (true); otherwise it is folded into `out` as `term` folds it (false), for the caller to add.
    bool product_into(PNode *p, PyPoly &acc, Term &out) {
        Leaves leaves;
        leaves_of(p, leaves, false);
        IntProduct prod;
        if (!int_product(leaves.at(), leaves.made, prod)) {
            fold(false, leaves.at(), leaves.made, out);
            return false;
        }
        add_int_product(acc, prod);
        return true;
    }

    /// The operands of a sum or product of small operands, each as `term` forms it.
    using Terms = SmallRow<Term>;

    /// A sum or product of small operands, as `multi` forms it: every operand first, in order
    /// (each as `term` forms it), then the fold into the first one; in small polynomials while the
    /// size bound of each step fits. (No guard of its own: its operands are small.)
    [[gnu::noinline]] void nested_term(PNode *p, Term &out) {
        Terms terms;
        operands(p, terms, false);
        fold_operands(p->op == (int)Multi::Add, terms, out);
    }

    /// Every operand of `p`, in order, into `terms` (their leaves through shared_leaf when `shared`).
    void operands(PNode *p, Terms &terms, bool shared) {
        size_t n = p->kids.size();
        for (size_t i = 0; i < n; ++i) {
            new (terms.at() + i) Term; // not `Term()`: that would zero the buffers first
            terms.made = i + 1;
            term(p->kids[i], terms.at()[i], shared);
        }
    }

    /// The fold of evaluated operands into the first one, into `out` (the operands are spent).
    void fold_operands(bool add, Terms &terms, Term &out) {
        size_t n = terms.made;
        out.small = true;
        if (n == 0) {
            set_leaf(out.s, constant_leaf(PyNum::integer(add ? 0 : 1)));
            return;
        }
        Term *t = terms.at();
        if (t[0].small) {
            out.s = std::move(t[0].s);
        } else {
            out.p = std::move(t[0].p);
            out.small = false;
        }
        SmallRing r;
        for (size_t i = 1; i < n; ++i) {
            if (out.small && t[i].small) {
                size_t na = out.s.coeff.size(), nb = t[i].s.coeff.size();
                size_t bound = add ? na + nb : na + nb + na * nb;
                if (bound <= SmallMap::kCap) {
                    if (add) core::algo::add(r, out.s, t[i].s);
                    else core::algo::mul(r, out.s, t[i].s);
                    continue;
                }
            }
            if (out.small) {
                out.p = to_poly(std::move(out.s));
                out.small = false;
            }
            PyPoly q = t[i].small ? to_poly(std::move(t[i].s)) : std::move(t[i].p);
            if (add) core::add_move(out.p, std::move(q));
            else core::mul_move(out.p, std::move(q));
        }
    }

    // ---- a sum of sums of leaves and products of leaves ---------------------------------------
    //
    // `sum(e, x[e[0]] + x[e[1]] - 2 * x[e[0]] * x[e[1]])`: each operand of the summand is a small
    // polynomial, and the summand is their sum, which the reduction then adds to its result.
    // While every number met is a Python int, adding the operands one by one to the result gives
    // the very same result: int addition is exact and associative, a key new to the result is
    // appended in the order the summand would have had it, and the constant and order are sums
    // and maxima of ints. So the operands go straight into the result, without the summand. The
    // first number that is not an int (a float's rounding depends on the order of additions; an
    // object may run code) sends that summand and every later one the usual way. Leaves that
    // register the same pair twice in the summand (twins) register it once.

    /// Is every operand of the sum `o` a leaf or a small product of leaves (asked once per plan)?
    static bool leaf_products(PNode *o) {
        if (o->leaf_products >= 0) return o->leaf_products;
        bool all = true;
        for (PNode *k : o->kids)
            all = all && (is_leaf(k) || (k->kind == K::Multi && k->op == (int)Multi::Mul && is_small(k)));
        o->leaf_products = all;
        return all;
    }

    /// Where the single-variable keys of a sum's result stand (`sum(e, x[e[0]] + ...)` adds to
    /// the same few hundred of them edge after edge): the result of a sum only gains entries at
    /// its end and has values replaced in place, so a key's position, once seen, holds for the
    /// rest of the sum. Positions, not pointers: the entries move as the buffer grows.
    struct UnaryPositions {
        std::vector<uint32_t> at; ///< variable index -> position + 1 (0: not seen yet)
    };

    /// The operands of such a sum, each as its leaves come in: while each is an int product
    /// (int_product), nothing but ints has been read and nothing runs, so its term waits as
    /// that product; when all are, they go into `acc` in order, as add_into would add each
    /// (true). At the first that is not, `terms` gets every operand as `operands` forms it (the
    /// waiting ones as int_product forms them, which is what `term` gives for them; this one
    /// from the leaves just read; the rest through `term`) and the caller goes on as after
    /// `operands` (false). Every leaf is read once, in the same order as `operands` reads it.
    bool int_products_into(PNode *o, PyPoly &acc, Terms &terms, UnaryPositions &unary) {
        const size_t n = o->kids.size();
        IntProduct prods[kSmallOperands];
        for (size_t i = 0; i < n; ++i) {
            PNode *k = o->kids[i];
            Leaves leaves;
            if (is_leaf(k)) {
                new (leaves.at()) Leaf(shared_leaf(k));
                leaves.made = 1;
            } else {
                leaves_of(k, leaves, true);
            }
            if (int_product(leaves.at(), leaves.made, prods[i])) continue;
            for (size_t j = 0; j < i; ++j) {
                new (terms.at() + j) Term;
                terms.made = j + 1;
                write_int_product(prods[j], terms.at()[j].s);
            }
            new (terms.at() + i) Term;
            terms.made = i + 1;
            if (is_leaf(k)) set_leaf(terms.at()[i].s, std::move(leaves.at()[0]));
            else fold(false, leaves.at(), leaves.made, terms.at()[i]);
            for (size_t j = i + 1; j < n; ++j) {
                new (terms.at() + j) Term;
                terms.made = j + 1;
                term(o->kids[j], terms.at()[j], true);
            }
            return false;
        }
        for (size_t i = 0; i < n; ++i) add_int_product(acc, prods[i], &unary);
        return true;
    }

    /// Is `p`'s operand such a sum (asked once per plan)? Its twins are linked on the way.
    bool spread_sum(PNode *p) {
        if (p->spread >= 0) return p->spread;
        PNode *o = p->operand;
        p->spread = p->op == 0 && o->kind == K::Multi && o->op == (int)Multi::Add && is_nested_small(o);
        if (p->spread) link_twins(o);
        return p->spread;
    }

    /// A binary variable's entry whose subscripts are elements, int numbers and placeholder
    /// entries at such subscripts, registered in the caller's registry: its index depends only on
    /// what those read.
    static bool twin_kind(const PNode *p) {
        return p->kind == K::Subscript && p->of_variable && p->var_kind == VarKind::Binary && !p->scratch &&
               PyUnicode_CheckExact(p->name.ptr()) && plain_subscripts(p);
    }
    static bool plain_subscripts(const PNode *p) {
        if (p->kids.size() > kFlatSubscripts) return false;
        for (const PNode *k : p->kids) {
            if (k->kind == K::Element || (k->kind == K::Number && PyLong_CheckExact(k->value.ptr()))) continue;
            if (k->kind == K::Subscript && !k->of_variable && PyUnicode_CheckExact(k->name.ptr()) &&
                plain_subscripts(k) && std::all_of(k->kids.begin(), k->kids.end(), [](const PNode *s) {
                    return s->kind != K::Subscript;
                }))
                continue;
            return false;
        }
        return true;
    }
    /// Do two such leaves (or their subscripts) read the same?
    static bool same_leaf(const PNode *a, const PNode *b) {
        if (a == b) return true;
        if (a->kind != b->kind) return false;
        switch (a->kind) {
        case K::Element: return a->slot == b->slot;
        case K::Number: {
            int eq = PyObject_RichCompareBool(a->value.ptr(), b->value.ptr(), Py_EQ); // exact ints
            if (eq < 0) PyErr_Clear();
            return eq == 1;
        }
        case K::Subscript: {
            if (a->of_variable != b->of_variable || a->kids.size() != b->kids.size()) return false;
            if (a->of_variable && (a->var_kind != b->var_kind || a->scratch != b->scratch)) return false;
            if (a->name.ptr() != b->name.ptr() && PyUnicode_Compare(a->name.ptr(), b->name.ptr()) != 0) return false;
            for (size_t i = 0; i < a->kids.size(); ++i)
                if (!same_leaf(a->kids[i], b->kids[i])) return false;
            return true;
        }
        default: return false;
        }
    }
    static void link_twins(PNode *o) {
        std::vector<PNode *> seen;
        auto visit = [&](PNode *leaf) {
            if (!twin_kind(leaf)) return;
            for (PNode *earlier : seen)
                if (same_leaf(earlier, leaf)) {
                    leaf->twin = earlier;
                    earlier->twinned = true;
                    return;
                }
            seen.push_back(leaf);
        };
        for (PNode *k : o->kids) {
            if (is_leaf(k)) visit(k);
            else
                for (PNode *leaf : k->kids) visit(leaf);
        }
    }

    /// leaf(p), or its twin's index when the twin ran in this evaluation of the operand with
    /// nothing in between that could change it (see Context::epoch).
    Leaf shared_leaf(PNode *p) {
        if (p->twin && p->twin->kept_epoch == cx_.epoch) return term_leaf(p->twin->kept_index);
        Leaf l = leaf(p);
        if (!l.term && !l.constant.is_int() && !l.constant.is_float()) {
            ++cx_.epoch; // an object number: the folds may run its code
        } else if (p->twinned && l.term && p->memo) { // registered in plain dicts: no code ran
            p->kept_index = l.index;
            p->kept_epoch = cx_.epoch;
        }
        return l;
    }

    /// A Python int (an int64, or an int object where one overflowed).
    static bool exact_int(const PyNum &v) {
        return v.is_int() || (!v.is_float() && PyLong_CheckExact(v.as_object().ptr()));
    }
    static bool int_poly(const SmallPoly &s) {
        for (size_t i = 0; i < s.coeff.size(); ++i)
            if (!exact_int(s.coeff.at(i).value)) return false;
        return exact_int(s.constant) && exact_int(s.order);
    }
    static bool int_poly(const PyPoly &q) {
        for (size_t i = 0; i < q.coeff.size(); ++i)
            if (!exact_int(q.coeff.entry(i).value)) return false;
        return exact_int(q.constant) && exact_int(q.order);
    }

    /// The fold of evaluated leaves into `out`. (Out of line: its buffers are not on the frame
    /// that recursion into the leaves holds.)
    [[gnu::noinline]] void fold(bool add, Leaf *leaves, size_t n, Term &out) {
        out.small = true;
        if (!add && int_product(leaves, n, out.s)) return;
        if (n == 0) {
            set_leaf(out.s, constant_leaf(PyNum::integer(add ? 0 : 1)));
            return;
        }
        set_leaf(out.s, std::move(leaves[0]));
        SmallRing r;
        for (size_t i = 1; i < n; ++i) {
            if (out.small) {
                size_t na = out.s.coeff.size(), nb = leaves[i].term ? 1 : 0;
                size_t bound = add ? na + nb : na + nb + na * nb;
                if (bound <= SmallMap::kCap) {
                    if (add) {
                        SmallPoly t;
                        set_leaf(t, std::move(leaves[i]));
                        core::algo::add(r, out.s, t);
                    } else {
                        mul_leaf(out.s, std::move(leaves[i]));
                    }
                    continue;
                }
                out.p = to_poly(std::move(out.s));
                out.small = false;
                PyPoly q = leaf_poly(std::move(leaves[i]));
                if (add) core::add_move(out.p, std::move(q));
                else core::mul_move(out.p, std::move(q));
                continue;
            }
            PyPoly q = leaf_poly(std::move(leaves[i]));
            if (add) core::add_move(out.p, std::move(q));
            else core::mul_move(out.p, std::move(q));
        }
    }

    /// The product of int constants followed by variables (`-2 * x[a] * x[b]`, `d[i, j] * x[i] *
    /// x[j]`, `x[i, t] * x[j, t + 1]`) as the fold forms it, step for step: the constants'
    /// product c, then at the first variable the term c·x when c != 0 (else no term), the
    /// constant c * 0 and every later variable joining the term's key (sorted as its indices
    /// come in) with its value times 1; the order counts the variables. False (nothing done) for
    /// any other product, a constant after a variable (its term's value becomes `v * c + 0.0`)
    /// or a product of constants leaving the int64s, which the fold then forms.
    struct IntProduct {
        int64_t c = 1;       ///< the constants' product
        int64_t key[kSmallOperands];
        size_t terms = 0;    ///< the variables' indices, sorted, in key[0..terms)
    };
    static bool int_product(const Leaf *leaves, size_t n, IntProduct &out) {
        if (n == 0 || n > kSmallOperands) return false;
        size_t i = 0;
        for (; i < n && !leaves[i].term; ++i) {
            if (!leaves[i].constant.is_int()) return false;
            if (i == 0) out.c = leaves[i].constant.as_int();
            else if (__builtin_mul_overflow(out.c, leaves[i].constant.as_int(), &out.c)) return false;
        }
        for (; i < n; ++i) {
            if (!leaves[i].term) return false;
            size_t j = out.terms++;
            for (; j > 0 && out.key[j - 1] > leaves[i].index; --j) out.key[j] = out.key[j - 1];
            out.key[j] = leaves[i].index;
        }
        return true;
    }
    static bool int_product(const Leaf *leaves, size_t n, SmallPoly &out) {
        IntProduct prod;
        if (!int_product(leaves, n, prod)) return false;
        write_int_product(prod, out);
        return true;
    }
    /// acc += the small polynomial of an int product (int_product), as add_into would add it.
    /// `unary` (null, or the positions kept for `acc` by its sum) serves a single-variable key
    /// without hashing or probing.
    [[gnu::always_inline]] static void add_int_product(PyPoly &acc, const IntProduct &prod,
                                                       UnaryPositions *unary = nullptr) {
        using P = core::py::PyPolicy;
        if (prod.terms && prod.c != 0) {
            PyNum v = PyNum::integer(prod.c);
            const int64_t x = prod.key[0];
            const bool single = unary && prod.terms == 1 && x >= 0;
            uint32_t *known = nullptr;
            if (single && (size_t)x < unary->at.size()) known = &unary->at[(size_t)x];
            if (known && *known) {
                PyNum &cur = acc.coeff.entry(*known - 1).value;
                PyNum sum = core::num::add<P>(cur, v);
                cur = std::move(sum);
            } else {
                IndexKey key(prod.key, (uint32_t)prod.terms);
                uint64_t h = key.hash();
                PyNum *cur = acc.coeff.find_or_append(std::move(key), h, v);
                size_t position = cur ? acc.coeff.position_of(cur) : acc.coeff.size() - 1;
                if (cur) {
                    PyNum sum = core::num::add<P>(*cur, v);
                    *cur = std::move(sum);
                }
                // Indices are dense from 0: the table stays within a few times the result's size.
                if (single && !known && (size_t)x < 4 * acc.coeff.size() + 1024) {
                    unary->at.resize(std::max((size_t)x + 1, unary->at.size() * 2), 0);
                    known = &unary->at[(size_t)x];
                }
                if (known) *known = (uint32_t)position + 1;
            }
        }
        acc.constant = core::num::add<P>(acc.constant, PyNum::integer(prod.terms ? 0 : prod.c));
        PyNum order = PyNum::integer((int64_t)prod.terms);
        if (core::num::gt<P>(order, acc.order)) acc.order = std::move(order);
    }

    /// The small polynomial of an int product.
    static void write_int_product(const IntProduct &prod, SmallPoly &out) {
        out.coeff.clear();
        if (prod.terms && prod.c != 0) out.coeff.push(IndexKey(prod.key, (uint32_t)prod.terms), PyNum::integer(prod.c));
        out.constant = PyNum::integer(prod.terms ? 0 : prod.c);
        out.order = PyNum::integer((int64_t)prod.terms);
    }

    // ---- operands of which only the constant counts ------------------------------------------

    /// The constant of `p`'s polynomial; SubstituteError (from `m`) when it has variable terms.
    PyNum constant_of(PNode *p, const Module &m) {
        if (p->kind == K::Number) return number_of(p);
        if (p->kind == K::Element) return element_value(p);
        if (p->kind == K::WholePlaceholder) return leaf(p).constant; // no way down from it
        if (p->kind == K::Subscript && !p->of_variable && flat_read_possible(p)) return flat_read(p);
        // The one way down from a leaf (subscripts, bounds, lengths): guarded here, so leaves
        // and the sums of leaves above them need no guard of their own.
        rt::RecursionGuard guard(" while substituting an expression");
        if (constant_only(p)) return constant_value(p);
        if (p->kind == K::Mod && constant_only(p->a) && constant_only(p->b)) return constant_remainder(p);
        PyPoly poly = expr(p);
        require_constant(poly, p, m);
        return std::move(poly.constant);
    }

    /// A leaf whose polynomial is always a constant: never a decision variable's term.
    static bool constant_leaf_kind(const PNode *p) {
        switch (p->kind) {
        case K::Number: case K::Element: case K::WholePlaceholder: return true;
        case K::Subscript: case K::ArrayLength: return !p->of_variable;
        default: return false;
        }
    }

    /// Such a leaf, or a small sum or product of them (`t + 1`, `i * n`): a constant that
    /// constant_value computes without making a polynomial, and that can never be refused.
    static bool constant_only(const PNode *p) {
        if (constant_leaf_kind(p)) return true;
        if (p->kind != K::Multi || !is_small(p)) return false;
        for (const PNode *k : p->kids)
            if (!constant_leaf_kind(k)) return false;
        return true;
    }

    /// `remainder(p).constant` for two constant_only operands ((t + 1) % n in a subscript), under
    /// the guard remainder holds, without the polynomial it would wrap the number in.
    [[gnu::noinline]] PyNum constant_remainder(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        PyNum a = constant_value(p->a);
        PyNum b = constant_value(p->b);
        return modulo(a, b);
    }

    /// `leaf(p).constant` for a leaf of constant_leaf_kind; numbers and elements without the Leaf.
    PyNum leaf_constant(PNode *p) {
        if (p->kind == K::Number) return number_of(p);
        if (p->kind == K::Element) return element_value(p);
        return leaf(p).constant;
    }

    /// `expr(p).constant` for a constant_only node, step for step as the polynomials would take it:
    /// every operand first, in order, then the fold into the first (algo::add adds the constants;
    /// algo::mul asks both constants `!= 0` before it multiplies them).
    PyNum constant_value(PNode *p) {
        if (is_leaf(p)) return leaf_constant(p);
        bool add = p->op == (int)Multi::Add;
        size_t n = p->kids.size();
        if (n == 0) return PyNum::integer(add ? 0 : 1);
        using P = core::py::PyPolicy;
        if (n == 2) { // `t + 1`, `i * n`: the usual case, without an array of numbers to set up
            PyNum a = leaf_constant(p->kids[0]);
            PyNum b = leaf_constant(p->kids[1]);
            if (add) return core::num::add<P>(a, b);
            (void)core::num::ne_zero<P>(a);
            (void)core::num::ne_zero<P>(b);
            return core::num::mul<P>(a, b);
        }
        PyNum values[kSmallOperands];
        for (size_t i = 0; i < n; ++i) values[i] = leaf_constant(p->kids[i]);
        for (size_t i = 1; i < n; ++i) {
            if (add) {
                values[0] = core::num::add<P>(values[0], values[i]);
            } else {
                (void)core::num::ne_zero<P>(values[0]);
                (void)core::num::ne_zero<P>(values[i]);
                values[0] = core::num::mul<P>(values[0], values[i]);
            }
        }
        return std::move(values[0]);
    }

    void require_constant(const PyPoly &poly, PNode *p, const Module &m) {
        if (!has_variable_terms(poly)) return;
        std::string message = "`" + rt::str(p->node) + "` must be a constant, but it contains decision variables.";
        substitute_error(m, message);
    }

    [[noreturn]] void substitute_error(const Module &m, const std::string &message) {
        flush(cx_);
        nb::object cls = nb::borrow(m.orig(CX_NAME(calyxa_rt::names::kSubstituteError)));
        rt::raise_object(rt::call(cls, {nb::str(message.c_str(), message.size())}));
    }

    /// The interpreter's `int(constant)` as an int64; false (with the int in `big`) when it does
    /// not fit.
    bool to_int(const PyNum &c, int64_t &out, nb::object &big) {
        if (c.is_int()) {
            out = c.as_int();
            return true;
        }
        nb::object i = rt::check(PyNumber_Long(core::py::to_object(c).ptr()));
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(i.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) rt::throw_error();
        if (overflow) {
            big = std::move(i);
            return false;
        }
        out = v;
        return true;
    }

    // ---- elements ----------------------------------------------------------------------------

    PyNum element_value(PNode *p) {
        if (cx_.slots[(size_t)p->slot].valid) return PyNum::integer(cx_.slots[(size_t)p->slot].value);
        flush(cx_); // the name may equal a slot's without being an exact str
        return core::py::from_object(getitem(indices_of(cx_), p->name));
    }

    void bind(PNode *p, nb::handle value) {
        rt::check_int(PyObject_SetItem(indices_of(cx_).ptr(), p->name.ptr(), value.ptr()));
    }

  public:
    /// `indices[name] = v` for an element with native slot `slot_index`.
    /// Slots are by name: a nested reduction over the same name moves it too. The first binding
    /// in a call is written at once (it gives the key its place in `indices`); later ones when
    /// something else could look (see flush).
    void bind_value(int slot_index, nb::handle name, int64_t v) {
        Slot &slot = cx_.slots[(size_t)slot_index];
        if (!slot.written) {
            nb::object value = rt::check(PyLong_FromLongLong(v));
            rt::check_int(PyObject_SetItem(indices_of(cx_).ptr(), name.ptr(), value.ptr()));
            slot.written = true;
            slot.dirty = false;
        } else {
            slot.dirty = true;
        }
        slot.value = v;
        slot.valid = true;
        ++cx_.epoch;
    }

    /// The forall walk: every combination whose conditions hold, appended to `out` (`levels.size()`
    /// values each), with the walk's effects on `indices`. False when a range bound leaves the
    /// int64s (the caller then puts `indices` back as it was and runs the protocol's walk).
    bool expand(const std::vector<Level> &levels, std::vector<int64_t> &out) {
        std::vector<int64_t> current(levels.size(), 0);
        return visit(levels, 0, current, out);
    }

  private:
    bool visit(const std::vector<Level> &levels, size_t depth, std::vector<int64_t> &current,
               std::vector<int64_t> &out) {
        rt::RecursionGuard guard(" while expanding a forall");
        // This visit's own throwaway registry (made when something registers), the outer
        // visit's back afterwards.
        struct Scope {
            Context &cx;
            nb::object outer;
            explicit Scope(Context &c) : cx(c), outer(std::move(c.scratch_registry)) { cx.scratch_registry = nb::object(); }
            ~Scope() { cx.scratch_registry = std::move(outer); }
        } scope(cx_);
        const Level &level = levels[depth];
        // get_index_values: both bounds, then both conversions.
        PyNum start, end;
        {
            rt::RecursionGuard inner(" while enumerating an element");
            start = constant_of(level.start, cx_.f->var);
            end = constant_of(level.end, cx_.f->var);
        }
        int64_t first = 0, last = 0;
        nb::object big_first, big_last;
        bool fits = to_int(start, first, big_first);
        fits = to_int(end, last, big_last) && fits;
        if (!fits) return false;
        bool inner_follows = depth + 1 < levels.size();
        for (int64_t v = first; v < last; ++v) {
            cx_.tick();
            bind_value(level.slot, level.name, v);
            if (!rt::truthy(condition(level.cond))) continue;
            current[depth] = v;
            if (inner_follows) {
                if (!visit(levels, depth + 1, current, out)) return false;
            } else {
                out.insert(out.end(), current.begin(), current.end());
            }
        }
        return true;
    }

    // ---- instance data -----------------------------------------------------------------------

    /// The store the instance data holds now, held by the context: a new `__init__` (from a
    /// number's operator, say) replaces it, and what is read afterwards comes from the new one,
    /// as `get_value` reads it in the protocol, while the old one stays valid for a read under way.
    const core::InstanceStore &store() {
        core::InstanceStore *now = cx_.data->store;
        if (now == cx_.store.get() && now) [[likely]]
            return *now;
        return hold_store(now);
    }

    [[gnu::noinline]] const core::InstanceStore &hold_store(core::InstanceStore *now) {
        if (!now) rt::raise(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
        ++cx_.epoch;
        cx_.store = core::StoreRef(now);
        ++cx_.store_number;
        return *now;
    }

    /// The entry of `p`'s placeholder in the current store (held by the context until the next
    /// call of `store`).
    const core::DataEntry &entry_of(PNode *p) {
        const core::InstanceStore &s = store();
        if (p->entry && p->entry_store == cx_.store_number) [[likely]]
            return *p->entry;
        return find_entry(s, p);
    }

    [[gnu::noinline]] const core::DataEntry &find_entry(const core::InstanceStore &s, PNode *p) {
        p->entry = &s.entry(p->name);
        p->entry_store = cx_.store_number;
        return *p->entry;
    }

    static PyNum from_value(const core::DataValue &v) {
        if (!v.is_num) return core::py::from_object(v.object);
        switch (v.num.kind) {
        case core::DataKind::Int: return PyNum::integer(v.num.i);
        case core::DataKind::Float: return PyNum::real(v.num.d);
        case core::DataKind::Bool: return PyNum::object(nb::borrow(v.num.i ? Py_True : Py_False));
        }
        return PyNum::integer(0);
    }

    // ---- registration ------------------------------------------------------------------------

    /// The registry `p` registers in: the caller's, or the current forall level's throwaway one.
    nb::handle registry(PNode *p) {
        if (!p->scratch) return cx_.var_map;
        if (!cx_.scratch_registry)
            cx_.scratch_registry = rt::call(cx_.indrel_class, {nb::dict(), nb::int_(0), nb::dict(), nb::dict()});
        return cx_.scratch_registry;
    }

    /// `hash` is hash(subscripts) where the evaluator made the tuple (-1 otherwise): the registry's
    /// dicts then need not compute it again.
    nb::object add_variable(PNode *p, nb::handle label, nb::handle subscripts, Py_hash_t hash = -1,
                            bool absent = false) {
        if (cx_.registry_native)
            return core::registry::add_variable_impl(registry(p), label, subscripts, hash, absent);
        ++cx_.epoch;
        return rt::call_kw(rt::getattr(registry(p), CX_NAME("add_variable")), {},
                           {{CX_NAME("label"), label}, {CX_NAME("subscripts"), subscripts}});
    }

    nb::object add_bounded(PNode *p, nb::handle label, nb::handle subscripts, nb::handle lower, nb::handle upper,
                           Py_hash_t hash = -1, bool absent = false) {
        if (cx_.registry_native)
            return core::registry::add_bounded_variable_impl(registry(p), p->bound, label, subscripts, lower, upper,
                                                             hash, absent);
        ++cx_.epoch;
        return rt::call_kw(rt::getattr(registry(p), p->add_method.ptr()), {},
                           {{CX_NAME("label"), label},
                            {CX_NAME("subscripts"), subscripts},
                            {CX_NAME("lower"), lower},
                            {CX_NAME("upper"), upper}});
    }

    /// The index of an integer or continuous pair (label, subscripts) registered before, read as
    /// `label in bounds and subscripts in bounds[label]`, then `var_map[label][subscripts]`; null
    /// when the bound dict does not have it. (A plain registry's fields are read from its slots.)
    nb::object bounded_index(PNode *p, nb::handle tuple, Py_hash_t hash) {
        namespace reg = core::registry;
        nb::handle registry = this->registry(p);
        nb::object bounds = cx_.registry_native
                                ? reg::field(registry, rules::variable::registration(p->var_kind).bound_dict)
                                : rt::getattr(registry, p->bounds_field.ptr());
        nb::object inner = find_item(bounds, p->name);
        if (!inner) return {};
        if (PyDict_CheckExact(inner.ptr()) && hash != -1) {
            int has = rt::compat::dict_contains_known_hash(inner.ptr(), tuple.ptr(), hash);
            if (has < 0) rt::throw_error();
            if (!has) return {};
        } else if (!contains(inner, tuple)) {
            return {};
        }
        nb::object numbering =
            cx_.registry_native ? reg::field(registry, reg::Field::VarMap) : rt::getattr(registry, CX_NAME("var_map"));
        return item_of(getitem(numbering, p->name), tuple, hash);
    }

    /// What is known of the registrations of `p`'s label (see RegistryMemo), or null when the
    /// registry has no memory (not a plain one, a name not an exact str, a throwaway registry).
    /// Checked against the registry at the label's first use in the call; from then on a pair met
    /// before gives the same index without asking the registry again, which is all the registry
    /// would do (nothing else runs in between that could change it).
    LabelMemo *registered(PNode *p) {
        if (p->memo_asked) return p->memo;
        p->memo_asked = true;
        if (!cx_.memo || p->scratch || !PyUnicode_CheckExact(p->name.ptr())) return nullptr;
        int kind = (int)p->var_kind;
        nb::dict &index = cx_.memo->labels[kind];
        LabelMemo *m;
        if (PyObject *at = dict_get(index.ptr(), p->name.ptr())) {
            m = &cx_.memo->memos[(size_t)PyLong_AsSsize_t(at)];
        } else {
            nb::object position = rt::check(PyLong_FromSize_t(cx_.memo->memos.size()));
            rt::check_int(PyDict_SetItem(index.ptr(), p->name.ptr(), position.ptr()));
            m = &cx_.memo->memos.emplace_back();
            m->label = p->name;
            m->bounded = p->var_kind != VarKind::Binary;
            m->bound_field = rules::variable::registration(p->var_kind).bound_dict;
        }
        if (sync(*m, cx_.var_map)) p->memo = m;
        return p->memo;
    }

    // ---- leaves ------------------------------------------------------------------------------

    Leaf decision_variable(PNode *p) {
        ++cx_.epoch; // not a twin: whatever it runs comes before the twins after it
        nb::object fixed = fixed_of(cx_);
        nb::object empty = nb::steal(PyTuple_New(0));
        if (p->fixed < 0) p->fixed = contains(fixed, p->name);
        if (p->fixed) return constant_leaf(core::py::from_object(getitem(getitem(fixed, p->name), empty)));
        switch (p->var_kind) {
        case VarKind::Binary: return term_leaf(as_index(add_variable(p, p->name, empty)));
        case VarKind::Integer: {
            nb::object lower = core::py::to_object(constant_of(p->a, cx_.f->var));
            nb::object upper = core::py::to_object(constant_of(p->b, cx_.f->var));
            core::registry::check_bounds(p->bound, p->name, empty, lower, upper);
            return term_leaf(as_index(add_bounded(p, p->name, empty, lower, upper)));
        }
        case VarKind::Continuous: case VarKind::Other: break;
        }
        substitute_error(cx_.f->var, "Continuous variables are not supported yet.");
    }

    /// np.array of a bound's constant (also given back in `constant`), ready to give the entry
    /// of one variable (bounds.hpp).
    bounds::Reader::Ready bound_array(PNode *bound, nb::object &constant) {
        ++cx_.epoch; // np.array may be the caller's
        // A number node's own value stands for its constant (np.array sees the same number).
        constant = bound->kind == K::Number ? bound->value : core::py::to_object(constant_of(bound, cx_.f->var));
        // `np.array` as numpy has it when the call first needs it: nothing in the call rebinds it.
        if (!cx_.np_array)
            cx_.np_array = rt::getattr(nb::handle(cx_.f->var.orig(CX_NAME("np"))), CX_NAME("array"));
        if (cx_.bounds->may_run_code(cx_.np_array, constant)) flush(cx_);
        return cx_.bounds->prepare(cx_.np_array, constant);
    }

    static nb::object tuple_of(const IndexKey &key) {
        nb::object t = rt::check(PyTuple_New((Py_ssize_t)key.size()));
        for (uint32_t i = 0; i < key.size(); ++i)
            PyTuple_SET_ITEM(t.ptr(), i, rt::check(PyLong_FromLongLong(key[i])).release().ptr());
        PyObject_GC_UnTrack(t.ptr()); // ints only: in no cycle (a registry keeps many of these)
        return t;
    }

    /// Whether a placeholder's entry at `p`'s subscripts can be read straight from the store: each
    /// subscript an element with a native value or an int number (`d[i, j]`, `e[0]`).
    bool flat_read_possible(PNode *p) {
        if (p->kids.size() > kFlatSubscripts) return false;
        for (PNode *s : p->kids) {
            if (s->kind == K::Element) {
                if (!cx_.slots[(size_t)s->slot].valid) return false;
            } else if (s->kind != K::Number || !number_of(s).is_int()) {
                return false;
            }
        }
        return true;
    }

    /// That entry, read as `subscript` reads it, without the general key (or a recursion guard:
    /// there is no way down from it).
    [[gnu::noinline]] PyNum flat_read(PNode *p) {
        if (PyNum v; native_entry(p, v)) return v;
        size_t n = p->kids.size();
        Py_ssize_t subs[kFlatSubscripts];
        for (size_t i = 0; i < n; ++i) {
            PNode *s = p->kids[i];
            subs[i] = (Py_ssize_t)(s->kind == K::Element ? cx_.slots[(size_t)s->slot].value : s->number.as_int());
        }
        const core::DataEntry &e = entry_of(p);
        return from_value(cx_.store->value(e, std::span<const Py_ssize_t>(subs, n)));
    }
    static constexpr size_t kFlatSubscripts = 4;

    /// A placeholder's entry at subscripts that are elements with native values and int numbers,
    /// read straight from a native array of ints and floats: false (nothing read, nothing changed)
    /// for anything else, a subscript outside the array included, which the usual read then reads
    /// (and refuses) as always.
    bool native_entry(PNode *p, PyNum &out) {
        const core::DataArray *a;
        Py_ssize_t flat;
        if (!flat_index(p, a, flat)) return false;
        core::DataKind kind = a->kinds.empty() ? a->kind : a->kinds[(size_t)flat];
        if (kind == core::DataKind::Int) out = PyNum::integer(a->data[(size_t)flat].i);
        else if (kind == core::DataKind::Float) out = PyNum::real(a->data[(size_t)flat].d);
        else return false;
        return true;
    }
    bool int_entry(PNode *p, int64_t &out) {
        const core::DataArray *a;
        Py_ssize_t flat;
        if (!flat_index(p, a, flat)) return false;
        if ((a->kinds.empty() ? a->kind : a->kinds[(size_t)flat]) != core::DataKind::Int) return false;
        out = a->data[(size_t)flat].i;
        return true;
    }
    /// The native array of `p`'s placeholder and the position in it of `p`'s subscripts.
    bool flat_index(PNode *p, const core::DataArray *&array, Py_ssize_t &flat) {
        size_t n = p->kids.size();
        if (n == 0 || n > kFlatSubscripts) return false; // no subscripts: the value as given
        const core::DataEntry &e = entry_of(p);
        const core::DataArray &a = e.array;
        if (!e.native || a.ndim() != n) return false;
        const Py_ssize_t *shape = a.shape.data(), *strides = a.strides.data();
        flat = 0;
        for (size_t i = 0; i < n; ++i) {
            PNode *s = p->kids[i];
            int64_t v;
            if (s->kind == K::Element && cx_.slots[(size_t)s->slot].valid) v = cx_.slots[(size_t)s->slot].value;
            else if (s->kind == K::Number && (s->number_read ? s->number.is_int() : number_of(s).is_int())) v = s->number.as_int();
            else return false;
            if (v < 0 || v >= shape[i]) return false;
            flat += (Py_ssize_t)v * strides[i];
        }
        array = &a;
        return true;
    }

    /// A subscript computed from elements with native values, int numbers, placeholder lengths
    /// and int entries alone, in int64s (`e[0]`, `t + 1`, `(t + 1) % N`): as constant_of computes
    /// it, with nothing of anyone else's run, so reading it ahead is not seen. False (nothing
    /// changed) for anything else, a result leaving the int64s or a remainder by zero included.
    bool int_subscript(PNode *s, int64_t &out) {
        if (s->kind != K::Mod) return int_sum(s, out);
        int64_t x, y;
        if (!int_sum(s->a, x) || !int_sum(s->b, y) || y == 0) return false;
        // Python's `%` on ints: the sign of the divisor.
        int64_t r = y == -1 ? 0 : x % y;
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        out = r;
        return true;
    }
    /// Such a leaf, or a small sum or product of such leaves, folded in order.
    bool int_sum(PNode *p, int64_t &out) {
        if (p->kind != K::Multi) return int_leaf(p, out);
        bool add = p->op == (int)Multi::Add;
        if (!is_small(p) || (!add && p->op != (int)Multi::Mul)) return false;
        int64_t acc = add ? 0 : 1;
        for (size_t i = 0; i < p->kids.size(); ++i) {
            int64_t v;
            if (!int_leaf(p->kids[i], v)) return false;
            if (i == 0) acc = v;
            else if (add ? __builtin_add_overflow(acc, v, &acc) : __builtin_mul_overflow(acc, v, &acc)) return false;
        }
        out = acc;
        return true;
    }
    bool int_leaf(PNode *k, int64_t &out) {
        switch (k->kind) {
        case K::Element:
            if (!cx_.slots[(size_t)k->slot].valid) return false;
            out = cx_.slots[(size_t)k->slot].value;
            return true;
        case K::Number:
            if (!number_of(k).is_int()) return false;
            out = k->number.as_int();
            return true;
        case K::ArrayLength:
            if (k->of_variable) return false;
            out = placeholder_length(k);
            return true;
        case K::Subscript: return !k->of_variable && int_entry(k, out);
        default: return false;
        }
    }

    /// The length along its axis of a whole placeholder, read once per store.
    int64_t placeholder_length(PNode *p) {
        const core::DataEntry &e = entry_of(p);
        if (p->length_store != cx_.store_number) {
            p->length = cx_.store->length(e, {}, p->axis_value);
            p->length_store = cx_.store_number;
        }
        return p->length;
    }

    /// The index of a variable's entry whose pair the call has met (`subscript` asked the
    /// registry and the fixed values about it before), at subscripts read without effects
    /// (int_subscript): false when it is not one, and then nothing happened.
    bool known_pair(PNode *p, int64_t &index) {
        if (p->fixed != 0 || !p->memo || p->kids.size() > kFlatSubscripts) return false;
        int64_t subs[kFlatSubscripts];
        size_t n = p->kids.size();
        for (size_t i = 0; i < n; ++i) {
            PNode *s = p->kids[i];
            if (s->kind == K::Element && cx_.slots[(size_t)s->slot].valid) subs[i] = cx_.slots[(size_t)s->slot].value;
            else if (!int_subscript(s, subs[i])) return false;
        }
        if (n == 0) return false;
        const int64_t *at = p->memo->known.find(subs, (uint32_t)n);
        if (!at) return false;
        index = *at;
        return true;
    }

    Leaf subscript(PNode *p) {
        if (int64_t index; p->of_variable && known_pair(p, index)) return term_leaf(index);
        // The subscripts, in list order, each through `int`.
        IndexKey key;
        nb::object tuple; // built when a Python side needs it
        // The subscripts as ints, once one does not fit an int64 (made only then: this runs once
        // per leaf of every term).
        std::optional<std::vector<nb::object>> objs;
        bool native_key = true;
        for (PNode *s : p->kids) {
            PyNum c = constant_of(s, cx_.f->var);
            int64_t v = 0;
            nb::object big;
            bool fits = to_int(c, v, big);
            if (native_key && fits) {
                key.push_back(v);
                continue;
            }
            if (native_key) {
                native_key = false;
                objs.emplace();
                for (int64_t k : key) objs->push_back(rt::check(PyLong_FromLongLong(k)));
            }
            objs->push_back(fits ? rt::check(PyLong_FromLongLong(v)) : std::move(big));
        }
        if (!native_key) {
            tuple = rt::check(PyTuple_New((Py_ssize_t)objs->size()));
            for (size_t i = 0; i < objs->size(); ++i)
                PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)i, (*objs)[i].release().ptr());
        }
        if (!p->of_variable) {
            if (!native_key) {
                flush(cx_);
                ++cx_.epoch;
                return constant_leaf(core::py::from_object(
                    rt::call_method(cx_.instance_data, CX_NAME("get_value"), {p->name, tuple})));
            }
            const core::DataEntry &e = entry_of(p);
            static_assert(sizeof(Py_ssize_t) == sizeof(int64_t));
            std::span<const Py_ssize_t> subs(reinterpret_cast<const Py_ssize_t *>(key.data()), key.size());
            return constant_leaf(from_value(cx_.store->value(e, subs)));
        }

        // (The table is held only where it is read: on the way of every term, asked once per call.)
        if (p->fixed < 0) p->fixed = contains(fixed_of(cx_), p->name);
        if (p->fixed) {
            ++cx_.epoch;
            nb::object fixed = fixed_of(cx_);
            if (!tuple) tuple = tuple_of(key);
            nb::object values = getitem(fixed, p->name);
            if (contains(values, tuple)) return constant_leaf(core::py::from_object(getitem(values, tuple)));
        }
        // (A throwaway registry lives for one level visit: nothing is cached for it.)
        LabelMemo *memo = native_key ? registered(p) : nullptr;
        if (memo)
            if (int64_t *index = memo->known.find(key)) return term_leaf(*index);
        // A memory that knows every pair of the label's dicts: this one is in none of them. (Asked
        // of the dicts as they are now: a variable of another kind under the same label may have
        // registered in them since.)
        bool absent = memo && memo->complete && (unchanged(*memo) || (sync(*memo, cx_.var_map) && memo->complete));
        // The tuple's hash, once: every registry dict it goes through would compute it again.
        if (!tuple) tuple = tuple_of(key);
        Py_hash_t hash = -1;
        if (native_key && !core::py::tuple_hash(key, hash) && (hash = PyObject_Hash(tuple.ptr())) == -1)
            rt::throw_error(); // exact ints: no code of their own

        int64_t index;
        if (p->var_kind == VarKind::Binary) {
            index = as_index(add_variable(p, p->name, tuple, hash, absent));
        } else if (nb::object before = absent ? nb::object() : bounded_index(p, tuple, hash)) {
            // A pair met before keeps its first bounds: they are not evaluated again.
            index = as_index(before);
        } else {
            nb::object lower_constant, upper_constant;
            auto lower_ready = bound_array(p->a, lower_constant);
            auto upper_ready = bound_array(p->b, upper_constant);
            nb::object lower = cx_.bounds->at(lower_ready, tuple);
            nb::object upper = cx_.bounds->at(upper_ready, tuple);
            core::registry::check_entry_bounds(p->bound, p->name, tuple, lower_constant, upper_constant, lower, upper);
            index = as_index(add_bounded(p, p->name, tuple, lower, upper, hash, absent));
        }
        if (memo) {
            note_dicts(*memo);
            memo->known.insert(std::move(key), index);
        }
        return term_leaf(index);
    }

    Leaf array_length(PNode *p) {
        if (!p->of_variable) return constant_leaf(PyNum::integer(placeholder_length(p)));
        std::vector<nb::object> subs;
        bool fits = true;
        std::vector<Py_ssize_t> native;
        for (PNode *s : p->kids) {
            PyNum c = constant_of(s, cx_.f->var);
            int64_t v = 0;
            nb::object big;
            if (to_int(c, v, big)) {
                native.push_back((Py_ssize_t)v);
                subs.push_back(rt::check(PyLong_FromLongLong(v)));
            } else {
                fits = false;
                subs.push_back(std::move(big));
            }
        }
        if (!fits) {
            nb::object tuple = rt::check(PyTuple_New((Py_ssize_t)subs.size()));
            for (size_t i = 0; i < subs.size(); ++i) PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)i, subs[i].release().ptr());
            flush(cx_);
            ++cx_.epoch;
            return constant_leaf(core::py::from_object(
                rt::call_method(cx_.instance_data, CX_NAME("get_length"), {p->name, tuple, p->axis})));
        }
        const core::DataEntry &e = entry_of(p);
        return constant_leaf(PyNum::integer(cx_.store->length(e, native, p->axis_value)));
    }

    // ---- compound expressions ----------------------------------------------------------------

    [[gnu::noinline]] PyPoly difference(PNode *p) {
        rt::RecursionGuard guard(" while substituting");
        PyPoly left = expr(p->a);
        PyPoly right = expr(p->b);
        // The right side times the integer -1, entry by entry, then the constant; then added in.
        PyNum minus_one = PyNum::integer(-1);
        for (size_t i = 0; i < right.coeff.size(); ++i) {
            PyNum &v = right.coeff.entry(i).value;
            v = core::num::mul<core::py::PyPolicy>(v, minus_one);
        }
        right.constant = core::num::mul<core::py::PyPolicy>(right.constant, minus_one);
        core::add_move(left, std::move(right));
        return left;
    }

    // ---- Dyrex --------------------------------------------------------------------------------

    static double as_double(nb::handle x) {
        if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
        double v = PyFloat_AsDouble(x.ptr());
        if (v == -1.0 && PyErr_Occurred()) rt::throw_error();
        return v;
    }

    [[gnu::noinline]] PyPoly power(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        // Both operands whatever happens next, left first.
        PyPoly left = expr(p->a);
        PyPoly right = expr(p->b);
        require_constant(right, p->b, cx_.f->dyr);
        nb::object exponent = core::py::to_object(right.constant);
        if (size_t terms = left.coeff.size()) {
            // The exponent read as `power` reads it, so that an exponent it refuses fails the
            // same way.
            bool variables = has_variable_terms(left);
            double e = as_double(exponent);
            size_t key_len = 0;
            for (size_t i = 0; i < terms; ++i) key_len = std::max<size_t>(key_len, left.coeff.entry(i).key.size());
            switch (rules::dyrex::power_refusal(terms, key_len, variables, e)) {
            case rules::dyrex::PowerRefusal::NotWhole: require_constant(left, p->a, cx_.f->dyr); break;
            case rules::dyrex::PowerRefusal::TooLarge:
                substitute_error(cx_.f->dyr, calyxa_nodes::power_too_large_message(rt::str(p->node)));
            case rules::dyrex::PowerRefusal::None: break;
            }
        }
        // `left.power(exponent)`: the exponent as a float parameter, then the one algorithm.
        double e = PyFloat_AsDouble(exponent.ptr());
        if (e == -1.0 && PyErr_Occurred()) rt::throw_error();
        core::power(left, e);
        return left;
    }

    [[gnu::noinline]] PyPoly remainder(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        if (constant_only(p->a) && constant_only(p->b)) {
            // (t + 1) % n and the like: both constants, left first, with no polynomial made.
            PyNum a = constant_value(p->a);
            PyNum b = constant_value(p->b);
            return constant_poly(modulo(a, b));
        }
        PyPoly left = expr(p->a);
        PyPoly right = expr(p->b);
        require_constant(left, p->a, cx_.f->dyr);
        require_constant(right, p->b, cx_.f->dyr);
        return constant_poly(modulo(left.constant, right.constant));
    }

    /// `a % b` on the constants.
    static PyNum modulo(const PyNum &a, const PyNum &b) {
        if (a.is_int() && b.is_int() && b.as_int() != 0) {
            // Python's `%` on ints: the sign of the divisor.
            int64_t x = a.as_int(), y = b.as_int();
            int64_t r = y == -1 ? 0 : x % y;
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return PyNum::integer(r);
        }
        nb::object x = core::py::to_object(a), y = core::py::to_object(b);
        return core::py::from_object(rt::check(PyNumber_Remainder(x.ptr(), y.ptr())));
    }

    // ---- Monark ------------------------------------------------------------------------------

    [[gnu::noinline]] PyPoly numeric_function(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        PyPoly operand = expr(p->operand);
        require_constant(operand, p->operand, cx_.f->mon);
        // `operation(constant)`: the constant as a float parameter first, then the function.
        const PyNum &c = operand.constant;
        double x;
        if (c.is_int()) {
            x = (double)c.as_int(); // exact to nearest, as the interpreter converts an int
        } else if (c.is_float()) {
            x = c.as_float();
        } else {
            nb::object o = core::py::to_object(c);
            x = PyFloat_AsDouble(o.ptr());
            if (x == -1.0 && PyErr_Occurred()) rt::throw_error();
        }
        auto value = calyxa_nodes::rules::monark::apply((calyxa_nodes::rules::monark::Kind)p->op, x);
        return constant_poly(core::py::from_object(calyxa_nodes::rules::monark::to_python(value)));
    }

    [[gnu::noinline]] PyPoly multi(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        // Every operand first, in order, whatever the fold.
        std::vector<PyPoly> results;
        results.reserve(p->kids.size());
        for (PNode *k : p->kids) results.push_back(expr(k));
        Multi kind = (Multi)p->op;
        if (kind == Multi::Add || kind == Multi::Mul) {
            if (results.empty()) return constant_poly(PyNum::integer(rules::plurix::empty_value(kind)));
            PyPoly acc = std::move(results[0]);
            for (size_t i = 1; i < results.size(); ++i) {
                if (kind == Multi::Add) core::add_move(acc, std::move(results[i]));
                else core::mul_move(acc, std::move(results[i]));
            }
            return acc;
        }
        if (results.empty()) return constant_poly(PyNum::integer(rules::plurix::empty_value(kind)));
        for (size_t i = 0; i < results.size(); ++i) require_constant(results[i], p->kids[i], cx_.f->plur);
        std::vector<nb::object> constants;
        constants.reserve(results.size());
        for (const PyPoly &r : results) constants.push_back(core::py::to_object(r.constant));
        return constant_poly(core::py::from_object(rules::plurix::extreme(kind, constants)));
    }

    [[gnu::noinline]] PyPoly foldex(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        // get_index_values: both bounds, then both conversions.
        PyNum start, end;
        {
            rt::RecursionGuard inner(" while enumerating an element");
            start = constant_of(p->a, cx_.f->var);
            end = constant_of(p->b, cx_.f->var);
        }
        int64_t first = 0, last = 0;
        nb::object big_first, big_last;
        bool fits = to_int(start, first, big_first);
        fits = to_int(end, last, big_last) && fits;
        PyPoly acc = constant_poly(PyNum::integer(rules::foldex::start_value(p->op == 1)));
        // An inner sum runs once per value of the outer ones, mostly to the same number of terms:
        // its map starts at the size it reached last time instead of growing there again.
        if (p->last_terms) acc.coeff.reserve(p->last_terms);
        Slot &slot = cx_.slots[(size_t)p->slot];
        Term t; // reused: every step overwrites what it reads
        auto accepts = [&] {
            cx_.tick();
            return p->cond->kind == K::True || rt::truthy(condition(p->cond));
        };
        bool spread = spread_sum(p);
        bool all_ints = true; // every number added to `acc` so far a Python int
        UnaryPositions unary; // of `acc`, which a sum (spread is one) only appends to
        auto fold_term = [&] {
            if (spread) {
                ++cx_.epoch; // an index kept by a twin serves one evaluation of the operand
                Terms terms;
                if (all_ints && leaf_products(p->operand)) {
                    if (int_products_into(p->operand, acc, terms, unary)) return;
                } else {
                    operands(p->operand, terms, true);
                }
                bool direct = all_ints;
                for (size_t i = 0; direct && i < terms.made; ++i)
                    direct = terms.at()[i].small && int_poly(terms.at()[i].s);
                if (direct) {
                    for (size_t i = 0; i < terms.made; ++i) add_into(acc, terms.at()[i].s);
                    return;
                }
                fold_operands(true, terms, t);
                all_ints = all_ints && (t.small ? int_poly(t.s) : int_poly(t.p));
                if (t.small) add_into(acc, t.s);
                else core::add_move(acc, std::move(t.p));
                return;
            }
            if (p->op == 0 && p->operand->kind == K::Multi && p->operand->op == (int)Multi::Mul && is_small(p->operand)) {
                // A product of leaves (x[i, t] * x[j, (t + 1) % N]): an int one goes straight in.
                if (product_into(p->operand, acc, t)) return;
                if (t.small) add_into(acc, t.s); // t.s spent: the next term overwrites it
                else core::add_move(acc, std::move(t.p));
                return;
            }
            term(p->operand, t);
            if (p->op == 0) {
                if (t.small) add_into(acc, t.s); // t.s spent: the next term overwrites it
                else core::add_move(acc, std::move(t.p));
            } else {
                PyPoly q = t.small ? to_poly(std::move(t.s)) : std::move(t.p);
                core::mul_move(acc, std::move(q));
            }
        };
        if (fits) {
            int64_t next = first;
            rules::foldex::reduce<int64_t>(
                [&](int64_t &v) {
                    if (next >= last) return false;
                    v = next++;
                    return true;
                },
                [&](int64_t v) { bind_value(p->slot, p->name, v); }, accepts, fold_term);
            p->last_terms = acc.coeff.size();
            return acc;
        }
        nb::object lo = big_first ? big_first : rt::check(PyLong_FromLongLong(first));
        nb::object hi = big_last ? big_last : rt::check(PyLong_FromLongLong(last));
        nb::object range = rt::call(nb::handle((PyObject *)&PyRange_Type), {lo, hi});
        nb::object it = rt::check(PyObject_GetIter(range.ptr()));
        rules::foldex::reduce<nb::object>(
            [&](nb::object &value) {
                PyObject *item = PyIter_Next(it.ptr());
                if (!item) {
                    if (PyErr_Occurred()) rt::throw_error();
                    return false;
                }
                value = nb::steal(item);
                return true;
            },
            [&](const nb::object &value) {
                ++cx_.epoch;
                bind(p, value);
                int overflow = 0;
                long long v = rt::compat::long_as_long_long(value.ptr(), &overflow);
                slot.valid = !overflow;
                slot.value = v;
                slot.written = true;
                slot.dirty = false;
            },
            accepts, fold_term);
        p->last_terms = acc.coeff.size();
        return acc;
    }

    // ---- conditions --------------------------------------------------------------------------

    static nb::object py_bool(bool b) { return nb::borrow(b ? Py_True : Py_False); }

    /// `a op b` for two numbers of one native type; null for an operator the conditions do not use.
    template <class T>
    static nb::object compare_native(int op, T a, T b) {
        switch (op) {
        case Py_EQ: return py_bool(a == b);
        case Py_LE: return py_bool(a <= b);
        case Py_NE: return py_bool(a != b);
        case Py_LT: return py_bool(a < b);
        }
        return {};
    }

    nb::object compare(int op, const PyNum &l, const PyNum &r) {
        if (l.is_int() && r.is_int())
            if (nb::object v = compare_native(op, l.as_int(), r.as_int())) return v;
        if (l.is_float() && r.is_float())
            if (nb::object v = compare_native(op, l.as_float(), r.as_float())) return v;
        nb::object a = core::py::to_object(l), b = core::py::to_object(r);
        return rt::check(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    }

    nb::object condition(PNode *p) {
        switch (p->kind) {
        case K::True: return py_bool(true);
        case K::Compare: {
            rt::RecursionGuard guard(" while substituting a condition");
            if (constant_only(p->a) && constant_only(p->b)) {
                PyNum a = constant_value(p->a);
                PyNum b = constant_value(p->b);
                return compare(p->op, a, b);
            }
            PyPoly left = expr(p->a);
            PyPoly right = expr(p->b);
            require_constant(left, p->a, cx_.f->cond);
            require_constant(right, p->b, cx_.f->cond);
            return compare(p->op, left.constant, right.constant);
        }
        case K::CondOp: {
            rt::RecursionGuard guard(" while substituting a condition");
            size_t next = 0;
            return rules::conditions::combine((Logic)p->op, [&](nb::object &result) {
                if (next == p->kids.size()) return false;
                result = condition(p->kids[next++]);
                return true;
            });
        }
        default: break;
        }
        rt::raise(PyExc_SystemError, "native evaluation met an expression where a condition belongs");
    }
};

} // namespace

/// `indices` as the instance data holds it now, owned for the use.
nb::object indices_of(const Context &cx) {
    PyObject *d = cx.data->indices;
    if (!d) rt::raise(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
    return nb::borrow(d);
}

/// Write the element values bound since their last write to `indices`.
void flush(Context &cx) {
    for (Slot &slot : cx.slots) {
        if (!slot.dirty) continue;
        nb::object value = rt::check(PyLong_FromLongLong(slot.value));
        rt::check_int(PyObject_SetItem(indices_of(cx).ptr(), slot.name.ptr(), value.ptr()));
        slot.dirty = false;
    }
}

/// Write what is pending while an error is on its way out: the error in flight is the one to
/// report, so a failure here (only MemoryError can happen for str keys and int values) gives way.
void flush_unwinding(Context &cx) noexcept {
    try {
        flush(cx);
    } catch (nb::python_error &) {
    }
}

PyPoly evaluate(Context &cx, PNode *p) { return Eval(cx).expr(p); }

bool walk(Context &cx, const std::vector<Level> &levels, std::vector<int64_t> &out) {
    return Eval(cx).expand(levels, out);
}

void bind_element(Context &cx, int slot, nb::handle name, int64_t v) { Eval(cx).bind_value(slot, name, v); }

nb::object to_record(PyPoly &&result) { return core::py::poly_to_record(std::move(result), core::py::record_type()); }

nb::dict native_run_counts() {
    const RunCounts &counts = eval_state().runs;
    nb::dict out;
    out["trees"] = nb::int_(counts.trees);
    out["walks"] = nb::int_(counts.walks);
    out["terms"] = nb::int_(counts.terms);
    return out;
}

namespace {

/// Marks the nodes on the way down to a refusal as declined while the protocol takes the tree.
struct DeclinedWhile {
    std::vector<PyObject *> path;
    explicit DeclinedWhile(std::vector<PyObject *> &&p) : path(std::move(p)) {
        auto &declined = eval_state().declined;
        for (size_t i = 1; i < path.size(); ++i) ++declined[path[i]];
    }
    ~DeclinedWhile() {
        auto &declined = eval_state().declined;
        for (size_t i = 1; i < path.size(); ++i) {
            auto it = declined.find(path[i]);
            if (--it->second == 0) declined.erase(it);
        }
    }
};

bool declined(PyObject *node) {
    const auto &d = eval_state().declined;
    return !d.empty() && d.count(node);
}

} // namespace

nb::object try_substitute(nb::handle node, nb::handle var_map, nb::handle instance_data) {
    if (eval_state().suppressed || declined(node.ptr())) return nb::object();
    Context cx;
    if (!prepare(cx, var_map, instance_data)) return nb::object();
    PNode *root = nullptr;
    bool too_deep = false;
    try {
        root = lower_expr(cx, node);
    } catch (Refused &) {
        // Refused at the root itself: nothing below it was read.
        if (cx.refused_path.size() < 2) return nb::object();
        DeclinedWhile scope(std::move(cx.refused_path));
        return rt::call_method(node, CX_NAME("_substitute"), {var_map, instance_data});
    } catch (nb::python_error &err) {
        if (declines(err)) return nb::object();
        if (!err.matches(PyExc_RecursionError)) throw;
        too_deep = true;
    }
    if (too_deep) {
        // Too deep to read: the protocol from here, with the subtrees not read again.
        ++eval_state().suppressed;
        struct Restore {
            ~Restore() { --eval_state().suppressed; }
        } restore;
        return rt::call_method(node, CX_NAME("_substitute"), {var_map, instance_data});
    }
    ++eval_state().runs.trees;
    Eval ev(cx);
    PyPoly result;
    try {
        result = ev.expr(root);
    } catch (...) {
        // The failing values stay bound, as they would in the protocol.
        flush_unwinding(cx);
        throw;
    }
    flush(cx);
    return to_record(std::move(result));
}

} // namespace calyxa_nodes::eval
