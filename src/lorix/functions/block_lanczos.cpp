#include "lorix/functions/block_lanczos.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "lorix/functions/dense_matrix_function.hpp"
#include "lorix/functions/lapack.hpp"
#include "lorix/functions/progress.hpp"

namespace lorix {

namespace {

constexpr int kMaxIterations = 100;
constexpr double kTolerance = 1e-8;
// The estimate alone passes below this.
constexpr double kEstimateTolerance = 1e-3 * kTolerance;
// Checks (each an eigendecomposition of Tm) after each of the first
// kEarlyChecks blocks (small, so cheap: the rate between the first two
// already tells a run that would span the neighbourhood, the next one
// measures it better), then where the estimate, falling at its rate between
// the last two checks, is expected to be well below its tolerance (kAim): at
// most kLongestGap iterations later, and every kCheckEvery iterations while
// it does not fall.
constexpr int kEarlyChecks = 3;
constexpr int kCheckEvery = 5;
constexpr int kLongestGap = 10;
constexpr double kAim = 0.1 * kEstimateTolerance;
// A run expected to need this share of the neighbourhood's dimension costs
// more than the dense method: the recurrence and the eigendecomposition of
// so large a Tm come to about one dense eigendecomposition. Below
// kSmallNeighbourhood scalars both are cheap, and the run goes on.
constexpr double kDenseFraction = 0.9;
constexpr int kSmallNeighbourhood = 64;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Frobenius norm; infinity or NaN when M holds one. The plain sum of
// squares first, then, when that overflowed or underflowed, a scaled one.
template <typename T>
double frobenius(const std::vector<T>& M) {
  double sum = 0.0;
  for (const T& v : M) sum += std::norm(v);
  if (std::isfinite(sum) && sum > 1e-280) return std::sqrt(sum);
  double scale = 0.0;
  for (const T& v : M) {
    const double a = std::abs(v);
    if (!(a <= scale)) scale = a;  // NaN propagates
  }
  if (!std::isfinite(scale) || scale == 0.0) return scale;
  sum = 0.0;
  for (const T& v : M) sum += std::norm(v / scale);
  return scale * std::sqrt(sum);
}

// W (n x w) minus its projection on the basis Q (n x dim), the coefficients
// Qᴴ W added into coef (dim x w, leading dimension ld).
template <typename T>
void project_out(const T* Q, int n, int dim, T* W, int w, T* coef, int ld, std::vector<T>& h) {
  if (dim == 0 || w == 0) return;
  const char H = lapack::adjoint_op<T>();
  h.assign(static_cast<std::size_t>(dim) * w, T(0));
  lapack::gemm(H, 'N', dim, w, n, T(1), Q, n, W, n, T(0), h.data(), dim);
  lapack::gemm('N', 'N', n, w, dim, T(-1), Q, n, h.data(), dim, T(1), W, n);
  if (coef)
    for (int c = 0; c < w; ++c)
      for (int r = 0; r < dim; ++r) coef[r + static_cast<std::size_t>(c) * ld] += h[r + static_cast<std::size_t>(c) * dim];
}

// Orthonormalises the n x w columns of W in place by Cholesky QR; false when
// their Gram matrix is not numerically positive definite.
template <typename T>
bool orthonormalise(std::vector<T>& W, int n, int w) {
  std::vector<T> G(static_cast<std::size_t>(w) * w, T(0));
  lapack::gemm(lapack::adjoint_op<T>(), 'N', w, w, n, T(1), W.data(), n, W.data(), n, T(0), G.data(), w);
  if (lapack::potrf('U', w, G.data(), w) != 0) return false;
  lapack::trsm('R', 'U', 'N', 'N', n, w, T(1), G.data(), w, W.data(), n);
  return true;
}

// The singular values of W (n x w), descending, from the eigenvalues of its
// Gram matrix, when they lie within a factor kWellConditioned of each other
// (then they are accurate to far better than that factor); else empty.
constexpr double kWellConditioned = 1e4;

template <typename T>
std::vector<double> gram_singular_values(const std::vector<T>& W, int n, int w) {
  std::vector<T> G(static_cast<std::size_t>(w) * (w + lapack::kSpareColumns), T(0));
  lapack::gemm(lapack::adjoint_op<T>(), 'N', w, w, n, T(1), W.data(), n, W.data(), n, T(0), G.data(), w);
  std::vector<double> ev(static_cast<std::size_t>(w), 0.0);
  T work_query = T(0);
  double rwork_query = 0.0;
  int iwork_query = 0;
  lapack::heevd(w, G.data(), w, ev.data(), &work_query, -1, &rwork_query, -1, &iwork_query, -1);
  std::vector<T> work(static_cast<std::size_t>(std::max(lapack::work_size(work_query), 1)), T(0));
  std::vector<double> rwork(static_cast<std::size_t>(std::max(lapack::work_size(rwork_query), 1)), 0.0);
  std::vector<int> iwork(static_cast<std::size_t>(std::max(iwork_query, 1)), 0);
  if (lapack::heevd(w, G.data(), w, ev.data(), work.data(), static_cast<int>(work.size()), rwork.data(),
                    static_cast<int>(rwork.size()), iwork.data(), static_cast<int>(iwork.size())) != 0)
    return {};
  if (!(ev[0] > 0.0) || !(ev[0] * kWellConditioned * kWellConditioned >= ev[w - 1])) return {};
  std::vector<double> s(static_cast<std::size_t>(w));
  for (int i = 0; i < w; ++i) s[i] = std::sqrt(ev[w - 1 - i]);
  return s;
}

// The directions of W (n x w) above the rounding level tol, at most room of
// them: W becomes an orthonormal basis of them (n x kept); their singular
// values go to s. Returns the number kept. A block whose directions are all
// kept, none close to keep_small, goes by Cholesky QR twice; any other by
// the SVD, its left singular vectors kept.
template <typename T>
int deflate(std::vector<T>& W, int n, int w, double tol, double keep_small, int room, std::vector<double>& s) {
  if (w <= room) {
    s = gram_singular_values(W, n, w);
    if (!s.empty() && s[w - 1] >= keep_small && orthonormalise(W, n, w) && orthonormalise(W, n, w)) return w;
  }
  std::vector<T> a(W);
  a.resize(W.size() + static_cast<std::size_t>(n) * lapack::kSpareColumns, T(0));
  s.assign(static_cast<std::size_t>(w), 0.0);
  std::vector<T> u(static_cast<std::size_t>(n) * (w + lapack::kSpareColumns), T(0));
  std::vector<T> vt(static_cast<std::size_t>(w) * (w + lapack::kSpareColumns), T(0));
  std::vector<double> rwork(static_cast<std::size_t>(5) * w, 0.0);
  T query = T(0);
  lapack::gesvd('S', 'S', n, w, a.data(), n, s.data(), u.data(), n, vt.data(), w, &query, -1, rwork.data());
  const int lwork = lapack::work_size(query);
  std::vector<T> work(static_cast<std::size_t>(std::max(lwork, 1)), T(0));
  const int info = lapack::gesvd('S', 'S', n, w, a.data(), n, s.data(), u.data(), n, vt.data(), w, work.data(),
                                 lwork, rwork.data());
  if (info != 0) return -1;
  // Singular values come in descending order.
  int kept = 0;
  while (kept < w && kept < room && s[kept] > tol) ++kept;
  s.resize(static_cast<std::size_t>(kept));
  W.assign(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n) * kept);
  return kept;
}

}  // namespace

