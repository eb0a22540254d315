#include "lorix/functions/graph_matrix_function.hpp"

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorix/functions/block_lanczos.hpp"
#include "lorix/functions/dense_matrix_function.hpp"
#include "lorix/functions/progress.hpp"
#include "lorix/graph/mpi_env.hpp"
#include "lorix/parallel/serial_blas_scope.hpp"
#include "lorix/vector/dist_multivector.hpp"

namespace lorix {

namespace {

using cplx = std::complex<double>;

constexpr double kOffset = 1e-10;

// A name for a message, as Python's ascii() shows the str it came from:
// quoted, every character but printable ASCII escaped. A NUL then cannot
// cut the message short, and a control character or a look-alike letter
// that keeps the name from matching is seen. Bytes that start no
// well-formed UTF-8 sequence show as surrogateescape decodes them (\udcXX).
std::string shown_name(const std::string& name) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned lead = byte(i);
    std::size_t length = 1;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong form
      if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else if (lead >= 0x80) {
      length = 0;
    }
    bool whole = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; whole && k < length; ++k)
      whole = byte(i + k) >= (k == 1 ? low : 0x80) && byte(i + k) <= (k == 1 ? high : 0xBF);
    if (!whole) {
      points.push_back(0xDC00 + lead);
      ++i;
      continue;
    }
    char32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (byte(i + k) & 0x3Fu);
    points.push_back(point);
    i += length;
  }
  const auto has = [&](char32_t c) { return std::find(points.begin(), points.end(), c) != points.end(); };
  const char quote = has('\'') && !has('"') ? '"' : '\'';
  std::string out(1, quote);
  char escape[11];
  for (const char32_t c : points) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      const unsigned v = static_cast<unsigned>(c);
      if (v < 0x100)
        std::snprintf(escape, sizeof escape, "\\x%02x", v);
      else if (v < 0x10000)
        std::snprintf(escape, sizeof escape, "\\u%04x", v);
      else
        std::snprintf(escape, sizeof escape, "\\U%08x", v);
      out += escape;
    }
  }
  out += quote;
  return out;
}

// The failure of the lowest atom among those noted; several threads may
// note at once, and nothing is thrown (it runs inside the parallel region).
struct AtomFailure {
  long long atom = LLONG_MAX;
  ErrorKind kind = ErrorKind::None;
  std::string message;

  void note(long long at, ErrorKind k, std::string m) noexcept {
#pragma omp critical(lorix_matrix_function_failure)
    if (at < atom) {
      atom = at;
      kind = k;
      message = std::move(m);
    }
  }
  bool failed() const { return kind != ErrorKind::None; }
  void into(DeferredError& out) const {
    if (failed()) out.note(kind, message);
  }
};

// The fetched blocks (all of rows this process does not own), in order of
// their row: an atom's ghost rows are found by a binary search instead of a
// walk over every block of the batch.
template <typename T>
std::vector<const FetchedBlock<T>*> ghost_blocks_by_row(const FetchedSubmatrix<T>& fetched) {
  std::vector<const FetchedBlock<T>*> out;
  out.reserve(fetched.blocks.size());
  for (const FetchedBlock<T>& b : fetched.blocks) out.push_back(&b);
  std::stable_sort(out.begin(), out.end(), [](const auto* x, const auto* y) { return x->row < y->row; });
  return out;
}

// What the region of one batch reads; only result's values are written.
template <typename T>
struct BatchContext {
  const BlockSpMat<T>& A;
  BlockSpMat<T>& result;
  const std::function<T(double)>& f;
  const std::string& method;
  const DistGraph& graph;
  int n_owned;
  int max_owned;
  const std::vector<std::vector<int>>& lists;  // of the batch's atoms
  const FetchedSubmatrix<T>& fetched;
  const std::vector<const FetchedBlock<T>*>& ghost_blocks;  // of fetched, by row
  int rank;
  int first;  // the batch's first local atom
  bool verbose;
};

