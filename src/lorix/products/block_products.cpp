// Products of a BlockSpMat with vectors and multivectors: y = A x, y = A^H x,
// Y = A X and Y = A^H X. Rows are split statically over the threads; the
// plain products write only their own rows of the output, the adjoint ones
// accumulate into one private buffer per thread that is then added into the
// output under the process-wide critical section.
#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lorix/kernels/blas_kernel.hpp"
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

// Rows past the fixed-size gemm kernels go to BLAS, whose small-matrix path
// runs faster on a contiguous output: such a row's sums are accumulated in an
// m x nvec tile (the same calls in the same order, so the same bits) and
// written to Y once.
constexpr int kTiledRows = kernel_tables::kGemmRows;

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

// One scratch buffer per thread of the coming parallel region, each as long
// as the output; allocated here (so that a failure can be agreed on before
// any exchange) and zeroed by the thread that uses it.
template <typename T>
struct ThreadBuffers {
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<T[], Free>> buffers;
  std::size_t length = 0;

  void allocate(std::size_t len, const char* who) {
    length = len;
    buffers.resize(static_cast<std::size_t>(omp_get_max_threads()));
    for (auto& b : buffers) {
      b.reset(static_cast<T*>(std::malloc(std::max<std::size_t>(len, 1) * sizeof(T))));
      if (!b)
        throw std::runtime_error(std::string(who) + ": out of memory for " + std::to_string(buffers.size()) +
                                 " thread buffers of " + std::to_string(len) + " scalars");
    }
  }
};

