#include "lorix/functions/dense_matrix_function.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "lorix/functions/lapack.hpp"

namespace lorix {

namespace {

// Eigenvectors into a (columns) and eigenvalues into w, ascending; LAPACK's
// info. One workspace query, then one allocation per workspace.
template <typename T>
int eigendecompose(int n, T* a, double* w) {
  T work_query = T(0);
  double rwork_query = 0.0;
  int iwork_query = 0;
  lapack::heevd(n, a, n, w, &work_query, -1, &rwork_query, -1, &iwork_query, -1);
  const int lwork = lapack::work_size(work_query);
  const int lrwork = lapack::work_size(rwork_query);
  const int liwork = iwork_query;
  std::vector<T> work(static_cast<std::size_t>(std::max(lwork, 1)), T(0));
  std::vector<double> rwork(static_cast<std::size_t>(std::max(lrwork, 1)), 0.0);
  std::vector<int> iwork(static_cast<std::size_t>(std::max(liwork, 1)), 0);
  return lapack::heevd(n, a, n, w, work.data(), lwork, rwork.data(), lrwork, iwork.data(), liwork);
}

}  // namespace

void report_lapack_failure(int info) {
  std::cerr << ("Error in LAPACK eigendecomposition (info=" + std::to_string(info) + ")\n") << std::flush;
}

template <typename T>
int dense_matrix_function(int n, std::vector<T>& matrix, std::function<T(double)> f, int ncols, int col_offset) {
  if (n == 0) return 0;
  if (ncols <= 0) ncols = n;
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  if (n < 0 || matrix.size() < nn || col_offset < 0 || col_offset > n - ncols)
    throw std::invalid_argument("dense_matrix_function: " + std::to_string(matrix.size()) + " values for order " +
                                std::to_string(n) + ", columns " + std::to_string(col_offset) + " + " +
                                std::to_string(ncols));
  // The decomposition runs on a copy with spare room after its last column
  // (lapack::kSpareColumns); V holds the eigenvectors afterwards.
  std::vector<T> V(nn + static_cast<std::size_t>(n) * lapack::kSpareColumns, T(0));
  std::copy_n(matrix.begin(), nn, V.begin());
  std::vector<double> w(static_cast<std::size_t>(n), 0.0);
  const int info = eigendecompose(n, V.data(), w.data());
  if (info != 0) {
    std::copy_n(V.begin(), nn, matrix.begin());
    report_lapack_failure(info);
    return info;
  }
  // U = V f(Λ), then C = U · (rows col_offset .. of V)ᴴ = the wanted columns.
  std::vector<T> U(V.begin(), V.begin() + static_cast<std::ptrdiff_t>(nn));
  for (int j = 0; j < n; ++j) {
    const T fj = f(w[j]);
    T* col = U.data() + static_cast<std::size_t>(j) * n;
    for (int i = 0; i < n; ++i) col[i] *= fj;
  }
  std::vector<T> C(static_cast<std::size_t>(n) * static_cast<std::size_t>(ncols), T(0));
  lapack::gemm('N', lapack::adjoint_op<T>(), n, ncols, n, T(1), U.data(), n, V.data() + col_offset, n, T(0),
               C.data(), n);
  matrix.swap(C);
  return 0;
}

// f(T) Y for the real symmetric tridiagonal T of order n (diagonal d,
// off-diagonal e[0 .. n-2], both overwritten) and the n x b values Y, held
// row by row (row i at y + i * b), in place: implicit QL with Wilkinson's
// shift applies each plane rotation to Y as it is made (Y becomes Zᵀ Y, Z
// the eigenvectors), f scales the rows by the eigenvalues, and the rotations
// applied in reverse give Z (f(Λ) Zᵀ Y). The eigenvectors are never formed:
// about n² rotations of b values each, where the divide-and-conquer solver
// forms all n² entries of Z. T is first scaled by a power of two to at most
// 1 in magnitude (exact), so that the rotations' square roots cannot
// overflow. Returns 0, or 1 when an eigenvalue takes more than kMaxQlSweeps
// sweeps or the rotations outgrow kMaxQlRotations n² (16 bytes each; about
// 1.1 n² are usual): Y is then not the result.
constexpr int kMaxQlSweeps = 60;
constexpr double kMaxQlRotations = 2.0;

template <typename T>
int tridiagonal_function_apply(int n, std::vector<double>& d, std::vector<double>& e, T* y, int b,
                               const std::function<T(double)>& f) {
  struct Sweep {
    int top;    // the rotations of rows (i, i + 1) for i = top, top - 1, ...
    int count;  // ... of which there are count
  };
  struct Rotation {
    double c, s;
  };
  e.resize(static_cast<std::size_t>(n));
  e[n - 1] = 0.0;
  double largest = 0.0;
  for (int i = 0; i < n; ++i) largest = std::max({largest, std::fabs(d[i]), std::fabs(e[i])});
  const int exponent = largest > 0.0 && std::isfinite(largest) ? std::ilogb(largest) + 1 : 0;
  for (int i = 0; i < n; ++i) {
    d[i] = std::ldexp(d[i], -exponent);
    e[i] = std::ldexp(e[i], -exponent);
  }
  const std::size_t width = static_cast<std::size_t>(b);
  const auto rotate = [&](int i, double c, double s) {  // rows i, i + 1 of Y by [[c, -s], [s, c]]
    T* zi = y + static_cast<std::size_t>(i) * width;
    T* zj = zi + width;
    for (std::size_t k = 0; k < width; ++k) {
      const T a = zi[k], z = zj[k];
      zj[k] = s * a + c * z;
      zi[k] = c * a - s * z;
    }
  };
  const double squared = static_cast<double>(n) * static_cast<double>(n);
  const std::size_t most = static_cast<std::size_t>(kMaxQlRotations * squared);
  std::vector<Sweep> sweeps;
  std::vector<Rotation> rotations;
  rotations.reserve(static_cast<std::size_t>(1.25 * squared));
  for (int l = 0; l < n; ++l) {
    int tries = 0, m = l;
    do {
      for (m = l; m < n - 1; ++m) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) + dd == dd) break;
      }
      if (m == l) break;
      if (tries++ == kMaxQlSweeps || rotations.size() + static_cast<std::size_t>(m - l) > most) return 1;
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = std::sqrt(g * g + 1.0);
      g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? r : -r));
      double s = 1.0, c = 1.0, p = 0.0;
      sweeps.push_back({m - 1, 0});
      int i = m - 1;
      for (; i >= l; --i) {
        const double fs = s * e[i], bc = c * e[i];
        r = std::sqrt(fs * fs + g * g);
        e[i + 1] = r;
        if (r == 0.0) {  // the sweep splits T: start again above i
          d[i + 1] -= p;
          e[m] = 0.0;
          break;
        }
        s = fs / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * bc;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - bc;
        rotations.push_back({c, s});
        ++sweeps.back().count;
        rotate(i, c, s);
      }
      if (r == 0.0 && i >= l) continue;
      d[l] -= p;
      e[l] = g;
      e[m] = 0.0;
    } while (m != l);
  }
  for (int j = 0; j < n; ++j) {
    const T fj = f(std::ldexp(d[j], exponent));
    for (std::size_t k = 0; k < width; ++k) y[static_cast<std::size_t>(j) * width + k] *= fj;
  }
  // Each rotation's inverse, the last first.
  std::size_t r = rotations.size();
  for (std::size_t w = sweeps.size(); w-- > 0;)
    for (int k = sweeps[w].count - 1; k >= 0; --k) {
      --r;
      rotate(sweeps[w].top - k, rotations[r].c, -rotations[r].s);
    }
  return 0;
}