template <typename T>
bool all_finite(const std::vector<T>& values) {
  for (const T& v : values)
    if (!std::isfinite(std::real(v)) || !std::isfinite(std::imag(v))) return false;
  return true;
}

// The neighbourhood L (ascending global indices) of an atom as a dense
// N x N array: entry (row, col) of its submatrix at index row * N + col, so
// that the array read column-major is its transpose (for a Hermitian
// submatrix its conjugate, Hermitian too). Owned rows are read from A, the
// others from the batch's fetch; only the blocks of L's own rows are
// visited. offsets receives the first scalar of every member and N.
template <typename T>
std::vector<T> neighbourhood_array(const BatchContext<T>& ctx, const std::vector<int>& L, int g,
                                   std::vector<int>& offsets) {
  const DistGraph& dg = ctx.graph;
  const BlockSpMat<T>& A = ctx.A;
  const std::size_t n_members = L.size();
  std::vector<int> local(n_members);
  offsets.assign(n_members + 1, 0);
  long long total = 0;
  for (std::size_t i = 0; i < n_members; ++i) {
    local[i] = dg.get_local_index(L[i]);
    offsets[i] = static_cast<int>(std::min<long long>(total, INT_MAX));
    total += local[i] < 0 ? 0 : dg.block_sizes[static_cast<std::size_t>(local[i])];
  }
  if (total * total > INT_MAX)
    throw std::length_error("graph_matrix_function: the neighbourhood of atom " + std::to_string(g) + " has " +
                            std::to_string(total) + " scalars; its dense array would exceed 2147483647 values");
  const int N = static_cast<int>(total);
  offsets[n_members] = N;
  std::vector<T> dense(static_cast<std::size_t>(N) * static_cast<std::size_t>(N), T(0));
  const auto member = [&](int gid) {
    const auto it = std::lower_bound(L.begin(), L.end(), gid);
    return it != L.end() && *it == gid ? static_cast<int>(it - L.begin()) : -1;
  };
  const auto place = [&](std::size_t i, int j, const T* b, int ri, int cj) {
    const std::size_t row0 = static_cast<std::size_t>(offsets[i]);
    const std::size_t col0 = static_cast<std::size_t>(offsets[static_cast<std::size_t>(j)]);
    // A fetched block's shape comes from its owner: it must be the graph's.
    if (ri != offsets[i + 1] - offsets[i] || cj != offsets[static_cast<std::size_t>(j) + 1] - offsets[j])
      throw std::runtime_error("graph_matrix_function: block (" + std::to_string(L[i]) + ", " +
                               std::to_string(L[static_cast<std::size_t>(j)]) + ") of atom " + std::to_string(g) +
                               "'s neighbourhood is " + std::to_string(ri) + " x " + std::to_string(cj) +
                               ", not as its graph gives");
    for (int c = 0; c < cj; ++c)
      for (int r = 0; r < ri; ++r) dense[(row0 + r) * N + col0 + c] = b[r + static_cast<std::size_t>(c) * ri];
  };
  for (std::size_t i = 0; i < n_members; ++i) {
    const int l = local[i];
    if (l >= 0 && l < ctx.n_owned) {
      for (int k = A.row_ptr[l]; k < A.row_ptr[l + 1]; ++k) {
        const int j = member(dg.global_index(A.col_ind[k]));
        if (j >= 0) place(i, j, A.block_data(k), A.block_rows(l), A.block_cols(k));
      }
      continue;
    }
    const auto& ghosts = ctx.ghost_blocks;
    auto it = std::lower_bound(ghosts.begin(), ghosts.end(), L[i],
                               [](const auto* b, int row) { return b->row < row; });
    for (; it != ghosts.end() && (*it)->row == L[i]; ++it) {
      const int j = member((*it)->col);
      if (j >= 0) place(i, j, ctx.fetched.values_of(**it), (*it)->rows, (*it)->cols);
    }
  }
  return dense;
}

void note_lapack_failure(AtomFailure& lapack_failure, int atom, int info) {
  lapack_failure.note(atom, ErrorKind::Runtime,
                      "graph_matrix_function: LAPACK eigendecomposition failed (info=" + std::to_string(info) +
                          ") for atom " + std::to_string(atom));
}

