#include "lorix/functions/block_lanczos.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "lorix/functions/dense_matrix_function.hpp"
#include "lorix/functions/lapack.hpp"
#include "lorix/functions/progress.hpp"

namespace lorix {

namespace {

constexpr int kMaxIterations = 100;
constexpr int kCheckEvery = 5;
constexpr double kTolerance = 1e-8;
constexpr double kKeepSingular = 1e-10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The recurrence's blocks: diagonal A_k (b_k x b_k) and coupling B_{k+1}
// (b_{k+1} x b_k), column-major, with the start column and width of every
// basis block.
template <typename T>
struct Recurrence {
  std::vector<int> start{0};
  std::vector<int> width;
  std::vector<std::vector<T>> diagonal;
  std::vector<std::vector<T>> coupling;

  // Tm of the first m diagonal blocks, dim x dim column-major.
  std::vector<T> tridiagonal(int m, int& dim) const {
    dim = m == 0 ? 0 : start[m - 1] + width[m - 1];
    std::vector<T> t(static_cast<std::size_t>(dim) * static_cast<std::size_t>(dim), T(0));
    auto at = [&](int r, int c) -> T& { return t[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * dim]; };
    for (int j = 0; j < m; ++j) {
      const int bj = width[j];
      for (int c = 0; c < bj; ++c)
        for (int r = 0; r < bj; ++r) at(start[j] + r, start[j] + c) = diagonal[j][r + c * bj];
    }
    for (int j = 0; j + 1 < m; ++j) {
      const int rows = width[j + 1], cols = width[j];
      const std::vector<T>& b = coupling[j];
      for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) {
          at(start[j + 1] + r, start[j] + c) = b[r + c * rows];
          at(start[j] + c, start[j + 1] + r) = conj_if_complex(b[r + c * rows]);
        }
    }
    return t;
  }
};

// Deflation of W (n x bk) by its singular values: the kept left singular
// vectors replace W and the coupling block is diag(s) VT on the kept rows.
// Returns the number kept.
template <typename T>
int deflate(std::vector<T>& W, int n, int bk, std::vector<T>& coupling) {
  std::vector<T> a(W);
  a.resize(W.size() + static_cast<std::size_t>(n) * lapack::kSpareColumns, T(0));
  std::vector<double> s(static_cast<std::size_t>(bk), 0.0);
  std::vector<T> u(static_cast<std::size_t>(n) * (bk + lapack::kSpareColumns), T(0));
  std::vector<T> vt(static_cast<std::size_t>(bk) * (bk + lapack::kSpareColumns), T(0));
  std::vector<double> rwork(static_cast<std::size_t>(5) * bk, 0.0);
  T query = T(0);
  lapack::gesvd('S', 'S', n, bk, a.data(), n, s.data(), u.data(), n, vt.data(), bk, &query, -1, rwork.data());
  const int lwork = lapack::work_size(query);
  std::vector<T> work(static_cast<std::size_t>(std::max(lwork, 1)), T(0));
  lapack::gesvd('S', 'S', n, bk, a.data(), n, s.data(), u.data(), n, vt.data(), bk, work.data(), lwork,
                rwork.data());
  double smax = 0.0;
  for (double v : s) smax = std::max(smax, v);
  std::vector<int> keep;
  for (int j = 0; j < bk; ++j)
    if (s[j] > kKeepSingular * smax) keep.push_back(j);
  const int kept = static_cast<int>(keep.size());
  if (kept == 0) return 0;
  coupling.assign(static_cast<std::size_t>(kept) * bk, T(0));
  for (int c = 0; c < bk; ++c)
    for (int r = 0; r < kept; ++r) coupling[r + c * kept] = s[keep[r]] * vt[keep[r] + c * bk];
  W.assign(static_cast<std::size_t>(n) * kept, T(0));
  for (int r = 0; r < kept; ++r)
    std::copy_n(u.data() + static_cast<std::size_t>(keep[r]) * n, n, W.data() + static_cast<std::size_t>(r) * n);
  return kept;
}

}  // namespace

