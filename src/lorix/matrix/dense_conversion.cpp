/*
 * Converts one rank's stored blocks to and from flat dense arrays. Blocks are held column-major
 * and the arrays are row-major, so a copy in either direction reorders the elements. The two
 * whole-frame conversions share a single walk over the stored blocks, which reads a const matrix
 * and writes a mutable one. The value list and the single-block lookup instead copy a block at a
 * time and know nothing of the frame.
 */
#include <stdexcept>

#include "lorix/matrix/block_spmat.hpp"

namespace lorix {

namespace {

// Local dense frame: owned scalar rows by owned plus ghost scalar columns.
struct Frame {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

Frame local_frame(const DistGraph& g) { return {g.owned_scalars(), g.local_scalars()}; }

// Calls fn(stored element, row-major index in the frame) for every element
// of the stored blocks that falls inside the frame.
template <typename M, typename F>
void for_each_frame_element(M& mat, const Frame& f, F&& fn) {
  const auto& off = mat.graph->block_offsets;
  const int n_rows = static_cast<int>(mat.row_ptr.size()) - 1;
  for (int i = 0; i < n_rows; ++i) {
    const int rb = mat.block_rows(i);
    for (int k = mat.row_ptr[i]; k < mat.row_ptr[i + 1]; ++k) {
      const int cb = mat.block_cols(k);
      if (rb <= 0 || cb <= 0) continue;
      auto* blk = mat.block_data(k);
      // Scalar position of the block's top-left element. With r0 = 4, c0 = 6 and 10 frame columns,
      // element r = 1, s = 1 of a 2 x 3 block is read at blk[3] and lands at 5 * 10 + 7 = 57.
      const std::int64_t r0 = off[i], c0 = off[mat.col_ind[k]];
      for (int s = 0; s < cb && c0 + s < f.cols; ++s)
        for (int r = 0; r < rb && r0 + r < f.rows; ++r)
          fn(blk[r + static_cast<std::size_t>(s) * rb], (r0 + r) * f.cols + c0 + s);
    }
  }
}

// A column-major rb x cb block written row by row.
template <typename T>
void copy_row_major(const T* blk, int rb, int cb, T* out) {
  // A 2 x 3 block stored as 0 1 2 3 4 5 comes out as 0 2 4 1 3 5.
  for (int r = 0; r < rb; ++r)
    for (int s = 0; s < cb; ++s) out[static_cast<std::size_t>(r) * cb + s] = blk[r + static_cast<std::size_t>(s) * rb];
}

}  // namespace

template <typename T, typename Kernel>
std::vector<T> BlockSpMat<T, Kernel>::to_dense() const {
  const Frame f = local_frame(*graph);
  const std::int64_t total = f.rows * f.cols;  // exact: both fit 32 bits
  // Checked before anything is allocated: a 46340 x 46340 frame still passes, 46341 x 46341 is
  // refused.
  if (total >= (std::int64_t{1} << 31)) throw std::length_error("cannot create std::vector larger than max_size()");
  // Positions that no stored block covers keep this zero.
  std::vector<T> dense(static_cast<std::size_t>(total), T(0));
  for_each_frame_element(*this, f, [&](const T& v, std::int64_t at) { dense[static_cast<std::size_t>(at)] = v; });
  return dense;
}

template <typename T, typename Kernel>
std::uint64_t BlockSpMat<T, Kernel>::local_nnz() const {
  std::uint64_t n = 0;
  for (auto len : block_lengths) n += len;
  return n;
}

// Blocks follow one another in stored order, row by row, each one row-major; the result carries no
// positions, so a reader needs row_ptr and col_ind to place the values.
template <typename T, typename Kernel>
std::vector<T> BlockSpMat<T, Kernel>::get_values() const {
  std::vector<T> values(static_cast<std::size_t>(local_nnz()), T(0));
  std::size_t p = 0;
  const int n_rows = static_cast<int>(row_ptr.size()) - 1;
  for (int i = 0; i < n_rows; ++i) {
    const int rb = block_rows(i);
    for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
      const int cb = block_cols(k);
      if (rb > 0 && cb > 0) copy_row_major(block_data(k), rb, cb, values.data() + p);
      // Advances by the stored length even when the copy was skipped, so that the offsets keep
      // adding up to local_nnz().
      p += block_lengths[k];
    }
  }
  return values;
}

// Overwrites the values of stored blocks and leaves the sparsity pattern alone: entries of data
// where no block is stored are ignored. A wrong count throws before any value changes.
template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::from_dense(const T* data, std::int64_t count) {
  const Frame f = local_frame(*graph);
  if (count != f.rows * f.cols) throw std::runtime_error("from_dense: size mismatch");
  for_each_frame_element(*this, f, [&](T& v, std::int64_t at) { v = data[at]; });
  // Makes filter_blocks recompute the norms; with the flag left set it would go on using those of
  // the overwritten values.
  norms_valid = false;
}

template <typename T, typename Kernel>
std::vector<T> BlockSpMat<T, Kernel>::get_block(int local_row, int local_col) const {
  if (local_row < 0 || local_row >= static_cast<int>(row_ptr.size()) - 1 || local_col < 0 ||
      local_col >= static_cast<int>(graph->block_sizes.size()))
    throw std::out_of_range("Local index out of range");
  const std::int64_t k = find_block(local_row, local_col);
  // A valid index pair without a stored block gives an empty vector, not a block of zeros.
  if (k < 0) return {};
  const int rb = block_rows(local_row), cb = block_cols(k);
  std::vector<T> out(block_lengths[k]);
  copy_row_major(block_data(k), rb, cb, out.data());
  return out;
}

// The member templates are defined in this source file, so other files can link only to the
// instantiations listed here; a new member needs its own line.
#define LORIX_DENSE_CONVERSION_MEMBERS(T)                                  \
  template std::vector<T> BlockSpMat<T>::to_dense() const;                 \
  template std::uint64_t BlockSpMat<T>::local_nnz() const;                 \
  template std::vector<T> BlockSpMat<T>::get_values() const;               \
  template void BlockSpMat<T>::from_dense(const T*, std::int64_t);         \
  template std::vector<T> BlockSpMat<T>::get_block(int, int) const;

LORIX_FOR_EACH_SCALAR(LORIX_DENSE_CONVERSION_MEMBERS)

}  // namespace lorix