// Columns off .. off + rb - 1 of f(M) into X by the full eigendecomposition
// of M (which it overwrites); X stays zero when LAPACK fails.
template <typename T>
void dense_columns(std::vector<T>& M, int N, std::vector<T>& X, const std::function<T(double)>& f, int rb,
                   int off, int atom, AtomFailure& lapack_failure) {
  if (rb == 0) return;  // no columns to compute
  const int info = dense_matrix_function(N, M, f, rb, off);
  if (info != 0) {
    note_lapack_failure(lapack_failure, atom, info);
    return;
  }
  std::copy_n(M.begin(), std::min(M.size(), X.size()), X.begin());
}

// The same columns for an atom that Lanczos gave up on, through M's
// tridiagonal form with only those columns transformed: as exact as the
// full decomposition, at about three quarters of its cost for an atom's few
// columns of a neighbourhood of 130, so that giving up costs less than the
// dense method would have. A failure is reported as the full
// decomposition's is; X then stays zero.
template <typename T>
void tridiagonal_columns(const std::vector<T>& M, int N, std::vector<T>& X, const std::function<T(double)>& f,
                         int rb, int off, int atom, AtomFailure& lapack_failure) {
  std::fill(X.begin(), X.end(), T(0));
  if (rb == 0) return;
  std::vector<T> out;
  const int info = columns_of_f(N, M.data(), static_cast<std::size_t>(N), f, rb, off, out);
  if (info != 0) {
    report_lapack_failure(info);
    note_lapack_failure(lapack_failure, atom, info);
    return;
  }
  std::copy_n(out.begin(), std::min(out.size(), X.size()), X.begin());
}

// One atom of the batch: its block row of f(S) added into the result.
template <typename T>
void evaluate_atom(const BatchContext<T>& ctx, int i, AtomFailure& lapack_failure) {
  const int a = ctx.first + i;
  const int g = ctx.graph.owned_global_indices[a];
  const std::vector<int>& L = ctx.lists[i];
  const int p = static_cast<int>(std::find(L.begin(), L.end(), g) - L.begin());

  std::vector<int> offsets;
  std::vector<T> M = neighbourhood_array(ctx, L, g, offsets);
  const int N = offsets.back();
  if (ctx.rank == 0 && ctx.verbose) print_line("working on atom: ", a, "/", ctx.max_owned, " total dim: ", N);

  const int off = offsets[p];
  const int rb = offsets[p + 1] - off;
  std::vector<T> X(static_cast<std::size_t>(N) * rb, T(0));
  if (ctx.method == "lanczos") {
    // The Lanczos lines are each process's own (the guide says so).
    const LanczosOutcome run = block_lanczos(M, N, X, ctx.f, rb, ctx.verbose, off);
    const char* why = run.lapack_info != 0     ? " failed in LAPACK"
                      : run.spans_neighbourhood ? " would span the whole neighbourhood"
                      : !run.converged         ? " did not converge"
                      : !all_finite(X) ? " gave non-finite values"
                                       : nullptr;
    if (why) {
      // A result that cannot be trusted is replaced by the exact one.
      if (ctx.verbose) print_line("  Lanczos for atom ", g, why, "; recomputed by dense eigendecomposition");
      tridiagonal_columns(M, N, X, ctx.f, rb, off, g, lapack_failure);
    }
  } else {
    dense_columns(M, N, X, ctx.f, rb, off, g, lapack_failure);
  }

  // Block column j of the atom's row: element (k, e) = X(off_j + e, k),
  // which is f(S) at row off + k, column off_j + e.
  std::vector<T> buffer;
  for (std::size_t j = 0; j < L.size(); ++j) {
    const int size_j = offsets[j + 1] - offsets[j];
    const std::size_t off_j = static_cast<std::size_t>(offsets[j]);
    buffer.assign(static_cast<std::size_t>(rb) * size_j, T(0));
    for (int e = 0; e < size_j; ++e)
      for (int k = 0; k < rb; ++k)
        buffer[k + static_cast<std::size_t>(e) * rb] = X[off_j + e + static_cast<std::size_t>(k) * N];
    ctx.result.add_block(g, L[j], buffer.data(), rb, size_j, AssemblyMode::ADD, 1);
  }
}

