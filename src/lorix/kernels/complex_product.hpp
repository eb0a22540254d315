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
// complex_product_recover() for the rare element that needs it; an output
// whose fast result has a NaN part is recomputed alone by one of the two
// routines at the end, in its family's order of operations.
#pragma once

#include <complex>
#include <cstddef>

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

// The parts of z, one double at a time: GCC stores a std::complex argument
// to memory as two doubles, and reading it back in one piece would stall on
// store forwarding (the empty asm keeps the two reads apart).
inline ComplexParts complex_parts(const std::complex<double>& z) {
  double re = reinterpret_cast<const double*>(&z)[0], im = reinterpret_cast<const double*>(&z)[1];
  asm("" : "+x"(re), "+x"(im));
  return {re, im};
}

// Rows first .. last − 1 of c = beta·c + A·(alpha·b) by the rule, A of m x k
// packed, pairs of doubles: c_i = beta·c_i, then for p ascending
// t = alpha·b_p and c_i = c_i + t·A(i,p). The order of the gemv and gemm
// kernels, for the outputs where their fast result has a NaN part.
__attribute__((noinline, cold)) inline void complex_rows_by_rule(int m, int k, const double* A,
                                                                 const double* b, double* c,
                                                                 int first, int last,
                                                                 ComplexParts alpha,
                                                                 ComplexParts beta) {
  for (int i = first; i < last; ++i) {
    ComplexParts s = complex_product(beta.re, beta.im, c[2 * i], c[2 * i + 1]);
    for (int p = 0; p < k; ++p) {
      const ComplexParts t = complex_product(alpha.re, alpha.im, b[2 * p], b[2 * p + 1]);
      const double* a = A + 2 * (static_cast<std::ptrdiff_t>(p) * m + i);
      const ComplexParts q = complex_product(t.re, t.im, a[0], a[1]);
      s.re = s.re + q.re;
      s.im = s.im + q.im;
    }
    c[2 * i] = s.re;
    c[2 * i + 1] = s.im;
  }
}

// One output of the adjoint kernels (gemv_adjoint, gemm_adjoint) by the
// rule: s = +0, s = s + x_p·conj(a_p) for p = 0 .. k − 1, then
// c = s·alpha + beta·c. a is a column of A, x a column of the input.
__attribute__((noinline, cold)) inline void complex_adjoint_output_by_rule(int k, const double* a,
                                                                           const double* x,
                                                                           double* c,
                                                                           ComplexParts alpha,
                                                                           ComplexParts beta) {
  double sr = 0.0, si = 0.0;
  for (int p = 0; p < k; ++p) {
    const ComplexParts q = complex_product(x[2 * p], x[2 * p + 1], a[2 * p], -a[2 * p + 1]);
    sr = sr + q.re;
    si = si + q.im;
  }
  const ComplexParts t = complex_product(sr, si, alpha.re, alpha.im);
  const ComplexParts u = complex_product(beta.re, beta.im, c[0], c[1]);
  c[0] = t.re + u.re;
  c[1] = t.im + u.im;
}

}  // namespace lorix
