// Values of compiled polynomials on solution samples, computed natively.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ The value of a polynomial on a sample is, in Python terms,                                   │
// │     res = constant; for key, c in coeff.items(): t = 1.0; for i in key: t *= s.get(i, 0);    │
// │     res += c * t                                                                             │
// │ Every product starts from the float 1.0, so once a term exists every operation is a double  │
// │ operation: int operands are converted exactly as the interpreter converts them (correctly   │
// │ rounded), numpy bool / integer / float64 scalars as numpy converts them. The native code     │
// │ performs the same double operations in the same order, so the bits agree; the only thing it  │
// │ must track besides the double is the result's type: a numpy float64 as soon as one numpy    │
// │ scalar took part in a product (numpy's operators win over float's), else a Python float.    │
// │                                                                                              │
// │ Anything else (object numbers, big ints, numpy float32, a coefficient that is not a number, │
// │ a key that is not a tuple of ints) is not read here: the callers then take the interpreter's │
// │ arithmetic for the whole value, so a partial native attempt leaves no trace (only dict      │
// │ lookups with int keys have happened).                                                        │
// │                                                                                              │
// │ Two outcomes of the double operations are left to the interpreter as well (`FpWatch`): a    │
// │ NaN result, since which NaN an operation returns when two meet depends on how that operation │
// │ was compiled, not on IEEE; and a result that took a numpy scalar while the arithmetic raised │
// │ a floating-point exception, since numpy's scalar operators report those (a RuntimeWarning,  │
// │ or FloatingPointError under np.errstate) where the native operations are silent.             │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_rt/rt.hpp>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace calyxa_decode {
namespace nb = nanobind;

/// A number as the float arithmetic of a product sees it.
struct Value {
    double d = 0.0;
    bool numpy = false; ///< a numpy scalar: results it takes part in are numpy float64
};

/// Watches the floating-point exception flags over a stretch of native arithmetic: the flags are
/// cleared on construction; `defer` tells whether a value computed since must be left to the
/// interpreter's arithmetic (see the note above). The memory barriers keep the compiler from
/// moving the arithmetic across the flag accesses: values are stored before the flags are read.
class FpWatch {
  public:
    FpWatch() {
        std::feclearexcept(FE_ALL_EXCEPT);
        asm volatile("" ::: "memory");
    }
    /// Has the compiler store `d` here: a value kept in a register is computed before the flags
    /// are read only if it is settled first.
    static void settle(double &d) { asm volatile("" : "+m"(d)); }
    /// Call once every value of the stretch is stored (in memory, or settled).
    bool raised() const {
        asm volatile("" ::: "memory");
        return std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW | FE_DIVBYZERO) != 0;
    }
    static bool defer(const Value &v, bool raised) { return std::isnan(v.d) || (v.numpy && raised); }
};

/// Read `v` (borrowed) when it is an exact float, an int in the int64 range, a bool, or a numpy
/// bool / integer / float64 scalar; false for anything else.
bool read_value(PyObject *v, Value &out);

/// A Python float, or a numpy float64 when `numpy` is set.
nb::object make_float(double d, bool numpy);

/// The value of the record `poly` (a `SubstitutedExpression`) on the exact dict `sample`,
/// natively: a new reference, or a null object when something in it is not native-readable
/// (nothing observable has happened then). With an empty `coeff` the result is the stored
/// constant itself, as the interpreter's loop leaves it.
nb::object poly_value(nb::handle sample, nb::handle poly);

/// The same value with the interpreter's arithmetic throughout, for any sample dict and any
/// object with `constant` and `coeff`.
nb::object poly_value_generic(nb::handle sample, nb::handle poly);

/// `poly_value`, or the interpreter's arithmetic where it declines.
nb::object value_of(nb::handle sample, nb::handle poly);

/// Many polynomials read once into flat arrays, to be evaluated on many samples.
///
/// Indices are kept as positions into `index_objs`, one Python int per distinct variable index
/// met; a sample is read once into a dense vector of `Value`s by looking every such int up in it
/// (the same dict lookups the interpreter would make, each made once per sample).
class FlatPolys {
  public:
    /// Append the record `poly`; false when it is not native-readable (then the whole set must
    /// not be used).
    bool add(nb::handle poly);
    size_t size() const { return polys_.size(); }

    /// Read the exact dict `sample` into `dense`; false when a value is not native-readable.
    bool read_sample(nb::handle sample, std::vector<Value> &dense) const;

    /// The value of polynomial `k`: `out` set, `is_object` false; or, when the polynomial has no
    /// term, `is_object` true and the stored constant is `constant_object(k)`.
    void value(size_t k, const std::vector<Value> &dense, Value &out, bool &is_object) const;
    nb::handle constant_object(size_t k) const { return polys_[k].constant_obj; }

  private:
    struct Poly {
        nb::object constant_obj;
        double constant = 0.0;
        uint32_t term_begin = 0, term_end = 0;
    };
    std::vector<Poly> polys_;
    std::vector<double> coeff_;
    std::vector<uint32_t> key_begin_{0}; ///< per term, into key_pos_ (one past the last appended)
    std::vector<uint32_t> key_pos_;
    std::vector<nb::object> index_objs_;
    nb::dict index_pos_; ///< variable index (int) -> position in index_objs_
};

} // namespace calyxa_decode
