// Numeric phase of C = A · B: C's blocks exist (zero) when it starts. Per
// row i, a table maps each global column of C's row to its block handle;
// every product A_ik B_kj whose block is there is added by the block gemm
// (beta 1), in the order of A's row and, within it, of B's row (stored order
// for a local row, ascending column for a fetched one). A product whose norm
// product lies below threshold / (blocks in A's row i) is skipped before its
// B block is touched.
#include <algorithm>
#include <complex>
#include <stdexcept>

#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/products/spmm_phases.hpp"

namespace lorix {

namespace {

using cplx = std::complex<double>;

// C += A B on packed blocks (lda = m, ldb = k, ldc = m).
template <typename K>
void add_product(int m, int n, int k, const double* A, const double* B, double* C) {
  K::gemm(m, n, k, A, m, B, k, C, m, 1.0);
}
template <typename K>
void add_product(int m, int n, int k, const cplx* A, const cplx* B, cplx* C) {
  const cplx one(1.0, 0.0);
  K::gemm(m, n, k, A, m, B, k, C, m, one, one);
}

void place(ProductTable& t, std::uint32_t stamp, int g, std::uint64_t handle) {
  int s = g & (kTableSlots - 1);
  for (int probe = 0; probe < kProbeLimit; ++probe, s = (s + 1) & (kTableSlots - 1)) {
    HashSlot& slot = t.slots[static_cast<std::size_t>(s)];
    if (slot.stamp == stamp) continue;
    slot.key = g;
    slot.handle = handle;
    slot.stamp = stamp;
    return;
  }
  throw std::runtime_error("Hash table is full during SpMM population");
}

// The slot of column w in the current row, or null when C's row lacks it.
const HashSlot* find(const ProductTable& t, std::uint32_t stamp, int w, const char* message) {
  int s = w & (kTableSlots - 1);
  for (int probe = 0; probe < kProbeLimit; ++probe, s = (s + 1) & (kTableSlots - 1)) {
    const HashSlot& slot = t.slots[static_cast<std::size_t>(s)];
    if (slot.stamp != stamp) return nullptr;
    if (slot.key == w) return &slot;
  }
  throw std::runtime_error(message);
}

}  // namespace

template <typename T, typename Kernel>
void spmm_numeric(const BlockSpMat<T, Kernel>& A, const BlockSpMat<T, Kernel>& B, const GhostRowIndex<T>& ghosts,
                  BlockSpMat<T, Kernel>& C, const std::vector<int>& b_global, const std::vector<int>& c_global,
                  const std::vector<double>& cost, double threshold, const std::vector<double>& norms_A,
                  const std::vector<double>& norms_B, std::vector<ProductTable>& tables, double* norms_C) {
  const DistGraph& ga = *A.graph;
  const int n_own = ga.n_owned();
  ProductTable& t = tables[static_cast<std::size_t>(omp_get_thread_num())];
  auto block_of = [&](const HashSlot& slot) {
    return C.pages[handle_page(slot.handle)].data.get() + handle_offset(slot.handle);
  };
  const auto [begin, end] = my_weighted_range(cost);
  for (std::int64_t i = begin; i < end; ++i) {
    const std::uint32_t stamp = t.next_row();
    for (int p = C.row_ptr[i]; p < C.row_ptr[i + 1]; ++p) {
      place(t, stamp, c_global[static_cast<std::size_t>(C.col_ind[p])], C.block_handles[static_cast<std::size_t>(p)]);
      // C's storage is fresh and zero; its first access must be a write. A
      // first read (the gemm's beta = 1) maps the shared zero page, and the
      // write after it then flushes the TLB of every thread of the process.
      std::fill_n(C.block_data(p), C.block_lengths[static_cast<std::size_t>(p)], T(0));
    }
    const int n_blocks = A.row_ptr[i + 1] - A.row_ptr[i];
    const double eff = n_blocks > 0 ? threshold / n_blocks : 0.0;
    const int m = A.block_rows(static_cast<int>(i));
    for (int p = A.row_ptr[i]; p < A.row_ptr[i + 1]; ++p) {
      const int c = A.col_ind[p];
      const int k = A.block_cols(p);
      const double a = norms_A[static_cast<std::size_t>(p)];
      const T* a_block = A.block_data(p);
      if (c < n_own) {
        for (int q = B.row_ptr[c]; q < B.row_ptr[c + 1]; ++q) {
          if (skip_product(eff, a, norms_B[static_cast<std::size_t>(q)])) continue;
          const HashSlot* slot =
              find(t, stamp, b_global[static_cast<std::size_t>(B.col_ind[q])], "Hash table infinite loop detected during SpMM numeric phase (local)");
          if (slot) add_product<Kernel>(m, B.block_cols(q), k, a_block, B.block_data(q), block_of(*slot));
        }
      } else {
        for (const GhostBlockRef<T>& e : ghosts[static_cast<std::size_t>(c - n_own)]) {
          if (skip_product(eff, a, e.norm)) continue;
          const HashSlot* slot = find(t, stamp, e.col, "Hash table infinite loop detected during SpMM numeric phase (ghost)");
          if (slot) add_product<Kernel>(m, e.cols, k, a_block, e.values, block_of(*slot));
        }
      }
    }
    if (norms_C != nullptr)
      for (int p = C.row_ptr[i]; p < C.row_ptr[i + 1]; ++p) norms_C[p] = C.stored_block_norm(p);
  }
}

#define LORIX_SPMM_NUMERIC(T)                                                                                \
  template void spmm_numeric(const BlockSpMat<T>&, const BlockSpMat<T>&, const GhostRowIndex<T>&, BlockSpMat<T>&, \
                             const std::vector<int>&, const std::vector<int>&, const std::vector<double>&,   \
                             double, const std::vector<double>&, const std::vector<double>&,                 \
                             std::vector<ProductTable>&, double*);

LORIX_FOR_EACH_SCALAR(LORIX_SPMM_NUMERIC)

}  // namespace lorix
