// calyxa_core/poly.hpp: the polynomial algebra of substituted expressions, in plain C++.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ A polynomial is a constant plus coefficients under monomial keys (sequences of variable      │
// │ indices, one entry per factor), kept in insertion order, plus an `order` that the operations │
// │ track but never recompute. The arithmetic reproduces the interpreter's: numbers are tagged   │
// │ (exact int64, double, or an opaque object); int64 results that overflow, and every operation │
// │ touching an object, go to a Policy supplied by the caller, so this header knows nothing of  │
// │ Python. The binding layer (poly_python.hpp) supplies the policy and the conversions.         │
// │                                                                                              │
// │ The operations themselves (add / mul / power) are written once, in namespace `algo`, over a  │
// │ "ring adapter" R that says how to read and write a record, iterate and update its map and   │
// │ combine numbers. NativeRing<P> runs them on Poly<P>; the binding layer runs the very same    │
// │ templates on Python records whose `coeff` is a Python dict. Keep them bit-for-bit faithful:  │
// │ receiver on the left of every + and *, `!= 0.0` tests where NaN counts as non-zero, the     │
// │ `+ 0.0` that turns a key new to the product into a float, nothing ever removed.              │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace calyxa_core {

// ------------------------------------------------------------------------------------------------
// Walks that look ahead

/// `turn(i)` for i = 0 .. n - 1 in order, telling `ahead(j, stage)` of the items to come first:
/// item j with stage 0 2 * kLookAhead turns before its own and with stage 1 kLookAhead turns
/// before (the first ones before the first turn). A caller inserting the items into a large
/// table fetches their places ahead in two steps: where a probe starts, then what is found there.
inline constexpr size_t kLookAhead = 12;
template <class Turn, class Ahead>
void walk_ahead(size_t n, Turn &&turn, Ahead &&ahead) {
    for (size_t j = 0; j < n && j < 2 * kLookAhead; ++j) {
        ahead(j, 0);
        if (j < kLookAhead) ahead(j, 1);
    }
    for (size_t i = 0; i < n; ++i) {
        if (i + 2 * kLookAhead < n) ahead(i + 2 * kLookAhead, 0);
        if (i + kLookAhead < n) ahead(i + kLookAhead, 1);
        turn(i);
    }
}

// ------------------------------------------------------------------------------------------------
// Monomial keys

/// A sequence of variable indices with a small inline buffer (most keys have one or two entries).
class IndexKey {
  public:
    static constexpr uint32_t kInline = 3;

    IndexKey() noexcept : size_(0), cap_(kInline) {}
    IndexKey(const int64_t *p, uint32_t n) : size_(0), cap_(kInline) {
        if (n <= kInline) {
            copy_inline(inline_, p, n);
        } else {
            reserve(n);
            std::memcpy(data(), p, sizeof(int64_t) * n);
        }
        size_ = n;
    }
    IndexKey(std::initializer_list<int64_t> l) : IndexKey(l.begin(), (uint32_t)l.size()) {}
    IndexKey(const IndexKey &o) : IndexKey(o.data(), o.size_) {}
    IndexKey(IndexKey &&o) noexcept : size_(o.size_), cap_(o.cap_) {
        if (o.on_heap()) {
            heap_ = o.heap_;
            o.cap_ = kInline;
            o.size_ = 0;
        } else {
            copy_inline(inline_, o.inline_, size_);
        }
    }
    IndexKey &operator=(const IndexKey &o) {
        if (this != &o) {
            size_ = 0;
            reserve(o.size_);
            std::memcpy(data(), o.data(), sizeof(int64_t) * o.size_);
            size_ = o.size_;
        }
        return *this;
    }
    IndexKey &operator=(IndexKey &&o) noexcept {
        if (this != &o) {
            this->~IndexKey();
            new (this) IndexKey(std::move(o));
        }
        return *this;
    }
    ~IndexKey() {
        if (on_heap()) std::free(heap_);
    }

    uint32_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const int64_t *data() const noexcept { return on_heap() ? heap_ : inline_; }
    int64_t *data() noexcept { return on_heap() ? heap_ : inline_; }
    int64_t operator[](uint32_t i) const noexcept { return data()[i]; }
    const int64_t *begin() const noexcept { return data(); }
    const int64_t *end() const noexcept { return data() + size_; }

    void reserve(uint32_t n) {
        if (n <= cap_) return;
        auto *p = static_cast<int64_t *>(std::malloc(sizeof(int64_t) * n));
        if (!p) throw std::bad_alloc();
        std::memcpy(p, data(), sizeof(int64_t) * size_);
        if (on_heap()) std::free(heap_);
        heap_ = p;
        cap_ = n;
    }
    void push_back(int64_t v) {
        if (size_ == cap_) reserve(cap_ * 2);
        data()[size_++] = v;
    }

    bool operator==(const IndexKey &o) const noexcept {
        if (size_ != o.size_) return false;
        // Short keys element by element: a call for a few bytes costs more than the comparison.
        if (size_ <= kInline) {
            const int64_t *a = data(), *b = o.data();
            for (uint32_t i = 0; i < size_; ++i)
                if (a[i] != b[i]) return false;
            return true;
        }
        return std::memcmp(data(), o.data(), sizeof(int64_t) * size_) == 0;
    }
    uint64_t hash() const noexcept {
        uint64_t h = 0x9e3779b97f4a7c15ull ^ size_;
        for (int64_t v : *this) {
            h ^= (uint64_t)v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 0xff51afd7ed558ccdull;
        }
        return h ^ (h >> 32);
    }

