#pragma once
// Block Lanczos approximation of b0 columns of a function of a dense
// symmetric (real) or Hermitian (complex) matrix: from the starting block E
// (columns off .. off + b0 - 1 of the identity) the recurrence builds a basis
// Q and Tm = Qᴴ M Q, and f(M) E ≈ Q f(Tm) E1. Dense matrix products with M;
// every new block is orthogonalised against the whole basis, and its
// directions at rounding level are dropped, so that the basis stays
// orthonormal and stops growing when the Krylov space is exhausted (Tm is
// then exact).
#include <complex>
#include <functional>
#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/vector/dist_multivector.hpp"

namespace lorix {

// How a run ended, so that the caller can refuse a result it cannot trust.
struct LanczosOutcome {
  // Info of the first failed eigendecomposition of Tm (0: none failed).
  int lapack_info = 0;
  // The run stopped by the convergence test, an exhausted Krylov space or a
  // zero block width, not by the iteration limit or a failed step (then X
  // may be zero and the caller recomputes it).
  bool converged = false;
  // Blocks formed, and the order of the Tm used.
  int iterations = 0;
  int dimension = 0;
  // Stopped early: at the rate of its error estimate the basis would span
  // the whole matrix before converging (not converged; X is zero).
  bool spans_neighbourhood = false;
};

// M: N x N values, column-major, read only; X: b0 columns on `graph` (it is
// bound to it first), N rows; on return X approximates columns off ..
// off + b0 - 1 of f(M). With verbose set and graph rank 0, progress and
// timing lines go to standard output. Reentrant.
template <typename T>
LanczosOutcome block_lanczos(const std::vector<T>& M, DistMultiVector<T>& X, std::function<T(double)> f, int b0,
                             const std::shared_ptr<DistGraph>& graph, bool verbose, int off);

// The same on plain arrays: M of order N, X receives N x b0 values
// (column-major); progress lines when print is set.
template <typename T>
LanczosOutcome block_lanczos(const std::vector<T>& M, int N, std::vector<T>& X, std::function<T(double)> f, int b0,
                             bool print, int off);

}  // namespace lorix
