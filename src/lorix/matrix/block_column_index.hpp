#pragma once
// BlockColumnIndex: what the adjoint products need to split their output by
// block columns of the matrix. Each thread owns a contiguous range of block
// columns (output block rows, owned and ghost) and walks the block rows in
// ascending order, taking from each row the run of blocks whose columns fall
// in its range: every output block then receives its contributions in
// ascending block row order, whatever the split, and one thread reads the
// rows exactly as a walk by rows does.
//
// It depends only on the structure (row_ptr, col_ind and the local block
// sizes); whatever changes the structure marks it invalid, and the next
// adjoint product rebuilds it.
#include <cstdint>
#include <utility>
#include <vector>

namespace lorix {

struct BlockColumnIndex {
  // Positions row_ptr[i] .. row_ptr[i + 1] - 1 list row i's stored blocks by
  // ascending column: block[p] the stored-block number, col[p] its column.
  std::vector<int> block;
  std::vector<int> col;
  // work[j]: the estimated cost of block columns 0 .. j - 1, for the split.
  std::vector<std::int64_t> work;
  bool valid = false;

  // True when valid and built for n_cols local block columns and n_blocks
  // stored blocks (a stale index of another size is never walked).
  bool fits(int n_cols, std::int64_t n_blocks) const {
    return valid && work.size() == static_cast<std::size_t>(n_cols) + 1 &&
           block.size() == static_cast<std::size_t>(n_blocks);
  }
  // sizes: the local block sizes (owned, then ghosts), one per block column.
  // Leaves the index as it was if an allocation fails.
  void build(const std::vector<int>& row_ptr, const std::vector<int>& col_ind, const std::vector<int>& sizes);
  void invalidate() { valid = false; }
  // Thread t's block columns [first, last) of nthreads contiguous ranges of
  // about equal work; together they cover every column once.
  std::pair<int, int> share(int t, int nthreads) const;
};

}  // namespace lorix