    /// The entries of `a` followed by those of `b`, sorted ascending (the key of a product).
    static IndexKey product(const IndexKey &a, const IndexKey &b) {
        IndexKey k;
        uint32_t n = a.size_ + b.size_;
        if (a.size_ == 1 && b.size_ == 1) { // the usual x_i * x_j
            int64_t x = a[0], y = b[0];
            k.inline_[0] = x < y ? x : y;
            k.inline_[1] = x < y ? y : x;
            k.size_ = 2;
            return k;
        }
        k.reserve(n);
        int64_t *d = k.data();
        k.size_ = n;
        if (n <= 8) {
            // Insertion sort as the entries come in (keys are short), one index at a time.
            uint32_t m = 0;
            auto insert = [&](int64_t x) {
                uint32_t j = m++;
                for (; j > 0 && d[j - 1] > x; --j) d[j] = d[j - 1];
                d[j] = x;
            };
            for (int64_t x : a) insert(x);
            for (int64_t x : b) insert(x);
        } else {
            std::memcpy(d, a.data(), sizeof(int64_t) * a.size_);
            std::memcpy(d + a.size_, b.data(), sizeof(int64_t) * b.size_);
            std::sort(d, d + n);
        }
        return k;
    }
    /// The entries of `a` twice over, unsorted (the key of a square term: (0, 1) gives (0, 1, 0, 1)).
    static IndexKey doubled(const IndexKey &a) {
        IndexKey k;
        k.reserve(a.size_ * 2);
        std::memcpy(k.data(), a.data(), sizeof(int64_t) * a.size_);
        std::memcpy(k.data() + a.size_, a.data(), sizeof(int64_t) * a.size_);
        k.size_ = a.size_ * 2;
        return k;
    }

  private:
    bool on_heap() const noexcept { return cap_ > kInline; }
    /// The first `n` (at most kInline) indices, element by element as they were written: a key is
    /// usually copied or moved right after it was made, and one wide load of narrower stores just
    /// made stalls the pipeline (as does a call for a few bytes).
    /// (Only the first `n` are read; GCC cannot always tell where a key was made with fewer.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    static void copy_inline(int64_t *to, const int64_t *from, uint32_t n) noexcept {
        static_assert(kInline == 3);
        switch (n) {
        case 3: to[2] = from[2]; [[fallthrough]];
        case 2: to[1] = from[1]; [[fallthrough]];
        case 1: to[0] = from[0]; break;
        default: break;
        }
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    uint32_t size_, cap_;
    union {
        int64_t inline_[kInline];
        int64_t *heap_;
    };
};

// ------------------------------------------------------------------------------------------------
// Insertion-ordered map

/// Open-addressing hash map that iterates in insertion order and never removes. Storing under a
/// key already present keeps the key's place.
///
/// Entries sit in one buffer in insertion order. They are moved bytewise when it grows (a key's
/// inline indices or heap pointer, a number's bits or object pointer: nothing points into an
/// entry), so growth is a `realloc`, which for a large buffer remaps its pages instead of
/// copying them. The lookup table holds, per slot, the entry's position + 1 in its low half and
/// the high half of the entry's hash above it: a probe that meets another key is told so by the
/// table alone, without reading that entry (in a large map, a cache miss each).
template <class V>
class OrderedMap {
  public:
    struct Entry {
        IndexKey key;
        V value;
        uint64_t hash;
    };

    /// Entries taken out of a map (release), in order; each is destroyed with the range.
    class Entries {
      public:
        Entries() noexcept = default;
        Entries(Entries &&o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
        Entries &operator=(Entries &&o) noexcept {
            if (this != &o) {
                this->~Entries();
                new (this) Entries(std::move(o));
            }
            return *this;
        }
        ~Entries() { destroy_buffer(data_, 0, size_); }
        size_t size() const noexcept { return size_; }
        Entry *begin() noexcept { return data_; }
        Entry *end() noexcept { return data_ + size_; }

      private:
        friend class OrderedMap;
        Entries(Entry *d, size_t n) noexcept : data_(d), size_(n) {}
        Entry *data_ = nullptr;
        size_t size_ = 0;
    };

