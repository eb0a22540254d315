#pragma once
// BlockColumnIndex: the stored blocks of a matrix listed by block column, for
// the adjoint products, which accumulate each output block row (a block
// column of the matrix, owned or ghost) on one thread, in ascending block
// row order. It depends only on the structure (row_ptr, col_ind and the
// local block sizes); whatever changes the structure marks it invalid, and
// the next adjoint product rebuilds it.
#include <cstdint>
#include <utility>
#include <vector>

namespace lorix {

struct BlockColumnIndex {
  // Entries col_ptr[j] .. col_ptr[j + 1] - 1 are the stored blocks of local
  // block column j: block[e] its stored-block number, row[e] its block row,
  // rows ascending.
  std::vector<int> col_ptr;
  std::vector<int> row;
  std::vector<int> block;
  // work[j]: the estimated cost of block columns 0 .. j - 1, for the split
  // over threads.
  std::vector<std::int64_t> work;
  bool valid = false;

  // True when valid and built for n_cols local block columns and n_blocks
  // stored blocks (a stale index of another size is never walked).
  bool fits(int n_cols, std::int64_t n_blocks) const {
    return valid && col_ptr.size() == static_cast<std::size_t>(n_cols) + 1 &&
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