// The region of one batch. No exception leaves it: each atom's is noted
// (the lowest atom's kept) and raised after agreement.
template <typename T>
void run_batch(const BatchContext<T>& ctx, AtomFailure& error, AtomFailure& lapack_failure) {
  const SerialBlasScope serial_blas;  // the parallelism is across atoms
  const int count = static_cast<int>(ctx.lists.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < count; ++i) {
    const long long atom = ctx.graph.owned_global_indices[ctx.first + i];
    DeferredError caught;
    caught.capture_all([&] { evaluate_atom(ctx, i, lapack_failure); });
    if (!caught.failed()) continue;
    std::string text;  // empty when memory is short even for the message
    try {
      const bool bare = caught.kind == ErrorKind::Memory && bare_memory_message(caught.message);
      text = "graph_matrix_function: atom " + std::to_string(atom) + ": " + (bare ? "out of memory" : caught.message);
    } catch (...) {
    }
    error.note(atom, caught.kind, std::move(text));
  }
}

// The neighbourhood of owned atom a: the global columns of its stored
// blocks (each once: the graph keeps one block per neighbour) and the atom
// itself, ascending.
template <typename T>
std::vector<int> neighbourhood(const BlockSpMat<T>& A, int a) {
  const DistGraph& g = *A.graph;
  const int gid = g.owned_global_indices[a];
  std::vector<int> list;
  for (int k = A.row_ptr[a]; k < A.row_ptr[a + 1]; ++k) list.push_back(g.global_index(A.col_ind[k]));
  if (std::find(list.begin(), list.end(), gid) == list.end()) list.push_back(gid);
  std::sort(list.begin(), list.end());
  return list;
}

// Refuses an infinity or NaN among A's stored values (the first in row
// order is named): the eigensolvers can give neither a result nor a
// meaningful failure for them.
template <typename T>
void check_finite(const BlockSpMat<T>& A) {
  const DistGraph& g = *A.graph;
  const int rows = static_cast<int>(A.row_ptr.size()) - 1;
  int bad = rows;
#pragma omp parallel for schedule(dynamic, 64) reduction(min : bad)
  for (int i = 0; i < rows; ++i) {
    for (int k = A.row_ptr[i]; k < A.row_ptr[i + 1] && i < bad; ++k) {
      const std::size_t count = static_cast<std::size_t>(g.block_sizes[i]) * g.block_sizes[A.col_ind[k]];
      const T* b = A.block_data(k);
      for (std::size_t e = 0; e < count; ++e)
        if (!std::isfinite(std::real(b[e])) || !std::isfinite(std::imag(b[e]))) {
          bad = i;
          break;
        }
    }
  }
  if (bad == rows) return;
  for (int k = A.row_ptr[bad]; k < A.row_ptr[bad + 1]; ++k) {
    const std::size_t count = static_cast<std::size_t>(g.block_sizes[bad]) * g.block_sizes[A.col_ind[k]];
    const T* b = A.block_data(k);
    for (std::size_t e = 0; e < count; ++e)
      if (!std::isfinite(std::real(b[e])) || !std::isfinite(std::imag(b[e])))
        throw std::invalid_argument("graph_matrix_function: block (" + std::to_string(g.global_index(bad)) + ", " +
                                    std::to_string(g.global_index(A.col_ind[k])) +
                                    ") holds a value that is not finite; f of such a matrix is not defined");
  }
}

void check_method(const std::string& method) {
  if (method != "lanczos" && method != "dense")
    throw std::runtime_error("Unknown method: " + shown_name(method) + " (methods: 'lanczos', 'dense')");
}

