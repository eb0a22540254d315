/*
 * Changes stored values in place, or derives a real matrix from them, without altering which
 * blocks exist. Threads split the work by block or by block row, so no two write the same block
 * and no locking is needed. Cached block norms are kept in step with the values: an operation
 * either updates them, marks them invalid, or leaves them because it cannot change them. Diagonal
 * updates share one helper that takes the amount to add as a function of the block row.
 */
#include <cmath>
#include <complex>
#include <stdexcept>
#include <type_traits>

#include "lorix/matrix/block_spmat.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/matrix/value_loops.hpp"
#include "lorix/vector/dist_vector.hpp"

namespace lorix {

namespace {

// Every scalar type other than double counts as complex, so a further real type would wrongly take
// the std::conj, real() and imag() branches unless this test is extended.
template <typename T>
constexpr bool is_complex_v = !std::is_same_v<T, double>;

// Adds value_of(i) to the diagonal entries of block row i's diagonal block,
// for every row that has one; then the norm cache no longer holds.
template <typename T, typename Kernel, typename ValueOf>
void add_to_diagonal_blocks(BlockSpMat<T, Kernel>& m, ValueOf value_of) {
  const std::int64_t n_rows = static_cast<std::int64_t>(m.row_ptr.size()) - 1;
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(n_rows);
    for (std::int64_t i = b; i < e; ++i) {
      // Owned blocks are numbered first, so the column of the same global
      // index as row i is local column i.
      std::int64_t k = m.row_ptr[i];
      while (k < m.row_ptr[i + 1] && m.col_ind[k] != i) ++k;
      // The scan reached the end of the row without finding a diagonal block; none is created, and
      // the row stays as it is.
      if (k == m.row_ptr[i + 1]) continue;
      const int r = m.block_rows(static_cast<int>(i)), c = m.block_cols(k);
      // A block that is not square has only min(r, c) diagonal entries.
      const int nd = r < c ? r : c;
      const T s = value_of(i);
      T* blk = m.block_data(k);
      touch_for_write(blk, static_cast<std::size_t>(r) * static_cast<std::size_t>(c));
      // Column-major with r rows, so one step down the diagonal is r + 1 elements: a 3 x 2 block
      // is changed at indices 0 and 4.
      for (int d = 0; d < nd; ++d) blk[static_cast<std::int64_t>(d) * (r + 1)] += s;
    }
  }
  m.norms_valid = false;
}

// A new real matrix on src's graph, block k holding part(value) of src's block k.
template <typename T, typename Kernel, typename Part>
BlockSpMat<double, Kernel> real_part_matrix(const BlockSpMat<T, Kernel>& src, Part part) {
  // Pairing blocks by k relies on out listing them in the same order and with the same lengths as
  // src, since both use one graph.
  BlockSpMat<double, Kernel> out(src.graph);
  const std::int64_t nb = src.num_blocks();
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(nb);
    for (std::int64_t k = b; k < e; ++k) {
      const T* s = src.block_data(k);
      double* d = out.block_data(k);
      const std::uint64_t len = src.block_lengths[k];
      for (std::uint64_t x = 0; x < len; ++x) d[x] = part(s[x]);
    }
  }
  return out;
}

}  // namespace

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::scale(T alpha) {
  for_each_stored_value(*this, [alpha](T& v) { v *= alpha; });
  // Norms already marked invalid stay so and are not worth scaling; valid ones are corrected
  // without reading the values again.
  if (!norms_valid) return;
  // A norm grows by the magnitude of the factor: alpha = -2 turns a norm of 3 into 6, and alpha =
  // 3+4i multiplies it by 5.
  const double factor = std::abs(alpha);
  const std::int64_t nn = static_cast<std::int64_t>(block_norms.size());
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(nn);
    for (std::int64_t k = b; k < e; ++k) block_norms[k] *= factor;
  }
}

// Equals adding alpha times the identity only if every row stores its diagonal block.
template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::shift(T alpha) {
  add_to_diagonal_blocks(*this, [alpha](std::int64_t) { return alpha; });
}

// Takes one value per block row, not per scalar row: v's entry i is added to all diagonal entries
// of row i's diagonal block. A vector that is too short is refused before anything is changed.
template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::add_diagonal(const DistVector<T>& v) {
  const std::int64_t n_rows = static_cast<std::int64_t>(row_ptr.size()) - 1;
  if (n_rows > v.local_size) throw std::runtime_error("Vector size too small for add_diagonal");
  const T* values = v.data.data();
  add_to_diagonal_blocks(*this, [values](std::int64_t i) { return values[i]; });
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::conjugate() {
  // Conjugation keeps each value's magnitude, so norms_valid is left as it was; for double there
  // is nothing to do.
  if constexpr (is_complex_v<T>) for_each_stored_value(*this, [](T& v) { v = std::conj(v); });
}

template <typename T, typename Kernel>
BlockSpMat<double, Kernel> BlockSpMat<T, Kernel>::real() const {
  if constexpr (is_complex_v<T>)
    return real_part_matrix(*this, [](const T& v) { return v.real(); });
  else
    return real_part_matrix(*this, [](double v) { return v; });
}

template <typename T, typename Kernel>
BlockSpMat<double, Kernel> BlockSpMat<T, Kernel>::imag() const {
  if constexpr (is_complex_v<T>)
    return real_part_matrix(*this, [](const T& v) { return v.imag(); });
  else
    return BlockSpMat<double, Kernel>(graph);  // fresh storage is zero
}

#define LORIX_ELEMENTWISE_MEMBERS(T)                                 \
  template void BlockSpMat<T>::scale(T);                             \
  template void BlockSpMat<T>::shift(T);                             \
  template void BlockSpMat<T>::add_diagonal(const DistVector<T>&);   \
  template void BlockSpMat<T>::conjugate();                          \
  template BlockSpMat<double> BlockSpMat<T>::real() const;           \
  template BlockSpMat<double> BlockSpMat<T>::imag() const;

LORIX_FOR_EACH_SCALAR(LORIX_ELEMENTWISE_MEMBERS)

}  // namespace lorix
