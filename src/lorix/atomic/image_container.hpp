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

template <typename T = double, typename Kernel = BLASKernel>
class ImageContainer {
 public:
  using Matrix = BlockSpMat<T, Kernel>;
  using BlochMatrix = BlockSpMat<std::complex<double>, Kernel>;

  // The atoms are shared, not copied: Bloch sums read their positions and
  // cell for as long as the container lives. The image graphs are shared
  // with their matrices, so no order of destruction leaves a matrix on a
  // freed graph.
  std::shared_ptr<const AtomicData> atomic_data;
  std::shared_ptr<DistGraph> base_graph;
  std::map<ImageKey, std::shared_ptr<DistGraph>> image_graphs;
  std::map<ImageKey, std::unique_ptr<Matrix>> image_matrices;

  // Collective over the atoms' communicator: finds every shift of every
  // process's edges (and (0, 0, 0)) and builds one graph and one zero matrix
  // for each. An AtomicData without a graph (no atoms) is refused with a
  // runtime error before any collective; from_points makes one on every
  // rank alike, so every rank raises.
  explicit ImageContainer(std::shared_ptr<const AtomicData> atoms);
  ImageContainer(const ImageContainer&) = delete;
  ImageContainer& operator=(const ImageContainer&) = delete;

  // The matrix of image R; "R vector not found in ImageContainer (must be
  // present in AtomicData)" unless R is exactly a key.
  Matrix& image(const std::vector<int>& R) const;

  // "add_blocks: all input lists must have the same length" unless the four
  // counts agree.
  static void check_batch_lengths(std::size_t n_R, std::size_t n_row, std::size_t n_col, std::size_t n_data);

  // Not collective. Entry i adds blocks[i] at (g_row[i], g_col[i]) of image
  // R[i] with `mode`, with exactly the outcome of calling add_block for the
  // entries one after another in list order, whatever the thread count:
  // every check (the mode, lengths, images, block shapes against the pattern
  // and against blocks staged for the same position) runs before any block is
  // applied, so a failed call changes nothing. Owned rows are applied in one
  // parallel region, each row on one thread in list order; blocks of rows
  // owned elsewhere are staged on the calling thread in list order.
  void add_blocks(const std::vector<std::vector<int>>& R, const std::vector<int>& g_row,
                  const std::vector<int>& g_col, const std::vector<ImageBlock>& blocks, AssemblyMode mode);

  // Collective: assembles every image in key order, also after an image
  // failed, then raises the first failure (agreed across ranks) everywhere.
  // Each image's assembly is all or nothing alike on every rank (see
  // BlockSpMat::assemble): after a failure an image is either applied and
  // cleared or still wholly staged, so that a second call applies each
  // staged block once.
  void assemble();

  // Local: sum over images R of exp(-2 pi i k.R) H_R at the reduced k-point
  // k (three values, else "Only single k-point (3,) supported"), each block
  // also times exp(-2 pi i k.f) under R_AND_POSITION (a convention that is
  // neither is refused); a new complex matrix on the atoms' graph holding
  // every block of its pattern.
  BlochMatrix sample_k(const std::vector<double>& k, PhaseConvention convention) const;

 private:
  // Where the stored blocks of each image (in key order) land in a Bloch
  // matrix: the base-graph local index of each local column of the image
  // graph, and for each stored block its position among the base graph's
  // stored blocks (-1 when the base pattern lacks it). The patterns never
  // change, so this is found once, with the images.
  struct BlochTarget {
    std::vector<int> column;
    std::vector<std::int64_t> block;
  };
  std::vector<BlochTarget> bloch_targets_;
  void plan_bloch_sums();
};

}  // namespace atomic
}  // namespace lorix
