// The power-and-remainder node's rule: the arithmetic on plain numbers of `operation`, and what
// a polynomial power refuses. Free of Python, shared by the node module and the native evaluator.
#pragma once

#include <calyxa_core/poly.hpp>

#include <cmath>
#include <cstddef>

namespace calyxa_nodes::rules::dyrex {

/// A complex number as two doubles: `operation(POW)` works in complex arithmetic throughout.
struct Complex {
    double re, im;
};

inline Complex product(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline bool is_whole(double x) { return std::isfinite(x) && x == std::trunc(x); }

/// `base ** exponent` taken as complex numbers with zero imaginary parts. Small whole exponents
/// multiply out (after turning a negative one into the reciprocal of the base, which for a zero
/// base is 0/0 in both parts); everything else goes through the real power for a positive base
/// and through the polar form otherwise, so a negative base with a fractional exponent is complex.
inline Complex power(double base, double exponent) {
    Complex a{base, 0.0}, b{exponent, 0.0};
    if (is_whole(b.re)) {
        if (b.re < 0) {
            double denom = a.re * a.re + a.im * a.im;
            a = {a.re / denom, -a.im / denom};
            b.re = -b.re;
        }
        if (b.re <= 4) {
            switch (static_cast<int>(b.re)) {
            case 0: return {1.0, 0.0};
            case 1: return a;
            case 2: return product(a, a);
            case 3: return product(product(a, a), a);
            case 4: {
                Complex sq = product(a, a);
                return product(sq, sq);
            }
            default: break;
            }
        }
    }
    double r, theta;
    if (a.im == 0) {
        if (a.re == 0) return a;
        if (a.re > 0) return {std::pow(a.re, b.re), 0.0};
        r = -a.re;
        theta = std::atan2(0.0, -1.0);
    } else {
        r = std::hypot(a.re, a.im);
        theta = std::atan2(a.im, a.re);
    }
    double lnr = std::log(r);
    double z_r = std::exp(lnr * b.re - theta * b.im);
    double z_theta = theta * b.re + lnr * b.im;
    return {z_r * std::cos(z_theta), z_r * std::sin(z_theta)};
}

/// `operation(MOD)`: truncated division, sign of the dividend, NaN for a zero divisor.
inline double remainder(double left, double right) { return std::fmod(left, right); }

/// The polynomial power only means a power for whole exponents from 0 upwards: it truncates the
/// rest, leaves negative ones alone and cannot do NaN or infinity. A polynomial with
/// decision-variable terms may only be raised to such an exponent.
inline bool exponent_fits_polynomial(double exponent) {
    return std::isfinite(exponent) && exponent >= 0 && exponent == std::trunc(exponent);
}

/// The kinds, in the declaration order of `BinaryOpeKind`.
enum class Kind { Pow, Mod, Unknown };

/// Why `left ** exponent` is refused before any work, checked in this order (`left` has `terms`
/// keys, the longest `key_len` long; `variables`: it has a decision-variable term):
///   NotWhole  the exponent is no whole number from 0 up while variables take part: the caller
///             requires `left` to be a constant, which fails with the usual message;
///   TooLarge  the result would not end (x ** 2**40) or not fit in memory.
enum class PowerRefusal { None, NotWhole, TooLarge };

inline PowerRefusal power_refusal(size_t terms, size_t key_len, bool variables, double exponent) {
    if (!terms) return PowerRefusal::None;
    if (variables && !exponent_fits_polynomial(exponent)) return PowerRefusal::NotWhole;
    if (calyxa_core::power_too_large(terms, key_len, exponent)) return PowerRefusal::TooLarge;
    return PowerRefusal::None;
}

} // namespace calyxa_nodes::rules::dyrex