template <typename T>
int columns_of_f(int n, const T* t, std::size_t ldt, const std::function<T(double)>& f, int b, int off,
                 std::vector<T>& out) {
  if (n < 0 || b < 0 || off < 0 || off > n - b)
    throw std::invalid_argument("columns_of_f: columns " + std::to_string(off) + " + " + std::to_string(b) +
                                " of order " + std::to_string(n));
  out.clear();
  if (n == 0) return 0;
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<T> a(nn * (nn + lapack::kSpareColumns), T(0));
  for (int c = 0; c < n; ++c) std::copy_n(t + c * ldt, c + 1, a.data() + c * nn);
  std::vector<double> d(nn), e(std::max<std::size_t>(nn, 1));
  std::vector<T> tau(std::max<std::size_t>(nn, 1));
  T query = T(0);
  lapack::hetrd(n, a.data(), n, d.data(), e.data(), tau.data(), &query, -1);
  out.assign(nn * b, T(0));
  for (int c = 0; c < b; ++c) out[static_cast<std::size_t>(off + c) + c * nn] = T(1);
  T query2 = T(0);
  lapack::ormtr(lapack::adjoint_op<T>(), n, b, a.data(), n, tau.data(), out.data(), n, &query2, -1);
  const int lwork = std::max({lapack::work_size(query), lapack::work_size(query2), 1});
  // The reduction keeps a panel of vectors in the workspace: spare room after
  // it too, for the same kernels' reads past the end.
  std::vector<T> work(static_cast<std::size_t>(lwork) + nn * lapack::kSpareColumns, T(0));
  int info = lapack::hetrd(n, a.data(), n, d.data(), e.data(), tau.data(), work.data(), lwork);
  if (info != 0) return info;
  info = lapack::ormtr(lapack::adjoint_op<T>(), n, b, a.data(), n, tau.data(), out.data(), n, work.data(), lwork);
  if (info != 0) return info;
  // Uᴴ E row by row, then f(T) applied to it by rotations; the eigenvectors
  // of T only where that does not converge.
  {
    std::vector<T> y(nn * b);
    for (int c = 0; c < b; ++c)
      for (std::size_t i = 0; i < nn; ++i) y[i * b + c] = out[i + c * nn];
    std::vector<double> dt(d), et(e.begin(), e.begin() + (n - 1));
    if (tridiagonal_function_apply(n, dt, et, y.data(), b, f) == 0) {
      for (int c = 0; c < b; ++c)
        for (std::size_t i = 0; i < nn; ++i) out[i + c * nn] = y[i * b + c];
      return lapack::ormtr('N', n, b, a.data(), n, tau.data(), out.data(), n, work.data(), lwork);
    }
  }
  double dquery = 0.0;
  int iquery = 0;
  std::vector<double> z(nn * nn, 0.0);
  lapack::stedc(n, d.data(), e.data(), z.data(), n, &dquery, -1, &iquery, -1);
  std::vector<double> dwork(static_cast<std::size_t>(std::max(lapack::work_size(dquery), 1)));
  std::vector<int> iwork(static_cast<std::size_t>(std::max(iquery, 1)));
  info = lapack::stedc(n, d.data(), e.data(), z.data(), n, dwork.data(), static_cast<int>(dwork.size()),
                       iwork.data(), static_cast<int>(iwork.size()));
  if (info != 0) return info;
  // out holds Uᴴ E (E the wanted columns of the identity): Zᵀ out scaled by
  // f(λ), then Z, then U.
  std::vector<T> zc(z.begin(), z.end());
  std::vector<T> y(nn * b, T(0));
  lapack::gemm(lapack::adjoint_op<T>(), 'N', n, b, n, T(1), zc.data(), n, out.data(), n, T(0), y.data(), n);
  for (int j = 0; j < n; ++j) {
    const T fj = f(d[j]);
    for (int c = 0; c < b; ++c) y[j + c * nn] *= fj;
  }
  lapack::gemm('N', 'N', n, b, n, T(1), zc.data(), n, y.data(), n, T(0), out.data(), n);
  return lapack::ormtr('N', n, b, a.data(), n, tau.data(), out.data(), n, work.data(), lwork);
}

template int dense_matrix_function<double>(int, std::vector<double>&, std::function<double(double)>, int, int);
template int dense_matrix_function<std::complex<double>>(int, std::vector<std::complex<double>>&,
                                                         std::function<std::complex<double>(double)>, int, int);
template int columns_of_f<double>(int, const double*, std::size_t, const std::function<double(double)>&, int, int,
                                  std::vector<double>&);
template int columns_of_f<std::complex<double>>(int, const std::complex<double>*, std::size_t,
                                                const std::function<std::complex<double>(double)>&, int, int,
                                                std::vector<std::complex<double>>&);

}  // namespace lorix