    OrderedMap() noexcept = default;
    OrderedMap(const OrderedMap &o) : table_(o.table_) {
        grow(o.size_);
        try {
            for (; size_ < o.size_; ++size_) new (data_ + size_) Entry(o.data_[size_]);
        } catch (...) {
            destroy_buffer(data_, 0, size_); // the copies made so far, then rethrown as it came
            throw;
        }
    }
    OrderedMap(OrderedMap &&o) noexcept
        : data_(o.data_), size_(o.size_), cap_(o.cap_), table_(std::move(o.table_)) {
        o.data_ = nullptr, o.size_ = o.cap_ = 0;
        o.table_.clear();
    }
    OrderedMap &operator=(const OrderedMap &o) {
        if (this != &o) {
            OrderedMap t(o);
            *this = std::move(t);
        }
        return *this;
    }
    OrderedMap &operator=(OrderedMap &&o) noexcept {
        if (this != &o) {
            this->~OrderedMap();
            new (this) OrderedMap(std::move(o));
        }
        return *this;
    }
    ~OrderedMap() { destroy_buffer(data_, 0, size_); }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Entry &entry(size_t i) const noexcept { return data_[i]; }
    Entry &entry(size_t i) noexcept { return data_[i]; }
    /// The position of the entry whose value `v` is (a pointer find or find_or_append gave).
    size_t position_of(const V *v) const noexcept {
        return (size_t)(reinterpret_cast<const char *>(v) - reinterpret_cast<const char *>(&data_[0].value)) /
               sizeof(Entry);
    }
    void reserve(size_t n) {
        if (n > cap_) grow(n);
        if (n * 2 > table_.size()) rehash(n * 2);
    }
    /// Room for `extra` more entries, growing geometrically (repeated small additions to a large
    /// map stay amortised O(1)).
    void reserve_more(size_t extra) {
        size_t want = size_ + extra;
        if (want <= cap_ && want * 2 <= table_.size()) return;
        reserve(std::max(want, cap_ * 2));
    }

    V *find(const IndexKey &k) noexcept { return find(k, k.hash()); }
    const V *find(const IndexKey &k) const noexcept {
        return const_cast<OrderedMap *>(this)->find(k, k.hash());
    }
    V *find(const IndexKey &k, uint64_t h) noexcept {
        if (table_.empty()) return nullptr;
        size_t mask = table_.size() - 1;
        uint64_t tag = h >> 32;
        for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
            uint64_t slot = table_[i];
            if (!slot) return nullptr;
            if ((slot >> 32) != tag) continue;
            Entry &e = data_[(uint32_t)slot - 1];
            if (e.hash == h && e.key == k) return &e.value;
        }
    }
    /// Append a key known to be absent (hash `h`).
    V &insert_new(IndexKey k, uint64_t h, V v) {
        room_for_one();
        Entry *e = new (data_ + size_) Entry{std::move(k), std::move(v), h};
        ++size_;
        place(size_, h);
        return e->value;
    }
    /// The value under `k` (hash `h`); or, when `k` is absent, null after appending (k, v), the
    /// two taken over (moved when given as rvalues). One probe either way; `k` and `v` are left
    /// untouched when the key is found. Room is made first, so a found key may grow the map's
    /// buffers (never its entries).
    template <class KeyArg, class ValArg>
    V *find_or_append(KeyArg &&k, uint64_t h, ValArg &&v) {
        room_for_one();
        size_t mask = table_.size() - 1;
        uint64_t tag = h >> 32;
        for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
            uint64_t slot = table_[i];
            if (!slot) {
                new (data_ + size_) Entry{IndexKey(std::forward<KeyArg>(k)), V(std::forward<ValArg>(v)), h};
                ++size_;
                table_[i] = (uint64_t)size_ | (tag << 32);
                return nullptr;
            }
            if ((slot >> 32) != tag) continue;
            Entry &e = data_[(uint32_t)slot - 1];
            if (e.hash == h && e.key == k) return &e.value;
        }
    }
    /// A hint that key hash `h` is probed soon: its first table slot is fetched ahead.
    void prefetch(uint64_t h) const noexcept {
        if (!table_.empty()) __builtin_prefetch(table_.data() + ((size_t)h & (table_.size() - 1)));
    }
    /// Drop the lookup table, keeping the entries in order: afterwards the map may only be read
    /// in order (entry, size) or released. For a large map about to be copied out, this frees
    /// its table before the copy is made.
    void drop_index() noexcept { std::vector<uint64_t>().swap(table_); }
    /// The entries, in order, leaving the map empty.
    Entries release() noexcept {
        Entries out(data_, size_);
        data_ = nullptr, size_ = cap_ = 0;
        table_.clear();
        return out;
    }
    /// Hand every entry, in order, to `fn(Entry &)` and destroy it after, leaving the map empty;
    /// the memory of a large map goes back to the system as the entries are used up, so a copy
    /// made of them (a result dict) does not add to a peak that still holds them all. An error
    /// from `fn` leaves the map empty too (the remaining entries are destroyed).
    template <class F>
    void consume(F &&fn) {
        consume(std::forward<F>(fn), [](Entry &, int) {});
    }
    /// consume, telling `ahead(Entry &, stage)` of the entries to come first (walk_ahead).
    template <class F, class A>
    void consume(F &&fn, A &&ahead) {
        drop_index();
        Entries all = release();
        Entry *d = all.data_;
        size_t n = all.size_, done = 0;
        all.data_ = nullptr, all.size_ = 0; // destroyed here, as they are used
        struct Rest {
            Entry *d;
            size_t &done, n;
            ~Rest() { destroy_buffer(d, done, n); }
        } rest{d, done, n};
        char *given_back = reinterpret_cast<char *>(d);
        // Only a large map's pages go back: a small one's hardly count in the peak, and each
        // page given back costs a fault when the allocator hands the buffer out again.
        const bool large = n * sizeof(Entry) >= kGiveBackBytes;
        walk_ahead(
            n,
            [&](size_t i) {
                fn(d[i]);
                d[i].~Entry();
                done = i + 1;
                if (large && (done & 4095) == 0) given_back = give_back(given_back, reinterpret_cast<char *>(d + done));
            },
            [&](size_t j, int stage) { ahead(d[j], stage); });
    }
    /// m[k] = v: replace in place when present, else append.
    void set(IndexKey k, V v) {
        uint64_t h = k.hash();
        if (V *cur = find(k, h)) *cur = std::move(v);
        else insert_new(std::move(k), h, std::move(v));
    }

  private:
    static constexpr size_t kGiveBackBytes = size_t(8) << 20;
    /// Destroy entries [from, to) of a buffer and free it.
    static void destroy_buffer(Entry *d, size_t from, size_t to) noexcept {
        for (size_t i = from; i < to; ++i) d[i].~Entry();
        std::free(d);
    }
    /// Room in the table and the buffer for one more entry.
    void room_for_one() {
        if ((size_ + 1) * 2 > table_.size()) rehash(std::max<size_t>(16, table_.size() * 2));
        if (size_ >= std::numeric_limits<uint32_t>::max() - 1) throw std::bad_alloc();
        if (size_ == cap_) grow(std::max<size_t>(4, cap_ * 2));
    }
    /// Buffer room for `n` entries, the entries moved bytewise (see the class comment).
    void grow(size_t n) {
        if (n <= cap_) return;
        if (n > std::numeric_limits<size_t>::max() / sizeof(Entry)) throw std::bad_alloc();
        void *p = std::realloc(static_cast<void *>(data_), n * sizeof(Entry));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<Entry *>(p);
        cap_ = n;
    }
    /// Return the whole pages between `from` and `to` (entries already destroyed) to the system,
    /// where it can take them back from a live allocation; the pages are never read again. Pages
    /// at either end of the buffer are left alone (the allocator keeps its records beside them).
    static char *give_back(char *from, char *to) noexcept;

    void place(size_t slot, uint64_t h) noexcept {
        size_t mask = table_.size() - 1;
        size_t i = (size_t)h & mask;
        while (table_[i]) i = (i + 1) & mask;
        table_[i] = (uint64_t)slot | (h >> 32 << 32);
    }
    void rehash(size_t want) {
        size_t n = 16;
        while (n < want) n *= 2;
        table_.assign(n, 0);
        for (size_t i = 0; i < size_; ++i) place(i + 1, data_[i].hash);
    }

    Entry *data_ = nullptr;
    size_t size_ = 0, cap_ = 0;
    std::vector<uint64_t> table_; ///< 0 empty, else entry position + 1 | the hash's high half << 32
};