template <typename T>
LanczosOutcome block_lanczos(const std::vector<T>& M, int N, std::vector<T>& X, std::function<T(double)> f, int b0,
                             bool print, int off) {
  using clock = std::chrono::steady_clock;
  if (N < 0 || M.size() != static_cast<std::size_t>(N) * static_cast<std::size_t>(N) || b0 < 0 || off < 0 ||
      off > N - b0)
    throw std::invalid_argument("block_lanczos: " + std::to_string(M.size()) + " matrix values for " +
                                std::to_string(N) + " rows, block " + std::to_string(off) + " + " +
                                std::to_string(b0));
  const char H = lapack::adjoint_op<T>();
  LanczosOutcome outcome;
  const std::size_t n = static_cast<std::size_t>(N);

  // Directions of a new block below this are rounding noise of the product
  // with M; the basis never exceeds N columns.
  const double norm = frobenius(M);
  const double tol = std::numeric_limits<double>::epsilon() * std::sqrt(static_cast<double>(N)) * norm;
  if (!std::isfinite(norm)) return outcome;  // not converged: the caller recomputes the atom

  // Q and Tm grow by block columns (the whole neighbourhood is rarely
  // reached, and zeroing N² values per atom is not free).
  std::vector<T> Q(n * b0, T(0));
  Q.reserve(n * n);
  for (int c = 0; c < b0; ++c) Q[static_cast<std::size_t>(off + c) + static_cast<std::size_t>(c) * n] = T(1);
  // The projected matrix Qᴴ M Q, its upper triangle filled block column by
  // block column from the projection coefficients.
  std::vector<T> Tm;
  Tm.reserve(n * n);
  std::vector<int> start{0}, width{b0};

  // First b0 columns of f on the leading dim x dim part of Tm.
  auto f_of_tm = [&](int dim) {
    std::vector<T> t;
    const int info = dim == 0 ? 0 : columns_of_f(dim, Tm.data(), n, f, b0, 0, t);
    if (info != 0 && outcome.lapack_info == 0) outcome.lapack_info = info;
    return t;
  };

  double t_mvp = 0.0, t_reorth = 0.0, t_other = 0.0, t_norm = 0.0;
  std::vector<T> W, h, F, previous;
  std::vector<double> s;
  int dim = 0;           // basis columns whose column of Tm is complete
  int blocks = 0;        // and the blocks they make
  int dim_F = -1;        // the order of Tm that F belongs to
  int dim_previous = 0;
  double estimate_previous = 0.0;
  int check_previous = -1;  // the iteration of the last check
  int next_check = 0;
  int checks = 0;
  bool done = false;
  for (int k = 0; k < kMaxIterations && !done; ++k) {
    const int bk = width[k];
    if (print) print_line("Lanczos Iter ", k, " Block Size: ", bk);
    if (bk == 0) {
      outcome.converged = true;
      break;
    }
    const int ck = start[k];
    const T* Qk = Q.data() + n * ck;
    auto t0 = clock::now();
    W.assign(n * bk, T(0));
    lapack::gemm(H, 'N', N, bk, N, T(1), M.data(), N, Qk, N, T(0), W.data(), N);
    t_mvp += seconds_since(t0);

    // Twice against the whole basis: the coefficients are Tm's column block
    // k (its blocks far from the diagonal are rounding noise, kept).
    t0 = clock::now();
    dim = ck + bk;
    blocks = k + 1;
    Tm.resize(n * dim, T(0));
    T* column = Tm.data() + n * ck;
    project_out(Q.data(), N, dim, W.data(), bk, column, N, h);
    project_out(Q.data(), N, dim, W.data(), bk, column, N, h);
    t_reorth += seconds_since(t0);

    // What is left above rounding level starts the next block.
    t0 = clock::now();
    // Normalised, the kept directions lose orthogonality in proportion to
    // how small they were (eps ‖M‖ / s): below 1e-10, once more against the
    // basis, then orthonormal.
    const double small_level = 1e10 * std::numeric_limits<double>::epsilon() * norm;
    int kept = deflate(W, N, bk, tol, small_level, N - dim, s);
    if (kept > 0) {
      const bool small = s[kept - 1] < small_level;
      if (small) project_out(Q.data(), N, dim, W.data(), kept, static_cast<T*>(nullptr), 0, h);
      if (!small || orthonormalise(W, N, kept)) {
        Q.insert(Q.end(), W.begin(), W.end());
        start.push_back(dim);
        width.push_back(kept);
      } else {
        kept = -1;
      }
    }
    t_norm += seconds_since(t0);
    if (kept < 0) return outcome;  // not converged: the caller recomputes the atom
    if (kept == 0) {
      outcome.converged = true;  // the Krylov space is exhausted: Tm is exact
      break;
    }

    if (k < next_check) continue;
    t0 = clock::now();
    F = f_of_tm(dim);
    dim_F = dim;
    t_other += seconds_since(t0);
    // Change since the last check, and the part of the columns that the
    // next block would still move (the last block's rows of F times the
    // coupling to it): both must be small, so that a run that stagnates
    // away from the result cannot pass; or the second far below the
    // tolerance, when the columns still moved since the last check only
    // because that one was far from the result.
    double num = 0.0, den = 0.0, tail = 0.0, coupling = 0.0;
    const int common = std::min(dim, dim_previous);  // 0 at the first check
    for (int j = 0; j < b0; ++j)
      for (int i = 0; i < dim; ++i) {
        const T v = F[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * dim];
        const double whole = std::norm(v);
        num += i < common ? std::norm(v - previous[static_cast<std::size_t>(i) +
                                                   static_cast<std::size_t>(j) * dim_previous])
                          : whole;
        den += whole;
        if (i >= ck) tail += whole;
      }
    for (double v : s) coupling += v * v;
    const double err = std::sqrt(num) / std::sqrt(den);
    const double estimate = std::sqrt(coupling) * std::sqrt(tail) / (norm * std::sqrt(den));
    const bool first = check_previous < 0;  // it only has no change to show
    if (!first && print) print_line("  Iter ", k, " Rel Err: ", err);
    if ((!first && err < kTolerance && estimate < kTolerance) || estimate < kEstimateTolerance) {
      if (print) print_line("  Converged at iter ", k);
      outcome.converged = true;
      break;
    }
    // Where the estimate falls at its rate since the last check: when would
    // it pass? There is the next check; and if the basis would by then hold
    // most of N, the dense method is the cheaper way to the same result. An
    // estimate that has not fallen since the last check would never pass at
    // that rate.
    ++checks;
    int gap = checks < kEarlyChecks ? 1 : kCheckEvery;
    if (!first && estimate > 0.0) {
      const bool falls = estimate < estimate_previous;
      const double rate = falls ? std::log(estimate / estimate_previous) / (k - check_previous) : 0.0;
      const double ahead = falls ? std::log(kEstimateTolerance / estimate) / rate : HUGE_VAL;
      if (N >= kSmallNeighbourhood && dim + ahead * width.back() >= kDenseFraction * N) {
        outcome.spans_neighbourhood = true;
        outcome.iterations = blocks;
        return outcome;
      }
      if (falls && checks >= kEarlyChecks)
        gap = static_cast<int>(std::min<double>(std::ceil(std::log(kAim / estimate) / rate), kLongestGap));
    }
    next_check = k + std::max(gap, 1);
    check_previous = k;
    estimate_previous = estimate;
    previous = F;
    dim_previous = dim;
  }

  outcome.iterations = blocks;
  auto t0 = clock::now();
  if (dim_F != dim) F = f_of_tm(dim);
  const double t_f = seconds_since(t0);

  X.assign(n * static_cast<std::size_t>(b0), T(0));
  t0 = clock::now();
  if (dim > 0 && b0 > 0) lapack::gemm('N', 'N', N, b0, dim, T(1), Q.data(), N, F.data(), dim, T(0), X.data(), N);
  const double t_final = seconds_since(t0);
  outcome.dimension = dim;

  if (print) {
    print_line("  Timing Breakdown (Dense MVP):");
    print_line("    GEMM (MVP):  ", t_mvp, " s");
    print_line("    Reorth:      ", t_reorth, " s");
    print_line("    Norm:        ", t_norm, " s");
    print_line("    Tm ISQRT:    ", t_f, " s");
    print_line("    Final GEMM:  ", t_final, " s");
    print_line("    Other:       ", t_other, " s");
  }
  return outcome;
}

