// Products of a BlockSpMat with vectors and multivectors: y = A x, y = A^H x,
// Y = A X and Y = A^H X. Every output block is written by one thread, in one
// fixed order, so the bits do not depend on the thread count or on which
// thread takes which piece of the work. The plain products cut the block
// rows into contiguous pieces. The adjoint ones cut the output block rows,
// which are the matrix's block columns (owned and ghost), into contiguous
// ranges balanced by the values stored in them (the matrix's column index);
// for each range a thread walks all block rows in ascending order and
// multiplies the run of each row's blocks that falls in it. Every output
// block thus adds A_ij^H x_i in ascending i, as a single thread walking the
// rows does, and one thread reads the value stream in storage order. The
// pieces go to the threads through StealingQueues: each thread first takes
// its own share, as a static split would, and the threads that finish early
// take the remaining pieces of the slower ones.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/parallel/serial_blas_scope.hpp"
#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/products/stream_prefetch.hpp"
#include "lorix/vector/dist_multivector.hpp"
#include "lorix/vector/dist_vector.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix {

namespace {

using cplx = std::complex<double>;
const cplx kOne(1.0, 0.0);

// The kernel calls of the products; every block is packed (lda = its rows).
template <typename K>
void block_gemv(int m, int n, const double* A, const double* x, double* y) {
  K::gemv(m, n, A, m, x, y);
}
template <typename K>
void block_gemv(int m, int n, const cplx* A, const cplx* x, cplx* y) {
  K::gemv(m, n, A, m, x, y, kOne, kOne);
}
template <typename K>
void block_gemv_adjoint(int m, int n, const double* A, const double* x, double* y) {
  K::gemv_adjoint(m, n, A, m, x, y);
}
template <typename K>
void block_gemv_adjoint(int m, int n, const cplx* A, const cplx* x, cplx* y) {
  K::gemv_adjoint(m, n, A, m, x, y, kOne, kOne);
}
// C += A B: the output rows are cleared beforehand, so beta is always 1.
template <typename K>
void block_gemm(int m, int n, int k, const double* A, const double* B, int ldb, double* C, int ldc) {
  K::gemm(m, n, k, A, m, B, ldb, C, ldc, 1.0);
}
template <typename K>
void block_gemm(int m, int n, int k, const cplx* A, const cplx* B, int ldb, cplx* C, int ldc) {
  K::gemm(m, n, k, A, m, B, ldb, C, ldc, kOne, kOne);
}
template <typename K>
void block_gemm_adjoint(int k, int n, int m, const double* A, const double* B, int ldb, double* C, int ldc) {
  K::gemm_adjoint(k, n, m, A, k, B, ldb, C, ldc);
}
template <typename K>
void block_gemm_adjoint(int k, int n, int m, const cplx* A, const cplx* B, int ldb, cplx* C, int ldc) {
  K::gemm_adjoint(k, n, m, A, k, B, ldb, C, ldc, kOne, kOne);
}

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// What the products need to know of either operand kind.
template <typename T>
int columns(const DistVector<T>&) { return 1; }
template <typename T>
int columns(const DistMultiVector<T>& v) { return v.num_vectors; }
template <typename T>
void check_storage(const DistGraph& g, const DistVector<T>& v, const char* who) {
  check_storage_matches_graph(g, v.local_size, static_cast<std::int64_t>(v.data.size()), who);
}
template <typename T>
void check_storage(const DistGraph& g, const DistMultiVector<T>& v, const char* who) {
  check_storage_matches_graph(g, v.local_rows, v.leading_dim(), who);
}

// Scratch tiles of the coming parallel region, one per thread, kept by the
// calling thread between calls (repeated products reuse them instead of
// allocating and faulting in new pages each time). They grow when a call
// needs more threads or longer tiles; growing happens in the agreed check
// (so that a failure is agreed on before any exchange) and leaves the old
// tiles in place when it fails. The threads that use the tiles fill them.
template <typename T>
struct FreeScalars {
  void operator()(T* p) const { std::free(p); }
};

template <typename T>
class ThreadTiles {
 public:
  // The tiles of this calling thread, at least `len` scalars for each of
  // omp_get_max_threads() threads.
  static ThreadTiles& reserve(std::size_t len, const char* who) {
    static thread_local ThreadTiles tiles;
    tiles.grow(len, who);
    return tiles;
  }
  T* of_thread(int t) const { return buffers_[static_cast<std::size_t>(t)].get(); }