[[noreturn]] void unsupported_function(const std::string& name) {
  throw std::runtime_error("Unsupported function: " + shown_name(name) +
                           " (functions: 'inv', 'exp', 'sqrt', 'isqrt')");
}

// The first local atom of every batch and one past the last: at most
// atoms_per_thread atoms per thread (fewest_atoms if that is more), and no
// more neighbourhoods than fit in the byte budget (N² values each, N its
// scalars, bounds what their fetch holds); an atom over the budget goes
// alone.
std::vector<int> batch_bounds(const std::vector<long long>& scalars, int threads, const BatchLimits& limits,
                              std::size_t value_bytes) {
  const long long most = std::max<long long>(
      static_cast<long long>(std::max(threads, 1)) * std::max(limits.atoms_per_thread, 1), limits.fewest_atoms);
  std::vector<int> bounds{0};
  long long count = 0;
  double bytes = 0.0;
  for (std::size_t a = 0; a < scalars.size(); ++a) {
    const double need = static_cast<double>(scalars[a]) * static_cast<double>(scalars[a]) * value_bytes;
    if (count > 0 && (count == most || bytes + need > static_cast<double>(limits.bytes))) {
      bounds.push_back(static_cast<int>(a));
      count = 0;
      bytes = 0.0;
    }
    ++count;
    bytes += need;
  }
  if (count > 0) bounds.push_back(static_cast<int>(scalars.size()));
  return bounds;
}

}  // namespace

template <>
std::function<double(double)> matrix_function_by_name<double>(const std::string& name) {
  if (name == "inv") return [](double x) { return 1.0 / (x + kOffset); };
  if (name == "sqrt") return [](double x) { return std::sqrt(x); };
  if (name == "isqrt") return [](double x) { return 1.0 / (std::sqrt(x) + kOffset); };
  if (name == "exp") return [](double x) { return std::exp(x); };
  unsupported_function(name);
}

template <>
std::function<cplx(double)> matrix_function_by_name<cplx>(const std::string& name) {
  // Complex division and products by the full-range rules of the build
  // (no limited-range arithmetic): infinities and NaN as IEC 60559 says.
  std::function<cplx(cplx)> fz;
  if (name == "inv")
    fz = [](cplx z) { return cplx(1.0, 0.0) / (z + kOffset); };
  else if (name == "sqrt")
    fz = [](cplx z) { return std::sqrt(z); };
  else if (name == "isqrt")
    fz = [](cplx z) { return cplx(1.0, 0.0) / (std::sqrt(z) + kOffset); };
  else if (name == "exp")
    fz = [](cplx z) { return std::exp(z); };
  else
    unsupported_function(name);
  return [fz](double x) { return fz(cplx(x, 0.0)); };
}