template <typename T>
LanczosOutcome block_lanczos(const std::vector<T>& M, DistMultiVector<T>& X, std::function<T(double)> f, int b0,
                             const std::shared_ptr<DistGraph>& graph, bool verbose, int off) {
  const int N = static_cast<int>(X.leading_dim());
  if (!graph) throw std::invalid_argument("block_lanczos: no graph");
  std::vector<T> out;
  const LanczosOutcome outcome = block_lanczos(M, N, out, std::move(f), b0, graph->rank == 0 && verbose, off);
  X.bind_to_graph(graph);
  if (X.leading_dim() != N || X.num_vectors != b0)
    throw std::runtime_error("block_lanczos: X has " + std::to_string(X.leading_dim()) + " rows and " +
                             std::to_string(X.num_vectors) + " columns on the graph, not " + std::to_string(N) +
                             " and " + std::to_string(b0));
  std::fill(X.data.begin(), X.data.end(), T(0));
  std::copy_n(out.begin(), std::min(out.size(), X.data.size()), X.data.begin());
  return outcome;
}

#define LORIX_BLOCK_LANCZOS(T)                                                                                  \
  template LanczosOutcome block_lanczos<T>(const std::vector<T>&, DistMultiVector<T>&, std::function<T(double)>, \
                                           int, const std::shared_ptr<DistGraph>&, bool, int);                   \
  template LanczosOutcome block_lanczos<T>(const std::vector<T>&, int, std::vector<T>&, std::function<T(double)>, \
                                           int, bool, int);

LORIX_BLOCK_LANCZOS(double)
LORIX_BLOCK_LANCZOS(std::complex<double>)

}  // namespace lorix
