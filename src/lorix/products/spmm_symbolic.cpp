// Symbolic phase of C = A · B: per row of A, the estimate sum_k ||A_ik||
// ||B_kj|| of every reached column j (an upper bound of ||C_ij||), added in
// the order of A's row and, within it, of B's row; the columns whose
// estimate exceeds the threshold (strictly: a NaN estimate is dropped) are
// the row's blocks of C.
#include <algorithm>
#include <stdexcept>

#include "lorix/matrix/thread_split.hpp"
#include "lorix/products/spmm_phases.hpp"

namespace lorix {

namespace {

// Linear probing from the home slot: column 8195 starts at 8195 & 8191 = 3 and moves on to slot 4
// when column 3 already holds it. Nothing is removed within a row, so the first slot with another
// stamp proves that j is new to this row, whatever old key it still carries.
void add_estimate(ProductTable& t, std::uint32_t stamp, int j, double x) {
  int s = j & (kTableSlots - 1);
  for (int probe = 0; probe < kProbeLimit; ++probe, s = (s + 1) & (kTableSlots - 1)) {
    HashSlot& slot = t.slots[static_cast<std::size_t>(s)];
    if (slot.stamp == stamp) {
      if (slot.key != j) continue;
      slot.estimate = x + slot.estimate;
      return;
    }
    // Tested only when a new slot is about to be taken, so a row at capacity can still add to
    // columns it already has; the 5736th distinct column throws.
    if (t.occupied.size() >= kRowCapacity)
      throw std::runtime_error("Row density exceeds symbolic hash table capacity");
    slot.key = j;
    slot.estimate = x;
    slot.stamp = stamp;
    t.occupied.push_back(s);
    return;
  }
  throw std::runtime_error("Hash table full in symbolic phase");
}

}  // namespace

template <typename T, typename Kernel>
void spmm_symbolic(const BlockSpMat<T, Kernel>& A, const BlockSpMat<T, Kernel>& B, const std::vector<int>& b_global,
                   const std::vector<const RemoteRow*>& remote_rows, double threshold,
                   const std::vector<double>& norms_A, const std::vector<double>& norms_B,
                   std::vector<std::vector<int>>& columns, std::vector<ProductTable>& tables) {
  const DistGraph& ga = *A.graph;
  const int n_own = ga.n_owned();
  ProductTable& t = tables[static_cast<std::size_t>(omp_get_thread_num())];
  const auto [begin, end] = my_static_range(static_cast<std::int64_t>(A.row_ptr.size()) - 1);
  for (std::int64_t i = begin; i < end; ++i) {
    const std::uint32_t stamp = t.next_row();
    // Has to go with the new stamp: the list's length is the row's capacity count, and its slots
    // are what the filter below reads.
    t.occupied.clear();
    for (int p = A.row_ptr[i]; p < A.row_ptr[i + 1]; ++p) {
      const double a = norms_A[static_cast<std::size_t>(p)];
      const int c = A.col_ind[p];
      if (c < n_own) {
        for (int q = B.row_ptr[c]; q < B.row_ptr[c + 1]; ++q)
          add_estimate(t, stamp, b_global[static_cast<std::size_t>(B.col_ind[q])], norms_B[static_cast<std::size_t>(q)] * a);
      } else if (const RemoteRow* row = remote_rows[static_cast<std::size_t>(c - n_own)]) {
        // These columns are global already, while the local branch maps its own through b_global,
        // so both add into the same slot for the same j.
        for (const auto& [j, b] : *row) add_estimate(t, stamp, j, b * a);
      }
    }
    std::vector<int>& out = columns[static_cast<std::size_t>(i)];
    std::size_t kept = 0;
    // Counting first lets the reserve below allocate once. With threshold 1, two norm products of
    // 0.5 sum to 1 and the column is dropped.
    for (int s : t.occupied) kept += t.slots[static_cast<std::size_t>(s)].estimate > threshold;
    out.reserve(kept);
    for (int s : t.occupied) {
      const HashSlot& slot = t.slots[static_cast<std::size_t>(s)];
      if (slot.estimate > threshold) out.push_back(slot.key);
    }
    // The slots are listed in the order their columns were first reached, so the ascending order
    // has to be made here.
    std::sort(out.begin(), out.end());
  }
}

#define LORIX_SPMM_SYMBOLIC(T)                                                                                   \
  template void spmm_symbolic(const BlockSpMat<T>&, const BlockSpMat<T>&, const std::vector<int>&,              \
                              const std::vector<const RemoteRow*>&,                                             \
                              double, const std::vector<double>&, const std::vector<double>&,                   \
                              std::vector<std::vector<int>>&, std::vector<ProductTable>&);

LORIX_FOR_EACH_SCALAR(LORIX_SPMM_SYMBOLIC)

}  // namespace lorix
