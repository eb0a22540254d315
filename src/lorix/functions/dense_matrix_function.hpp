#pragma once
// A function of a small dense symmetric (real) or Hermitian (complex) matrix
// through its full eigendecomposition, f(M) = V f(Λ) Vᴴ, keeping a band of
// its columns.
#include <complex>
#include <cstddef>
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

// The line a failed eigendecomposition writes to standard error:
// "Error in LAPACK eigendecomposition (info=<info>)".
void report_lapack_failure(int info);

// Columns off .. off + b - 1 of f(M), M of order n (its upper triangle read
// from t, leading dimension ldt), into out (n x b, column-major), without
// forming the eigenvectors: M = U T Uᴴ (U the tridiagonal reduction's
// reflectors), T diagonalised by implicit QL whose plane rotations are
// applied to the b columns of Uᴴ E only, then U. That saves forming and
// back-transforming all n eigenvectors (most of the full decomposition's
// time) when b is small; where QL does not converge, T's eigenvectors come
// from LAPACK's divide and conquer instead. Returns LAPACK's first nonzero
// info (out is then not the result). Reentrant.
template <typename T>
int columns_of_f(int n, const T* t, std::size_t ldt, const std::function<T(double)>& f, int b, int off,
                 std::vector<T>& out);

}  // namespace lorix
