#pragma once
// Blocks gathered from their owners for building serial submatrices
// (BlockSpMat::fetch_submatrix_blocks, BlockSpMat::build_submatrix).
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "lorix/parallel/fresh_storage.hpp"

namespace lorix {

// One stored block of the source matrix: its rows x cols values,
// column-major (leading dimension rows), copied from the owner's storage,
// start at `offset` of the fetch's values.
template <typename T>
struct FetchedBlock {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::size_t offset = 0;
};

// Every stored block whose row and column lie in one common index set of the
// fetch (each block once), and the block size of every index of the sets.
// Read-only after the fetch; many threads may read it at once.
template <typename T>
struct FetchedSubmatrix {
  std::vector<FetchedBlock<T>> blocks;
  // Of every block, one after another; each value is written by the fetch
  // before anything reads it, so the array is made without zeros.
  UninitializedVector<T> values;
  std::map<std::int32_t, std::int32_t> block_sizes;

  const T* values_of(const FetchedBlock<T>& b) const { return values.data() + b.offset; }
};

}  // namespace lorix
