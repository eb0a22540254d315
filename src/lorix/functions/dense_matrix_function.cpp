#include "lorix/functions/dense_matrix_function.hpp"

#include <algorithm>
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
    std::cerr << ("Error in LAPACK eigendecomposition (info=" + std::to_string(info) + ")\n") << std::flush;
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

template int dense_matrix_function<double>(int, std::vector<double>&, std::function<double(double)>, int, int);
template int dense_matrix_function<std::complex<double>>(int, std::vector<std::complex<double>>&,
                                                         std::function<std::complex<double>(double)>, int, int);

}  // namespace lorix