template <typename T>
LanczosOutcome block_lanczos(const std::vector<T>& M, DistMultiVector<T>& X, std::function<T(double)> f, int b0,
                             const std::shared_ptr<DistGraph>& graph, bool verbose, int off) {
  using clock = std::chrono::steady_clock;
  const int N = static_cast<int>(X.leading_dim());
  if (!graph) throw std::invalid_argument("block_lanczos: no graph");
  if (M.size() != static_cast<std::size_t>(N) * static_cast<std::size_t>(N) || b0 < 0 || off < 0 || off > N - b0)
    throw std::invalid_argument("block_lanczos: " + std::to_string(M.size()) + " matrix values for " +
                                std::to_string(N) + " rows, block " + std::to_string(off) + " + " +
                                std::to_string(b0));
  const char H = lapack::adjoint_op<T>();
  const bool print = graph->rank == 0 && verbose;
  LanczosOutcome outcome;

  // Room for 101 blocks of at most b0 columns: the basis never moves.
  std::vector<T> Q(static_cast<std::size_t>(N) * (kMaxIterations + 1) * b0, T(0));
  for (int c = 0; c < b0; ++c) Q[static_cast<std::size_t>(off + c) + static_cast<std::size_t>(c) * N] = T(1);
  Recurrence<T> rec;
  rec.width.push_back(b0);
  auto basis = [&](int k) { return Q.data() + static_cast<std::size_t>(N) * rec.start[k]; };

  // f of Tm on the first m blocks: its first b0 columns, dim x b0.
  auto f_of_tm = [&](int m, int& dim) {
    std::vector<T> t = rec.tridiagonal(m, dim);
    const int info = dense_matrix_function(dim, t, f, b0, 0);
    if (info != 0 && outcome.lapack_info == 0) outcome.lapack_info = info;
    return t;
  };

  double t_mvp = 0.0, t_other = 0.0, t_norm = 0.0;
  std::vector<T> W, G, previous;
  int dim_previous = 0;
  for (int k = 0; k < kMaxIterations; ++k) {
    const int bk = rec.width[k];
    if (print) print_line("Lanczos Iter ", k, " Block Size: ", bk);
    if (bk == 0) {
      outcome.converged = true;
      break;
    }
    T* Qk = basis(k);
    auto t0 = clock::now();
    W.assign(static_cast<std::size_t>(N) * bk, T(0));
    lapack::gemm(H, 'N', N, bk, N, T(1), M.data(), N, Qk, N, T(0), W.data(), N);
    t_mvp += seconds_since(t0);

    t0 = clock::now();
    if (k > 0)
      lapack::gemm('N', H, N, bk, rec.width[k - 1], T(-1), basis(k - 1), N, rec.coupling[k - 1].data(), bk, T(1),
                   W.data(), N);
    std::vector<T> Ak(static_cast<std::size_t>(bk) * bk, T(0));
    lapack::gemm(H, 'N', bk, bk, N, T(1), Qk, N, W.data(), N, T(0), Ak.data(), bk);
    lapack::gemm('N', 'N', N, bk, bk, T(-1), Qk, N, Ak.data(), bk, T(1), W.data(), N);
    rec.diagonal.push_back(std::move(Ak));
    t_other += seconds_since(t0);

    // Cholesky QR of W; an SVD deflates it when the Gram matrix is not
    // numerically positive definite.
    t0 = clock::now();
    G.assign(static_cast<std::size_t>(bk) * bk, T(0));
    lapack::gemm(H, 'N', bk, bk, N, T(1), W.data(), N, W.data(), N, T(0), G.data(), bk);
    std::vector<T> coupling;
    int next = bk;
    if (lapack::potrf('U', bk, G.data(), bk) == 0) {
      for (int c = 0; c < bk; ++c)
        for (int r = c + 1; r < bk; ++r) G[r + c * bk] = T(0);
      lapack::trsm('R', 'U', 'N', 'N', N, bk, T(1), G.data(), bk, W.data(), N);
      coupling = G;
    } else {
      next = deflate(W, N, bk, coupling);
    }
    t_norm += seconds_since(t0);
    if (next == 0) {
      outcome.converged = true;  // the Krylov space is exhausted
      break;
    }
    rec.coupling.push_back(std::move(coupling));
    rec.start.push_back(rec.start[k] + bk);
    rec.width.push_back(next);
    std::copy(W.begin(), W.end(), basis(k + 1));

    if ((k + 1) % kCheckEvery != 0) continue;
    int dim = 0;
    const std::vector<T> F = f_of_tm(k + 1, dim);
    if (k + 1 == kCheckEvery) {
      previous = F;
      dim_previous = dim;
      continue;
    }
    double num = 0.0, den = 0.0;
    const int common = std::min(dim, dim_previous);
    for (int j = 0; j < b0; ++j)
      for (int i = 0; i < dim; ++i) {
        const T v = F[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * dim];
        const double whole = std::norm(v);
        num += i < common ? std::norm(v - previous[static_cast<std::size_t>(i) +
                                                           static_cast<std::size_t>(j) * dim_previous])
                          : whole;
        den += whole;
      }
    const double err = std::sqrt(num) / std::sqrt(den);
    if (print) print_line("  Iter ", k, " Rel Err: ", err);
    if (err < kTolerance) {
      if (print) print_line("  Converged at iter ", k);
      outcome.converged = true;
      break;
    }
    previous = F;
    dim_previous = dim;
  }

  const int m = static_cast<int>(rec.diagonal.size());
  outcome.iterations = m;
  auto t0 = clock::now();
  int dim = 0;
  const std::vector<T> F = f_of_tm(m, dim);
  const double t_f = seconds_since(t0);

  X.bind_to_graph(graph);
  if (X.leading_dim() != N || X.num_vectors != b0)
    throw std::runtime_error("block_lanczos: X has " + std::to_string(X.leading_dim()) + " rows and " +
                             std::to_string(X.num_vectors) + " columns on the graph, not " + std::to_string(N) +
                             " and " + std::to_string(b0));
  std::fill(X.data.begin(), X.data.end(), T(0));
  t0 = clock::now();
  if (dim > 0 && b0 > 0)
    lapack::gemm('N', 'N', N, b0, dim, T(1), Q.data(), N, F.data(), dim, T(0), X.data.data(), N);
  const double t_final = seconds_since(t0);

  if (print) {
    print_line("  Timing Breakdown (Dense MVP):");
    print_line("    GEMM (MVP):  ", t_mvp, " s");
    print_line("    Reorth:      ", 0, " s");
    print_line("    Norm:        ", t_norm, " s");
    print_line("    Tm ISQRT:    ", t_f, " s");
    print_line("    Final GEMM:  ", t_final, " s");
    print_line("    Other:       ", t_other, " s");
  }
  return outcome;
}

template LanczosOutcome block_lanczos<double>(const std::vector<double>&, DistMultiVector<double>&,
                                              std::function<double(double)>, int, const std::shared_ptr<DistGraph>&,
                                              bool, int);
template LanczosOutcome block_lanczos<std::complex<double>>(const std::vector<std::complex<double>>&,
                                                            DistMultiVector<std::complex<double>>&,
                                                            std::function<std::complex<double>(double)>, int,
                                                            const std::shared_ptr<DistGraph>&, bool, int);

}  // namespace lorix