template <class V>
char *OrderedMap<V>::give_back(char *from, char *to) noexcept {
#if defined(MADV_DONTNEED)
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t lo = ((uintptr_t)from + page - 1) / page * page, hi = (uintptr_t)to / page * page;
    if (lo >= hi) return from;
    // Advice only: should the system decline, the pages are simply kept until the buffer is freed.
    (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_DONTNEED);
    return reinterpret_cast<char *>(hi);
#else
    (void)to;
    return from;
#endif
}

// ------------------------------------------------------------------------------------------------
// Tagged numbers

/// An exact int64, a double, or an opaque object handle (everything else: booleans, big ints,
/// arrays, ...). `Obj` is a copyable owning handle supplied by the policy.
template <class Obj>
class Number {
  public:
    Number() noexcept : tag_(Int), i_(0) {}
    static Number integer(int64_t i) noexcept {
        Number n;
        n.i_ = i;
        return n;
    }
    static Number real(double d) noexcept {
        Number n;
        n.tag_ = Float;
        n.d_ = d;
        return n;
    }
    static Number object(Obj o) {
        Number n;
        new (&n.o_) Obj(std::move(o));
        n.tag_ = Object;
        return n;
    }
    Number(const Number &o) : tag_(o.tag_) {
        if (tag_ == Object) new (&o_) Obj(o.o_);
        else i_ = o.i_; // the bits of either scalar
    }
    Number(Number &&o) noexcept : tag_(o.tag_) {
        if (tag_ == Object) new (&o_) Obj(std::move(o.o_));
        else i_ = o.i_;
    }
    Number &operator=(const Number &o) {
        if (this != &o) {
            Number t(o);
            *this = std::move(t);
        }
        return *this;
    }
    Number &operator=(Number &&o) noexcept {
        // Scalars (the usual case) are copied bits; small enough to inline in every hot loop.
        if (tag_ != Object && o.tag_ != Object) [[likely]] {
            tag_ = o.tag_;
            i_ = o.i_; // the bits of either scalar
            return *this;
        }
        return assign_object(std::move(o));
    }
    ~Number() { reset(); }

    bool is_int() const noexcept { return tag_ == Int; }
    bool is_float() const noexcept { return tag_ == Float; }
    bool is_object() const noexcept { return tag_ == Object; }
    int64_t as_int() const noexcept { return i_; }
    double as_float() const noexcept { return d_; }
    const Obj &as_object() const noexcept { return o_; }