template <typename T>
void graph_matrix_function(const BlockSpMat<T>& A, BlockSpMat<T>& result, std::function<T(double)> f,
                           std::string method, bool verbose, const BatchLimits& limits) {
  const DistGraph& g = *A.graph;
  const int rank = g.rank, size = g.size;
  const MPI_Comm comm = g.comm;
  if (rank == 0 && verbose)
    print_line("graph_matrix_function: Initializing using subgraph method (", method, ")...");
  collective_check(comm, size, [&] {
    check_method(method);
    check_finite(A);
    if (result.graph.get() != A.graph.get() &&
        (result.graph->comm != comm || result.graph->n_owned() != g.n_owned()))
      throw std::runtime_error("graph_matrix_function: Result matrix has incompatible graph structure");
  });
  result.fill(T(0));
  result.norms_valid = false;

  const int n_owned = g.n_owned();
  int max_owned = n_owned;
  if (!g.is_serial()) MPI_Allreduce(&n_owned, &max_owned, 1, MPI_INT, MPI_MAX, comm);

  // Every owned atom's neighbourhood, built in parallel, then batches of
  // several atoms per thread of this process within the memory budget.
  // Every process runs the same number of batches (the most of any), since
  // each batch's fetch is collective; an atom's result does not depend on
  // the batch it falls in.
  DeferredError planning;
  std::vector<std::vector<int>> lists;
  std::vector<long long> scalars;
  std::vector<int> bounds{0};
  planning.capture([&] {
    lists.resize(static_cast<std::size_t>(n_owned));
    scalars.assign(static_cast<std::size_t>(n_owned), 0);
  });
  if (!planning.failed()) {
    AtomFailure listing;
#pragma omp parallel for schedule(dynamic, 64)
    for (int a = 0; a < n_owned; ++a) {
      DeferredError caught;
      caught.capture_all([&] {
        lists[a] = neighbourhood(A, a);
        long long n = 0;
        for (int j : lists[a]) n += g.block_sizes[g.global_to_local.at(j)];
        scalars[a] = n;
      });
      if (caught.failed()) listing.note(a, caught.kind, caught.message);
    }
    listing.into(planning);
  }
  if (!planning.failed())
    planning.capture([&] { bounds = batch_bounds(scalars, omp_get_max_threads(), limits, sizeof(T)); });
  if (planning.failed()) bounds.assign(1, 0);
  int batches = static_cast<int>(bounds.size()) - 1;
  planning.agree(comm, size);
  if (!g.is_serial()) {
    const int mine = batches;
    MPI_Allreduce(&mine, &batches, 1, MPI_INT, MPI_MAX, comm);
  }

  AtomFailure lapack_failure;
  for (int b = 0; b < batches; ++b) {
    DeferredError failure;
    const bool mine = b + 1 < static_cast<int>(bounds.size());
    const int first = mine ? bounds[b] : n_owned;
    const int last = mine ? bounds[b + 1] : n_owned;
    std::vector<std::vector<int>> batch;
    failure.capture([&] { batch.assign(lists.begin() + first, lists.begin() + last); });
    if (failure.failed()) batch.clear();
    // One process owns every row: nothing to fetch.
    FetchedSubmatrix<T> fetched;
    if (!g.is_serial()) fetched = A.fetch_submatrix_blocks(batch, failure, true);
    std::vector<const FetchedBlock<T>*> ghosts;
    if (!failure.failed()) failure.capture([&] { ghosts = ghost_blocks_by_row(fetched); });
    if (!failure.failed()) {
      const BatchContext<T> ctx{A,     result,  f,      method, g,     n_owned, max_owned,
                                batch, fetched, ghosts, rank,   first, verbose};
      AtomFailure error;
      run_batch(ctx, error, lapack_failure);
      error.into(failure);
    }
    failure.agree(comm, size);
  }
  result.assemble();
  DeferredError failed_atoms;
  lapack_failure.into(failed_atoms);
  failed_atoms.agree(comm, size);
}

template <typename T>
BlockSpMat<T> py_graph_matrix_function(const BlockSpMat<T>& A, const std::string& func_name,
                                       const std::string& method, bool verbose) {
  if (!A.graph) throw std::runtime_error("graph_matrix_function: the matrix has no graph");
  std::function<T(double)> f;
  std::optional<BlockSpMat<T>> result;
  // The result is made in the agreed step: it can run out of memory on one
  // rank only.
  collective_check(A.graph->comm, A.graph->size, [&] {
    f = matrix_function_by_name<T>(func_name);
    check_method(method);
    result.emplace(std::make_shared<DistGraph>(*A.graph));
    result->owns_graph = true;
    result->copy_from(A);
  });
  graph_matrix_function(A, *result, std::move(f), method, verbose);
  return std::move(*result);
}

#define LORIX_MATRIX_FUNCTIONS(T)                                                                                \
  template void graph_matrix_function<T>(const BlockSpMat<T>&, BlockSpMat<T>&, std::function<T(double)>,        \
                                         std::string, bool, const BatchLimits&);                                \
  template BlockSpMat<T> py_graph_matrix_function<T>(const BlockSpMat<T>&, const std::string&, const std::string&, \
                                                     bool);

LORIX_FOR_EACH_SCALAR(LORIX_MATRIX_FUNCTIONS)

}  // namespace lorix