 private:
  using Buffer = std::unique_ptr<T[], FreeScalars<T>>;

  void grow(std::size_t len, const char* who) {
    const auto count = static_cast<std::size_t>(omp_get_max_threads());
    len = std::max<std::size_t>(len, 1);
    if (buffers_.size() >= count && length_ >= len) return;
    const std::size_t new_len = std::max(len, length_);
    std::vector<Buffer> fresh(std::max(count, buffers_.size()));
    for (auto& b : fresh) {
      b.reset(static_cast<T*>(std::malloc(new_len * sizeof(T))));
      if (!b)
        throw memory_error(std::string(who) + ": out of memory for " + std::to_string(fresh.size()) +
                           " thread buffers of " + std::to_string(new_len) + " scalars");
    }
    buffers_ = std::move(fresh);
    length_ = new_len;
  }

  std::vector<Buffer> buffers_;
  std::size_t length_ = 0;
};

// The leading dimension mult_dense reads X with. Columns of X a whole number
// of 4 KiB apart (or nearly) fall into a few cache sets: the nvec columns of
// one block of X then evict each other on every kernel call. Such an X is
// read from a copy whose columns lie one cache line further apart; where the
// columns already spread over the sets, X is read in place.
template <typename T>
std::int64_t padded_leading_dim(std::int64_t ld, int nvec) {
  constexpr std::int64_t kPage = 4096, kLine = 64, kWaysSpared = 4;
  const std::int64_t rest = ld * static_cast<std::int64_t>(sizeof(T)) % kPage;
  const std::int64_t places = std::min(kPage / std::gcd(rest, kPage), kPage / kLine);
  if ((nvec + places - 1) / places <= kWaysSpared) return ld;
  const std::int64_t padded = ld + kLine / static_cast<std::int64_t>(sizeof(T));
  return padded <= INT_MAX ? padded : ld;
}

// Validates a product's operands on every rank, allocates the storage that
// moving them onto the matrix graph needs, agrees on the outcome (every rank
// fails with the first failing rank's message, nothing changed), then moves
// both. `extra` runs last in the local check.
template <typename V, typename F>
void bind_operands(const std::shared_ptr<DistGraph>& graph, V& x, V& y, const char* who, F&& extra) {
  const DistGraph& g = *graph;
  decltype(x.prepare_binding(graph)) storage[2];
  agree_on_layout(g, columns(x), [&] {
    if (&x == &y)
      throw std::runtime_error(std::string(who) +
                               ": the input and the output are the same object; pass a different one for the result");
    V* operands[2] = {&x, &y};
    for (int o = 0; o < 2; ++o) {
      if (operands[o]->graph == graph)
        check_storage(g, *operands[o], who);
      else
        storage[o] = operands[o]->prepare_binding(graph);
    }
    if (columns(x) != columns(y))
      throw std::runtime_error(std::string(who) + ": X has " + std::to_string(columns(x)) + " vectors but Y has " +
                               std::to_string(columns(y)) + "; both need the same number of vectors");
    extra();
  });
  x.bind_to_graph(graph, std::move(storage[0]));
  y.bind_to_graph(graph, std::move(storage[1]));
}

// The adjoint products' column index, built now when the structure changed
// since the last one (inside the agreed check: a failed allocation is agreed).
template <typename Mat>
void ensure_column_index(Mat& A) {
  if (!A.column_index.fits(A.graph->n_local(), A.num_blocks()))
    A.column_index.build(A.row_ptr, A.col_ind, A.graph->block_sizes);
}

template <typename V>
void bind_operands(const std::shared_ptr<DistGraph>& graph, V& x, V& y, const char* who) {
  bind_operands(graph, x, y, who, [] {});
}

// Calls apply(values, j) for every stored block of row i, values its
// storage and j its column, in stored order. Before each call the value
// stream is prefetched ahead of the block, and next(j) of the next block's
// column is prefetched.
template <typename Mat, typename Next, typename Apply>
void for_each_block(const Mat& A, int i, StreamPrefetcher& stream, Next&& next, Apply&& apply) {
  const int* ci = A.col_ind.data();
  const int end = A.row_ptr[static_cast<std::size_t>(i) + 1];
  for (int k = A.row_ptr[static_cast<std::size_t>(i)]; k < end; ++k) {
    const auto* values = A.block_data(k);
    stream.ahead_of(values, A.block_lengths[static_cast<std::size_t>(k)] * sizeof(*values));
    if (k + 1 < end) prefetch(next(ci[k + 1]));
    apply(values, ci[k]);
  }
}

// Pieces per thread of the products' regions: enough that threads slowed by
// other work on their cores hand the rest of their share to the others.
constexpr int kRowPieces = 8;

// Pieces per thread of the adjoint products, at most 4: every piece walks
// all rows (a visit costs about as much as kRowVisit value updates), and
// the walks of a thread's pieces stay within 1/kWalkShare of its work, the
// stored values times the columns they multiply. One thread takes one piece.
// (For one vector that is one piece per thread on atomistic patterns.)
int column_pieces(const BlockColumnIndex& index, int n_rows, int columns, int threads) {
  constexpr std::int64_t kMaxPieces = 4, kRowVisit = 10, kWalkShare = 32;
  if (threads <= 1 || n_rows <= 0) return 1;
  const std::int64_t work = index.work.back() * columns / threads;
  const std::int64_t walk = static_cast<std::int64_t>(n_rows) * kRowVisit * kWalkShare;
  return static_cast<int>(std::clamp<std::int64_t>(work / walk, 1, kMaxPieces));
}

// The plain products' region: row(i, stream) for every one of the n rows,
// cut into contiguous pieces taken from StealingQueues, with one value-stream
// prefetcher per piece.
template <typename RowFn>
void parallel_rows(int n, RowFn&& row) {
  const SerialBlasScope serial_blas;
  parallel_pieces(n, kRowPieces, [&](std::int64_t b, std::int64_t e) {
    StreamPrefetcher stream;
    for (std::int64_t i = b; i < e; ++i) row(static_cast<int>(i), stream);
  });
}

// The adjoint products' region: the block columns cut into contiguous
// pieces of about equal work (column_pieces of them per thread), taken from
// StealingQueues. For each piece [first, last) a thread calls clear(first,
// last) unless it is empty, then apply(values, i, j) for every stored block
// (i, j) with j in the piece: rows ascending, each row's blocks by ascending
// column. A thread finds the run of the next row while it works on this
// one, so that it prefetches only what it reads: the value stream ahead of
// each block up to the end of the run (further only where the next run
// follows in storage), the head of the next run when it lies elsewhere, and
// next(i + 1) when row i + 1 has a run.
template <typename Mat, typename Next, typename Clear, typename Apply>
void parallel_column_shares(const Mat& A, int columns, Next&& next, Clear&& clear, Apply&& apply) {
  using T = typename std::remove_cv_t<std::remove_pointer_t<decltype(A.block_data(0))>>;
  const BlockColumnIndex& index = A.column_index;
  const int n_rows = static_cast<int>(A.row_ptr.size()) - 1;
  const int* rp = A.row_ptr.data();
  const int* col = index.col.data();
  const int* block = index.block.data();
  const auto start_of = [&](int p) { return reinterpret_cast<std::uintptr_t>(A.block_data(block[p])); };
  const auto end_of = [&](int p) {
    const int k = block[p];
    return reinterpret_cast<std::uintptr_t>(A.block_data(k) + A.block_lengths[static_cast<std::size_t>(k)]);
  };
  const SerialBlasScope serial_blas;
  const int threads = omp_get_max_threads();
  StealingQueues pieces(threads, column_pieces(index, n_rows, columns, threads));
#pragma omp parallel
  pieces.drain([&](int piece) {
    const auto [first, last] = index.share(piece, pieces.count());
    if (first < last) clear(first, last);
    if (first < last && n_rows > 0) {
      StreamPrefetcher stream;
      // A row's run starts near where the previous row's did, relative to
      // the row start: the search steps from there.
      int offset = 0;
      const auto run_of = [&](int i) {
        const int begin = rp[i], end = rp[i + 1];
        int p = std::min(begin + offset, end);
        if (first == 0) {
          p = begin;
        } else if (p > begin && col[p - 1] >= first) {
          while (p > begin && col[p - 1] >= first) --p;
        } else {
          while (p < end && col[p] < first) ++p;
        }
        offset = p - begin;
        int e = p;
        while (e < end && col[e] < last) ++e;
        return std::pair<int, int>(p, e);
      };
      std::pair<int, int> run = run_of(0);
      for (int i = 0; i < n_rows; ++i) {
        const auto [p, e] = run;
        std::pair<int, int> coming(0, 0);
        if (i + 1 < n_rows) coming = run_of(i + 1);
        const bool has_coming = coming.first < coming.second;
        if (has_coming) prefetch(next(i + 1));
        if (p == e) {
          run = coming;
          continue;
        }
        std::uintptr_t limit = end_of(e - 1);
        if (has_coming) {
          const std::uintptr_t head = start_of(coming.first);
          // The next run's extent in storage, or its first block where its
          // blocks do not lie in ascending order.
          const std::uintptr_t tail = std::max(end_of(coming.second - 1), end_of(coming.first));
          if (head == limit)
            limit = UINTPTR_MAX;
          else
            StreamPrefetcher::head_of(reinterpret_cast<const void*>(head), tail - head);
        }
        for (int q = p; q < e; ++q) {
          const int k = block[q];
          const T* values = A.block_data(k);
          stream.ahead_of(values, A.block_lengths[static_cast<std::size_t>(k)] * sizeof(T), limit);
          apply(values, i, col[q]);
        }
        run = coming;
      }
    }
  });
}

}  // namespace

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::mult(DistVector<T>& x, DistVector<T>& y) {
  bind_operands(graph, x, y, "mult");
  x.sync_ghosts();
  const int* size = graph->block_sizes.data();
  const int* off = graph->block_offsets.data();
  const T* xd = x.data.data();
  T* yd = y.data.data();
  const int n = static_cast<int>(row_ptr.size()) - 1;
  parallel_rows(n, [&](int i, StreamPrefetcher& stream) {
    const int m = size[i];
    T* yi = yd + off[i];
    std::fill_n(yi, m, T(0));
    for_each_block(*this, i, stream, [&](int j) { return xd + off[j]; },
                   [&](const T* a, int j) { block_gemv<Kernel>(m, size[j], a, xd + off[j], yi); });
  });
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::mult_adjoint(DistVector<T>& x, DistVector<T>& y) {
  bind_operands(graph, x, y, "mult_adjoint", [&] { ensure_column_index(*this); });
  const int* size = graph->block_sizes.data();
  const int* off = graph->block_offsets.data();
  const T* xd = x.data.data();
  T* yd = y.data.data();
  // Every scalar of y, owned or ghost, lies in one block column: the thread
  // that takes the column's piece zeroes it.
  parallel_column_shares(
      *this, 1, [&](int i) { return xd + off[i]; },
      [&](int first, int last) { std::fill(yd + off[first], yd + off[last], T(0)); },
      [&](const T* a, int i, int j) { block_gemv_adjoint<Kernel>(size[i], size[j], a, xd + off[i], yd + off[j]); });
  y.reduce_ghosts();
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::mult_dense(DistMultiVector<T>& X, DistMultiVector<T>& Y) {
  const int n = static_cast<int>(row_ptr.size()) - 1;
  const int* size = graph->block_sizes.data();
  const int max_rows = n > 0 ? *std::max_element(size, size + n) : 0;
  ThreadTiles<T>* tiles = nullptr;
  // X's leading dimension once bound to the graph: every local scalar.
  const std::int64_t ld_bound = graph->block_offsets.back();
  std::int64_t ld_copy = ld_bound;
  std::unique_ptr<T[], FreeScalars<T>> copy;
  bind_operands(graph, X, Y, "mult_dense", [&] {
    tiles = &ThreadTiles<T>::reserve(static_cast<std::size_t>(max_rows) * static_cast<std::size_t>(X.num_vectors),
                                     "mult_dense");
    ld_copy = padded_leading_dim<T>(ld_bound, X.num_vectors);
    if (ld_copy != ld_bound) {
      const std::size_t len = static_cast<std::size_t>(ld_copy) * static_cast<std::size_t>(X.num_vectors);
      copy.reset(static_cast<T*>(std::malloc(len * sizeof(T))));
      if (!copy)
        throw memory_error("mult_dense: out of memory for a copy of X of " + std::to_string(len) + " scalars");
    }
  });
  X.sync_ghosts();
  const int nvec = X.num_vectors;
  int ldx = static_cast<int>(X.leading_dim());
  const int ldy = static_cast<int>(Y.leading_dim());
  const int* off = graph->block_offsets.data();
  const T* xd = X.data.data();
  T* yd = Y.data.data();
  if (copy && ldx == ld_bound) {
    // Each thread copies the rows it would first touch, of every column.
    T* to = copy.get();
#pragma omp parallel
    {
      const auto [b, e] = my_static_range(ldx);
      for (int c = 0; c < nvec; ++c)
        std::copy(xd + static_cast<std::int64_t>(c) * ldx + b, xd + static_cast<std::int64_t>(c) * ldx + e,
                  to + c * ld_copy + b);
    }
    xd = to;
    ldx = static_cast<int>(ld_copy);
  }
  parallel_rows(n, [&](int i, StreamPrefetcher& stream) {
    const int m = size[i];
    T* yi = yd + off[i];
    // A block row's sums start from +0 with beta = 1 in an m x nvec tile of
    // the thread's, written to Y once: the result does not depend on what Y
    // held (a NaN included), and the kernels' columns of C lie together
    // whatever Y's leading dimension (a multiple of a page would put every
    // column in one cache set). The tile pays for every block size, real and
    // complex.
    T* tile = tiles->of_thread(omp_get_thread_num());
    std::fill_n(tile, static_cast<std::size_t>(m) * static_cast<std::size_t>(nvec), T(0));
    for_each_block(*this, i, stream, [&](int j) { return xd + off[j]; },
                   [&](const T* a, int j) { block_gemm<Kernel>(m, nvec, size[j], a, xd + off[j], ldx, tile, m); });
    for (int c = 0; c < nvec; ++c)
      std::copy_n(tile + static_cast<std::int64_t>(c) * m, m, yi + static_cast<std::int64_t>(c) * ldy);
  });
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::mult_dense_adjoint(DistMultiVector<T>& X, DistMultiVector<T>& Y) {
  bind_operands(graph, X, Y, "mult_dense_adjoint", [&] { ensure_column_index(*this); });
  const int nvec = X.num_vectors;
  const int* size = graph->block_sizes.data();
  const int ldx = static_cast<int>(X.leading_dim()), ldy = static_cast<int>(Y.leading_dim());
  const int* off = graph->block_offsets.data();
  const T* xd = X.data.data();
  T* yd = Y.data.data();
  parallel_column_shares(
      *this, nvec, [&](int i) { return xd + off[i]; },
      [&](int first, int last) {
        for (int c = 0; c < nvec; ++c)
          std::fill(yd + off[first] + static_cast<std::int64_t>(c) * ldy,
                    yd + off[last] + static_cast<std::int64_t>(c) * ldy, T(0));
      },
      [&](const T* a, int i, int j) {
        block_gemm_adjoint<Kernel>(size[i], nvec, size[j], a, xd + off[i], ldx, yd + off[j], ldy);
      });
  Y.reduce_ghosts();
}

#define LORIX_PRODUCT_MEMBERS(T)                                                      \
  template void BlockSpMat<T>::mult(DistVector<T>&, DistVector<T>&);                  \
  template void BlockSpMat<T>::mult_adjoint(DistVector<T>&, DistVector<T>&);          \
  template void BlockSpMat<T>::mult_dense(DistMultiVector<T>&, DistMultiVector<T>&);  \
  template void BlockSpMat<T>::mult_dense_adjoint(DistMultiVector<T>&, DistMultiVector<T>&);

LORIX_FOR_EACH_SCALAR(LORIX_PRODUCT_MEMBERS)

}  // namespace lorix