  private:
    enum Tag : uint8_t { Int, Float, Object };
    [[gnu::noinline]] Number &assign_object(Number &&o) noexcept {
        if (this != &o) {
            reset();
            tag_ = o.tag_;
            if (tag_ == Object) new (&o_) Obj(std::move(o.o_));
            else i_ = o.i_;
        }
        return *this;
    }
    void reset() noexcept {
        if (tag_ == Object) o_.~Obj();
        tag_ = Int;
        i_ = 0;
    }
    Tag tag_;
    union {
        int64_t i_;
        double d_;
        Obj o_;
    };
};

// The Policy P of Poly<P> supplies, as static members:
//   using Object = ...;                               copyable owning handle
//   Number<Object> add(const Num &a, const Num &b);   a + b   } for every case the core leaves:
//   Number<Object> mul(const Num &a, const Num &b);   a * b   } an object operand, or int64 overflow
//   Number<Object> pow(const Num &a, const Num &b);   a ** b  (b an int or a float)
//   bool ne_zero(const Num &a);                       a != 0.0, as a truth value (a is an object)
//   bool eq_zero(const Num &a);                       a == 0, as a truth value (a is an object)
//   bool gt(const Num &a, const Num &b);              a > b, as a truth value
//   [[noreturn]] void float_to_int_error(double e);   int(e) for an infinite or NaN e
//   void poll();                                      a point where a long operation may stop
//                                                     (a pending Ctrl-C): may throw
// They may throw; the algebra is exception-safe (every error leaves the receiver as the
// operation's description says).