// Validates a product's operands on every rank, agrees on the outcome (every
// rank fails with the first failing rank's message, nothing changed), then
// moves both onto the matrix graph. `extra` runs last in the local check.
template <typename V, typename F>
void bind_operands(const std::shared_ptr<DistGraph>& graph, V& x, V& y, const char* who, F&& extra) {
  const DistGraph& g = *graph;
  agree_on_layout(g, columns(x), [&] {
    if (&x == &y)
      throw std::runtime_error(std::string(who) +
                               ": the input and the output are the same object; pass a different one for the result");
    for (const V* v : {&x, &y}) {
      if (v->graph == graph)
        check_storage(g, *v, who);
      else
        v->check_binding(graph);
    }
    if (columns(x) != columns(y))
      throw std::runtime_error(std::string(who) + ": X has " + std::to_string(columns(x)) + " vectors but Y has " +
                               std::to_string(columns(y)) + "; both need the same number of vectors");
    extra();
  });
  x.bind_to_graph(graph);
  y.bind_to_graph(graph);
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

// The plain products' region: row(i, stream) for every thread's static share
// of the n rows, with one value-stream prefetcher per thread.
template <typename RowFn>
void parallel_rows(int n, RowFn&& row) {
#pragma omp parallel
  {
    StreamPrefetcher stream;
    const auto range = my_static_range(n);
    for (std::int64_t i = range.first; i < range.second; ++i) row(static_cast<int>(i), stream);
  }
}

// The adjoint products' region: every thread zeroes its buffer, calls
// row(i, buffer, stream) for its static share of the n rows, and after a
// barrier adds its whole buffer into out inside the process-wide critical
// section.
template <typename T, typename RowFn>
void accumulate_rows(ThreadBuffers<T>& scratch, int n, T* out, RowFn&& row) {
  const std::size_t len = scratch.length;
#pragma omp parallel
  {
    auto& mine = scratch.buffers[static_cast<std::size_t>(omp_get_thread_num())];
    T* buf = mine.get();
    std::fill_n(buf, len, T(0));
    StreamPrefetcher stream;
    const auto range = my_static_range(n);
    for (std::int64_t i = range.first; i < range.second; ++i) row(static_cast<int>(i), buf, stream);
#pragma omp barrier
#pragma omp critical
    {
      for (std::size_t s = 0; s < len; ++s) out[s] += buf[s];
    }
    mine.reset();
  }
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
  ThreadBuffers<T> scratch;
  bind_operands(graph, x, y, "mult_adjoint", [&] {
    scratch.allocate(static_cast<std::size_t>(graph->local_scalars()), "mult_adjoint");
  });
  std::fill(y.data.begin(), y.data.end(), T(0));
  const int* size = graph->block_sizes.data();
  const int* off = graph->block_offsets.data();
  const T* xd = x.data.data();
  const int n = static_cast<int>(row_ptr.size()) - 1;
  accumulate_rows(scratch, n, y.data.data(), [&](int i, T* buf, StreamPrefetcher& stream) {
    const int m = size[i];
    const T* xi = xd + off[i];
    for_each_block(*this, i, stream, [&](int j) { return buf + off[j]; },
                   [&](const T* a, int j) { block_gemv_adjoint<Kernel>(m, size[j], a, xi, buf + off[j]); });
  });
  y.reduce_ghosts();
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::mult_dense(DistMultiVector<T>& X, DistMultiVector<T>& Y) {
  const int n = static_cast<int>(row_ptr.size()) - 1;
  const int* size = graph->block_sizes.data();
  const int max_rows = n > 0 ? *std::max_element(size, size + n) : 0;
  ThreadBuffers<T> tiles;
  bind_operands(graph, X, Y, "mult_dense", [&] {
    if (max_rows >= kTiledRows)
      tiles.allocate(static_cast<std::size_t>(max_rows) * static_cast<std::size_t>(X.num_vectors), "mult_dense");
  });
  X.sync_ghosts();
  const int nvec = X.num_vectors;
  const int ldx = static_cast<int>(X.leading_dim()), ldy = static_cast<int>(Y.leading_dim());
  const int* off = graph->block_offsets.data();
  const T* xd = X.data.data();
  T* yd = Y.data.data();
  parallel_rows(n, [&](int i, StreamPrefetcher& stream) {
    const int m = size[i];
    T* yi = yd + off[i];
    // Cleared rows and beta = 1 make the result independent of what Y held
    // (a NaN there included), with the sums in stored order from +0.
    if (m >= kTiledRows) {
      T* tile = tiles.buffers[static_cast<std::size_t>(omp_get_thread_num())].get();
      std::fill_n(tile, static_cast<std::size_t>(m) * static_cast<std::size_t>(nvec), T(0));
      for_each_block(*this, i, stream, [&](int j) { return xd + off[j]; }, [&](const T* a, int j) {
        block_gemm<Kernel>(m, nvec, size[j], a, xd + off[j], ldx, tile, m);
      });
      for (int c = 0; c < nvec; ++c)
        std::copy_n(tile + static_cast<std::int64_t>(c) * m, m, yi + static_cast<std::int64_t>(c) * ldy);
      return;
    }
    for (int c = 0; c < nvec; ++c) std::fill_n(yi + static_cast<std::int64_t>(c) * ldy, m, T(0));
    for_each_block(*this, i, stream, [&](int j) { return xd + off[j]; }, [&](const T* a, int j) {
      block_gemm<Kernel>(m, nvec, size[j], a, xd + off[j], ldx, yi, ldy);
    });
  });
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::mult_dense_adjoint(DistMultiVector<T>& X, DistMultiVector<T>& Y) {
  ThreadBuffers<T> scratch;
  bind_operands(graph, X, Y, "mult_dense_adjoint", [&] {
    scratch.allocate(static_cast<std::size_t>(graph->local_scalars()) * static_cast<std::size_t>(Y.num_vectors),
                     "mult_dense_adjoint");
  });
  std::fill(Y.data.begin(), Y.data.end(), T(0));
  const int nvec = X.num_vectors;
  const int ldx = static_cast<int>(X.leading_dim()), ldy = static_cast<int>(Y.leading_dim());
  const int* size = graph->block_sizes.data();
  const int* off = graph->block_offsets.data();
  const T* xd = X.data.data();
  const int n = static_cast<int>(row_ptr.size()) - 1;
  accumulate_rows(scratch, n, Y.data.data(), [&](int i, T* buf, StreamPrefetcher& stream) {
    const int m = size[i];
    const T* xi = xd + off[i];
    for_each_block(*this, i, stream, [&](int j) { return buf + off[j]; }, [&](const T* a, int j) {
      block_gemm_adjoint<Kernel>(m, nvec, size[j], a, xi, ldx, buf + off[j], ldy);
    });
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
