#pragma once
// ImageContainer: one graph and one real block matrix per lattice image R
// that the atoms' neighbour edges use, filled block by block or in batches,
// assembled across processes, and summed into a complex Bloch matrix at a
// k-point.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lorix/atomic/atomic_data.hpp"
#include "lorix/graph/dist_graph.hpp"
#include "lorix/matrix/assembly_mode.hpp"
#include "lorix/matrix/block_spmat.hpp"

namespace lorix {

struct BLASKernel;

namespace atomic {

// The phase of a Bloch sum: the lattice shift alone, exp(-2 pi i k.R), or
// times exp(-2 pi i k.f) with f the fractional position difference of the
// column atom and the row atom.
enum class PhaseConvention : int { R_ONLY = 0, R_AND_POSITION = 1 };

// Another value would be taken as R_AND_POSITION: refused as two_member_value says.
inline PhaseConvention valid_phase_convention(PhaseConvention convention) {
  return two_member_value(convention, "PhaseConvention", "R_ONLY", "R_AND_POSITION");
}

// A lattice shift in units of the cell's rows a, b, c; ordered lexicographically.
using ImageKey = std::array<int, 3>;

// One block of a batch: rows x cols values, column-major (leading dimension
// rows) when col_major is 1, else row-major.
struct ImageBlock {
  const double* values = nullptr;
  int rows = 0;
  int cols = 0;
  int col_major = 1;
};

// The blocks of a batch: one ImageBlock per entry (`list`), or `count`
// blocks of one shape and layout, entry e at first + e * stride (a stacked
// array of blocks).
struct ImageBlocks {
  const ImageBlock* list = nullptr;
  std::size_t count = 0;
  ImageBlock shape;  // values: the first block, when list is null
  std::int64_t stride = 0;

  static ImageBlocks of_list(const ImageBlock* list, std::size_t count) {
    ImageBlocks blocks;
    blocks.list = list;
    blocks.count = count;
    return blocks;
  }

  ImageBlock operator[](std::size_t e) const {
    if (list != nullptr) return list[e];
    ImageBlock b = shape;
    b.values += static_cast<std::int64_t>(e) * stride;
    return b;
  }
};

// "(1, 0, -1)": an image as messages name it.
std::string image_name(const ImageKey& R);

template <typename T = double, typename Kernel = BLASKernel>
class ImageContainer {
 public:
  using Matrix = BlockSpMat<T, Kernel>;
  using BlochMatrix = BlockSpMat<std::complex<double>, Kernel>;

  // The atoms are shared, not copied: Bloch sums read their positions and
  // cell for as long as the container lives. Every image matrix lives on
  // the atoms' own graph, which already holds each atom's neighbours through
  // every image as columns, and stores only the blocks of its own image: an
  // image costs what its blocks take, with no row structure or exchange
  // pattern of its own.
  std::shared_ptr<const AtomicData> atomic_data;
  std::shared_ptr<DistGraph> base_graph;
  std::map<ImageKey, std::unique_ptr<Matrix>> image_matrices;

  // Collective over the atoms' communicator: finds every shift of every
  // process's edges (and (0, 0, 0)) and builds one zero matrix for each. An
  // AtomicData without a graph (no atoms) is refused with a runtime error
  // before any collective; from_points makes one on every rank alike, so
  // every rank raises.
  explicit ImageContainer(std::shared_ptr<const AtomicData> atoms);
  ImageContainer(const ImageContainer&) = delete;
  ImageContainer& operator=(const ImageContainer&) = delete;

  // The matrix of image R; "R vector not found in ImageContainer (must be
  // present in AtomicData)" unless R is exactly a key.
  Matrix& image(const std::vector<int>& R) const;
  // The position of image R (`length` values) in key order, with image's error.
  std::size_t image_index(const int* R, std::size_t length) const;

  // "add_blocks: all input lists must have the same length" unless the four
  // counts agree.
  static void check_batch_lengths(std::size_t n_R, std::size_t n_row, std::size_t n_col, std::size_t n_data);

  // One block, as add_blocks does it for a batch of one.
  void add_block(const std::vector<int>& R, int g_row, int g_col, const ImageBlock& block, AssemblyMode mode);

  // Not collective. Entry i adds blocks[i] at (g_row[i], g_col[i]) of image
  // R[i] with `mode`, with exactly the outcome of calling add_block for the
  // entries one after another in list order, whatever the thread count:
  // every check (the mode, lengths, images, block shapes against the pattern
  // and against blocks staged for the same position) runs before any block is
  // applied, so a failed call changes nothing. Owned rows are applied in one
  // parallel region, each row on one thread in list order; blocks of rows
  // owned elsewhere are staged on the calling thread in list order. A block
  // of an owned row that its image does not hold is skipped with a warning
  // naming the image.
  void add_blocks(const std::vector<std::vector<int>>& R, const std::vector<int>& g_row,
                  const std::vector<int>& g_col, const std::vector<ImageBlock>& blocks, AssemblyMode mode);
  // The positions (image_index) of n images of three values each, R[3i],
  // R[3i + 1], R[3i + 2], into out[0, n): image_index's error when any is
  // not a key. On every thread.
  void image_indices(const int* R, std::size_t n, std::uint32_t* out) const;
  // add_blocks with the images given by their positions in key order
  // (image_index) and the blocks by `blocks`; images, g_row and g_col hold
  // blocks.count entries each.
  void add_batch(const std::uint32_t* images, const int* g_row, const int* g_col, const ImageBlocks& blocks,
                 AssemblyMode mode);

  // Collective: assembles every image in key order, also after an image
  // failed, then raises the first failure (agreed across ranks) everywhere.
  // Each image's assembly is all or nothing alike on every rank (see
  // BlockSpMat::assemble): after a failure an image is either applied and
  // cleared or still wholly staged, so that a second call applies each
  // staged block once.
  void assemble();

  // Local: sum over images R of exp(-2 pi i k.R) H_R at the reduced k-point
  // k (three values, else "Only single k-point (3,) supported: ..."), each
  // block also times exp(-2 pi i k.f) under R_AND_POSITION (a convention
  // that is neither is refused); a new complex matrix on the atoms' graph
  // holding every block of its pattern.
  BlochMatrix sample_k(const std::vector<double>& k, PhaseConvention convention) const;

 private:
  std::vector<ImageKey> keys_;     // key order
  std::vector<Matrix*> matrices_;  // the matrix of keys_[m]
};

}  // namespace atomic
}  // namespace lorix
