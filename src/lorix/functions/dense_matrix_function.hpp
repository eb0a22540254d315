#pragma once
// A function of a small dense symmetric (real) or Hermitian (complex) matrix
// through its full eigendecomposition, f(M) = V f(Λ) Vᴴ, keeping a band of
// its columns.
#include <complex>
#include <functional>
#include <vector>

namespace lorix {

// matrix: n x n values, column-major (leading dimension n), of which only the
// upper triangle is read. On success it is replaced by columns col_offset ..
// col_offset + ncols - 1 of f(matrix), n x ncols column-major (ncols <= 0:
// all n columns) and 0 is returned. When the eigendecomposition fails, the
// line "Error in LAPACK eigendecomposition (info=...)" goes to standard
// error, LAPACK's info is returned and the array keeps the n x n values
// LAPACK left in it. n = 0 leaves the array alone. Reentrant.
template <typename T>
int dense_matrix_function(int n, std::vector<T>& matrix, std::function<T(double)> f, int ncols, int col_offset);

}  // namespace lorix
