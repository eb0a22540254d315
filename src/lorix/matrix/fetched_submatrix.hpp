#pragma once
// Blocks gathered from their owners for building serial submatrices
// (BlockSpMat::fetch_submatrix_blocks, BlockSpMat::build_submatrix).
#include <cstdint>
#include <map>
#include <vector>

namespace lorix {

// One stored block of the source matrix; values column-major (leading
// dimension rows), copied from the owner's storage.
template <typename T>
struct FetchedBlock {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::vector<T> values;
};

// Every stored block whose row and column lie in one common index set of the
// fetch (each block once), and the block size of every index of the sets.
// Read-only after the fetch; many threads may read it at once.
template <typename T>
struct FetchedSubmatrix {
  std::vector<FetchedBlock<T>> blocks;
  std::map<std::int32_t, std::int32_t> block_sizes;
};

}  // namespace lorix
