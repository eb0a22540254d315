// The complex product of the complex fixed-size kernels.
//
// (a + bi)·(c + di) is formed by the plain formula, real part a·c − b·d and
// imaginary part a·d + b·c, each multiply, add and subtract rounded on its
// own (the build never contracts them into fused multiply-adds). Only when a
// part of that result is NaN is the product recomputed by the full-range
// multiplication of C99 Annex G (G.5.1, the compiler runtime's __muldc3):
// it returns the plain pair unless both parts are NaN, and then recovers the
// infinities (an infinite factor times a non-zero one gives an infinite
// result instead of NaN + NaN·i). The rule is symmetric in its two factors.
//
// Kernels that vectorise the plain formula test its result for NaN and call
// complex_product_recover() for the rare element that needs it.
#pragma once

#include <complex>

namespace lorix {

struct ComplexParts {
  double re, im;
};

// The Annex G product, out of line: reached only on the NaN path.
__attribute__((noinline, cold)) inline ComplexParts complex_product_recover(double a, double b,
                                                                             double c, double d) {
  // GCC and Clang multiply _Complex values by the full-range rule (a call to
  // __muldc3 where the plain result has a NaN part) unless limited-range
  // arithmetic is asked for, which this build never does.
  __complex__ double x, y;
  __real__ x = a;
  __imag__ x = b;
  __real__ y = c;
  __imag__ y = d;
  const __complex__ double p = x * y;
  return {__real__ p, __imag__ p};
}

// The product of (a + bi) and (c + di) by the rule above.
inline ComplexParts complex_product(double a, double b, double c, double d) {
  const double re = a * c - b * d;
  const double im = a * d + b * c;
  if (__builtin_expect(re != re || im != im, 0)) return complex_product_recover(a, b, c, d);
  return {re, im};
}

inline std::complex<double> complex_product(std::complex<double> x, std::complex<double> y) {
  const ComplexParts p = complex_product(x.real(), x.imag(), y.real(), y.imag());
  return {p.re, p.im};
}

}  // namespace lorix