namespace num {

inline bool exact_double(int64_t i) noexcept { return i >= -(int64_t(1) << 53) && i <= (int64_t(1) << 53); }

template <class P>
using N = Number<typename P::Object>;

/// The cases of add and mul other than two int64 (without overflow) or two doubles: out of line,
/// so that those two, the hot ones, inline where they are used.
template <class P>
[[gnu::noinline]] N<P> add_rest(const N<P> &a, const N<P> &b) {
    if (a.is_float()) {
        if (b.is_float()) return N<P>::real(a.as_float() + b.as_float());
        if (b.is_int()) return N<P>::real(a.as_float() + (double)b.as_int());
    } else if (a.is_int()) {
        if (b.is_int()) {
            int64_t r;
            if (!__builtin_add_overflow(a.as_int(), b.as_int(), &r)) return N<P>::integer(r);
        } else if (b.is_float()) {
            return N<P>::real((double)a.as_int() + b.as_float());
        }
    }
    return P::add(a, b);
}

template <class P>
[[gnu::noinline]] N<P> mul_rest(const N<P> &a, const N<P> &b) {
    if (a.is_float()) {
        if (b.is_float()) return N<P>::real(a.as_float() * b.as_float());
        if (b.is_int()) return N<P>::real(a.as_float() * (double)b.as_int());
    } else if (a.is_int()) {
        if (b.is_int()) {
            int64_t r;
            if (!__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return N<P>::integer(r);
        } else if (b.is_float()) {
            return N<P>::real((double)a.as_int() * b.as_float());
        }
    }
    return P::mul(a, b);
}

template <class P>
[[gnu::always_inline]] inline N<P> add(const N<P> &a, const N<P> &b) {
    int64_t r;
    if (a.is_int() && b.is_int() && !__builtin_add_overflow(a.as_int(), b.as_int(), &r)) return N<P>::integer(r);
    if (a.is_float() && b.is_float()) return N<P>::real(a.as_float() + b.as_float());
    return add_rest<P>(a, b);
}

template <class P>
[[gnu::always_inline]] inline N<P> mul(const N<P> &a, const N<P> &b) {
    int64_t r;
    if (a.is_int() && b.is_int() && !__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return N<P>::integer(r);
    if (a.is_float() && b.is_float()) return N<P>::real(a.as_float() * b.as_float());
    return mul_rest<P>(a, b);
}

/// a ** 2 with the integer 2: an int stays an int; a float goes through the same libm pow the
/// interpreter uses, and an overflow to infinity is left to the policy, which raises.
template <class P>
N<P> square(const N<P> &a) {
    if (a.is_int()) {
        int64_t r;
        if (!__builtin_mul_overflow(a.as_int(), a.as_int(), &r)) return N<P>::integer(r);
    } else if (a.is_float()) {
        double d = a.as_float();
        if (std::isnan(d) || std::isinf(d)) return N<P>::real(d * d);
        if (d == 0.0) return N<P>::real(0.0);
        // The exponent through a volatile: the compiler would fold pow(x, 2.0) into x * x, which
        // differs from libm's pow (what the interpreter calls) in the last bit for some x.
        volatile double two = 2.0;
        double r = std::pow(std::fabs(d), two);
        if (!std::isinf(r)) return N<P>::real(r);
    }
    return P::pow(a, N<P>::integer(2));
}

/// a != 0.0 as a truth value: an int 0 is zero, a NaN is not.
template <class P>
bool ne_zero(const N<P> &a) {
    if (a.is_float()) return a.as_float() != 0.0;
    if (a.is_int()) return a.as_int() != 0;
    return P::ne_zero(a);
}

/// a > b as a truth value, exact across int and float.
template <class P>
bool gt(const N<P> &a, const N<P> &b) {
    if (a.is_int() && b.is_int()) return a.as_int() > b.as_int();
    if (a.is_float() && b.is_float()) return a.as_float() > b.as_float();
    if (a.is_int() && b.is_float() && exact_double(a.as_int())) return (double)a.as_int() > b.as_float();
    if (a.is_float() && b.is_int() && exact_double(b.as_int())) return a.as_float() > (double)b.as_int();
    return P::gt(a, b);
}

} // namespace num

// ------------------------------------------------------------------------------------------------
// The algorithms, once, over a ring adapter R.
//
// R provides (Rec is the record type, MapRef what `coeff` yields, Map a fresh mapping):
//   coeff(rec) -> MapRef            constant(rec) -> Val          order(rec) -> Val
//   set_coeff(rec, Map&&)           set_constant(rec, Val)        set_order(rec, Val)
//   new_map() -> Map                size(MapRef) -> size_t
//   size_hint(MapRef) -> size_t     a size for reservation only (0 when unknown), no side effects
//   expect_more(MapRef, n)          a hint that n more entries may come (may do nothing)
//   reserve_product(Map&, self, other)  the same for a product; reads nothing observable
//   for_each(MapRef, f(key, val))   in iteration order
//   snapshot(MapRef) -> S           an indexable copy of the items: S.size(), key_at(S,i), val_at(S,i)
//   put(Map&, key, Val)             m[key] = v (a key new to m goes last)
//   add_to(Map&, key, Val)          m[key] = m[key] + v when present, else inserted with v
//   add_to_or_zero(Map&, key, Val)  m[key] = v + m[key] when present, else v + 0.0
//   product_key(k1, k2)             sorted concatenation       square_key(k)  k followed by k
//   add / mul / square / ne_zero / gt / pow_float(Val, double) / integer(int64) on numbers
//   new_record(Map&&, Val constant, Val order) -> Owned, rec_of(Owned&) -> Rec&, mul_record(Rec&, Rec&)
//   loop_count(double e) -> int64   int(e) - 2 of a finite e >= 2, raising for infinity
//   poll()                          a point where a long operation may stop (may throw)
namespace algo {

/// Products formed in a multiplication between two looks for a pending interruption.
constexpr size_t kPollEvery = size_t(1) << 15;

/// self += other. Writes entry by entry, then the constant, then the order.
template <class R, class Rec>
void add(R &r, Rec &self, const Rec &other) {
    auto oc = r.coeff(other);
    auto sc = r.coeff(self);
    r.expect_more(sc, r.size_hint(oc));
    r.for_each(oc, [&](const auto &key, const auto &value) { r.add_to_ref(sc, key, value); });
    r.set_constant(self, r.add(r.constant(self), r.constant(other)));
    auto oo = r.order(other);
    if (r.gt(oo, r.order(self))) r.set_order(self, std::move(oo));
}

/// self *= other. Builds the new mapping first; nothing of self changes before the end.
template <class R, class Rec>
void mul(R &r, Rec &self, const Rec &other) {
    auto fresh = r.new_map();
    r.reserve_product(fresh, self, other);
    {
        auto c1 = r.constant(self);
        if (r.ne_zero(c1)) {
            r.for_each(r.coeff(other), [&](const auto &key, const auto &value) {
                r.put(fresh, key, r.mul(value, c1));
            });
        }
    }
    {
        auto c2 = r.constant(other);
        if (r.ne_zero(c2)) {
            r.for_each(r.coeff(self), [&](const auto &key, const auto &value) {
                r.add_to_or_zero(fresh, key, r.mul(value, c2));
            });
        }
    }
    {
        auto sc = r.coeff(self);
        decltype(r.coeff(other)) oc{};
        bool have_oc = false;
        size_t products = 0;
        r.for_each(sc, [&](const auto &k1, const auto &v1) {
            if (!have_oc) {
                oc = r.coeff(other);
                have_oc = true;
            }
            r.for_each(oc, [&](const auto &k2, const auto &v2) {
                auto key = r.product_key(k1, k2); // the key first, then the product
                auto prod = r.mul(v1, v2);
                r.add_to(fresh, std::move(key), std::move(prod));
                ++products;
            });
            if (products >= kPollEvery) {
                products = 0;
                r.poll();
            }
        });
    }
    r.set_coeff(self, std::move(fresh));
    r.set_constant(self, r.mul(r.constant(self), r.constant(other)));
    r.set_order(self, r.add(r.order(self), r.order(other)));
}

/// self **= exponent (already a double), in place.
template <class R, class Rec>
void power(R &r, Rec &self, double exponent) {
    auto sc = r.coeff(self);
    if (r.size(sc) == 0) {
        // A constant: a new value, never an in-place power on an object someone else may hold.
        r.set_constant(self, r.pow_float(r.constant(self), exponent));
        return;
    }
    double e = std::trunc(exponent);
    if (e >= 2) {
        auto c = r.constant(self);
        auto new_constant = r.square(c);
        auto fresh = r.new_map();
        auto items = r.snapshot(sc);
        auto two = r.integer(2);
        size_t n = items.size();
        for (size_t i = 0; i < n; ++i) {
            const auto &key = r.key_at(items, i);
            const auto &value = r.val_at(items, i);
            r.add_to(fresh, key, r.mul(r.mul(two, value), c));
            for (size_t j = i + 1; j < n; ++j) {
                auto cross = r.product_key(key, r.key_at(items, j));
                auto term = r.mul(r.mul(two, value), r.val_at(items, j));
                r.add_to(fresh, std::move(cross), std::move(term));
            }
            auto sq = r.square_key(key);
            auto term = r.square(value);
            r.add_to(fresh, std::move(sq), std::move(term));
        }
        auto tmp = r.new_record(std::move(fresh), std::move(new_constant), r.mul(r.order(self), two));
        int64_t count = r.loop_count(e);
        auto &&t = r.rec_of(tmp);
        for (int64_t k = 0; k < count; ++k) {
            r.mul_record(t, self);
            r.poll();
        }
        r.set_coeff_from(self, t);
        r.set_constant(self, r.constant(t));
        r.set_order(self, r.order(t));
    } else if (e == 1) {
        // x ** 1: unchanged
    } else if (e == 0) {
        r.set_coeff(self, r.new_map());
        r.set_constant(self, r.integer(1));
        r.set_order(self, r.integer(0));
    }
    // any other exponent (negative, NaN): unchanged
}

} // namespace algo

// ------------------------------------------------------------------------------------------------
// The size of a power, before any work

/// Index entries (terms times degree) beyond which a power is refused up front: such a result
/// would not fit in memory, and forming it would not end in any reasonable time.
constexpr double kMaxPowerEntries = 1e9;

/// An estimate of the index entries (terms times degree) of `p ** e` (e whole, >= 2) for a
/// polynomial `p` of `terms` keys of at most `key_len` indices: at most C(terms + e, e) terms (e
/// factors chosen among the terms and the constant, which power multiplies in as a term of degree
/// 0 even when it is 0), each of degree at most e * key_len. Only compared with `cap`: the count
/// stops once it passes it (each factor at least doubles it, so that takes a few dozen steps).
inline double power_index_entries(size_t terms, size_t key_len, double e, double cap = kMaxPowerEntries) {
    double degree = e * (double)(key_len ? key_len : 1);
    if (!(degree <= cap)) return degree;
    double n = (double)terms;
    double k = n < e ? n : e, m = n < e ? e : n;
    double count = 1;
    for (double i = 1; i <= k; ++i) {
        count = count * (m + i) / i;
        if (count * degree > cap) break;
    }
    return count * degree;
}

/// Is `p ** exponent` too large to form (see power_index_entries)? False for every exponent that
/// power does not expand: a constant `p`, exponents below 2, NaN and infinity.
inline bool power_too_large(size_t terms, size_t key_len, double exponent) {
    if (terms == 0 || !std::isfinite(exponent)) return false;
    double e = std::trunc(exponent);
    return e >= 2 && power_index_entries(terms, key_len, e) > kMaxPowerEntries;
}

// ------------------------------------------------------------------------------------------------
// Native polynomials

template <class P>
struct Poly {
    using Num = Number<typename P::Object>;
    OrderedMap<Num> coeff;
    Num constant = Num::integer(0);
    Num order = Num::integer(0);
};

/// The ring adapter of Poly<P>.
template <class P>
struct NativeRing {
    using Num = Number<typename P::Object>;
    using Map = OrderedMap<Num>;
    using Rec = Poly<P>;
    using MapRef = Map *;

    MapRef coeff(const Rec &p) const { return const_cast<Map *>(&p.coeff); }
    Num constant(const Rec &p) const { return p.constant; }
    Num order(const Rec &p) const { return p.order; }
    void set_coeff(Rec &p, Map &&m) const { p.coeff = std::move(m); }
    void set_coeff_from(Rec &p, Rec &t) const { p.coeff = std::move(t.coeff); }
    void set_constant(Rec &p, Num v) const { p.constant = std::move(v); }
    void set_order(Rec &p, Num v) const { p.order = std::move(v); }
    Map new_map() const { return Map(); }
    size_t size(MapRef m) const { return m->size(); }
    size_t size_hint(MapRef m) const { return m->size(); }
    void expect_more(MapRef m, size_t n) const { m->reserve_more(n); }
    void reserve_product(Map &m, const Rec &a, const Rec &b) const {
        // Room for the whole product when one side is small (the usual case), else the linear part.
        size_t na = a.coeff.size(), nb = b.coeff.size();
        size_t bound = na + nb + na * nb;
        m.reserve_more(bound <= 4 * (na + nb) ? bound : na + nb);
    }

    template <class F>
    void for_each(MapRef m, F &&f) const {
        // By index: the callback may update values of this very map (x.add(x)), never its layout.
        for (size_t i = 0, n = m->size(); i < n; ++i) {
            const auto &e = m->entry(i);
            f(e.key, e.value);
        }
    }
    const Map &snapshot(MapRef m) const { return *m; }
    const IndexKey &key_at(const Map &s, size_t i) const { return s.entry(i).key; }
    const Num &val_at(const Map &s, size_t i) const { return s.entry(i).value; }

    void put(Map &m, const IndexKey &k, Num v) const { m.set(k, std::move(v)); }
    void add_to(Map &m, IndexKey &&k, Num v) const { add_to_impl(m, std::move(k), std::move(v)); }
    void add_to(Map &m, const IndexKey &k, Num v) const { add_to_impl(m, k, std::move(v)); }
    void add_to_ref(MapRef m, const IndexKey &k, const Num &v) const {
        uint64_t h = k.hash();
        if (Num *cur = m->find(k, h)) {
            Num s = num::add<P>(*cur, v); // v may alias *cur (x.add(x))
            *cur = std::move(s);
        } else {
            m->insert_new(k, h, v);
        }
    }
    void add_to_or_zero(Map &m, const IndexKey &k, Num v) const {
        uint64_t h = k.hash();
        if (Num *cur = m.find(k, h)) *cur = num::add<P>(v, *cur);
        else m.insert_new(k, h, num::add<P>(v, Num::real(0.0)));
    }
    IndexKey product_key(const IndexKey &a, const IndexKey &b) const { return IndexKey::product(a, b); }
    IndexKey square_key(const IndexKey &a) const { return IndexKey::doubled(a); }

    Num add(const Num &a, const Num &b) const { return num::add<P>(a, b); }
    Num mul(const Num &a, const Num &b) const { return num::mul<P>(a, b); }
    Num square(const Num &a) const { return num::square<P>(a); }
    bool ne_zero(const Num &a) const { return num::ne_zero<P>(a); }
    bool gt(const Num &a, const Num &b) const { return num::gt<P>(a, b); }
    Num pow_float(const Num &a, double e) const { return P::pow(a, Num::real(e)); }
    Num integer(int64_t i) const { return Num::integer(i); }

    Rec new_record(Map &&m, Num constant, Num order) const {
        Rec t;
        t.coeff = std::move(m);
        t.constant = std::move(constant);
        t.order = std::move(order);
        return t;
    }
    Rec &rec_of(Rec &t) const { return t; }
    void mul_record(Rec &t, Rec &self) const {
        NativeRing r;
        algo::mul(r, t, self);
    }
    void poll() const { P::poll(); }
    int64_t loop_count(double e) const {
        if (!std::isfinite(e)) P::float_to_int_error(e);
        if (e >= 9.2e18) return std::numeric_limits<int64_t>::max();
        return (int64_t)e - 2;
    }

  private:
    template <class K>
    void add_to_impl(Map &m, K &&k, Num v) const {
        uint64_t h = k.hash();
        if (Num *cur = m.find(k, h)) *cur = num::add<P>(*cur, v);
        else m.insert_new(std::forward<K>(k), h, std::move(v));
    }
};

/// self += other (other may be self).
template <class P>
void add(Poly<P> &self, const Poly<P> &other) {
    NativeRing<P> r;
    algo::add(r, self, other);
}
/// self += other for an `other` that is given up: the same additions in the same order as `add`,
/// but its keys move over with the hashes they carry. (Its map is not taken over whole even by an
/// empty `self`: a map grown by doubling carries slack, and a sum of sums would keep it.)
template <class P>
void add_move(Poly<P> &self, Poly<P> &&other) {
    auto entries = other.coeff.release();
    self.coeff.reserve_more(entries.size());
    // Large maps miss the cache on nearly every probe: each key's slot is fetched a few keys
    // ahead of its turn (the table does not move: room for every entry was made above).
    constexpr size_t kAhead = 8;
    auto *e = entries.begin();
    size_t n = entries.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) self.coeff.prefetch(e[i + kAhead].hash);
        if (auto *cur = self.coeff.find_or_append(std::move(e[i].key), e[i].hash, std::move(e[i].value)))
            *cur = num::add<P>(*cur, e[i].value);
    }
    self.constant = num::add<P>(self.constant, other.constant);
    if (num::gt<P>(other.order, self.order)) self.order = std::move(other.order);
}
/// self *= other (other may be self).
template <class P>
void mul(Poly<P> &self, const Poly<P> &other) {
    NativeRing<P> r;
    algo::mul(r, self, other);
}
/// self *= other for an `other` that is given up: the same result as `mul`. When self is a plain
/// constant (no coefficient, the usual `c * (...)`), the product has other's keys in other's order,
/// each value times self's constant: made in other's map instead of a new one, with the same
/// operations in the same order (both constants asked `!= 0`, `value * c` for each value).
template <class P>
void mul_move(Poly<P> &self, Poly<P> &&other) {
    if (!self.coeff.empty()) {
        mul(self, other);
        return;
    }
    Number<typename P::Object> c1 = self.constant;
    if (num::ne_zero<P>(c1)) {
        for (size_t i = 0, n = other.coeff.size(); i < n; ++i) {
            auto &v = other.coeff.entry(i).value;
            v = num::mul<P>(v, c1);
        }
    } else {
        other.coeff = OrderedMap<Number<typename P::Object>>();
    }
    (void)num::ne_zero<P>(other.constant);
    self.coeff = std::move(other.coeff);
    self.constant = num::mul<P>(c1, other.constant);
    self.order = num::add<P>(self.order, other.order);
}
/// self **= exponent, the exponent already converted to a double.
template <class P>
void power(Poly<P> &self, double exponent) {
    NativeRing<P> r;
    algo::power(r, self, exponent);
}
/// Whether the polynomial is a plain constant: order 0 and no coefficient.
template <class P>
bool is_constant(const Poly<P> &p) {
    if (p.order.is_int() ? p.order.as_int() != 0
                         : p.order.is_float() ? p.order.as_float() != 0.0 : !P::eq_zero(p.order))
        return false;
    return p.coeff.empty();
}

} // namespace calyxa_core
