#include "lorix/atomic/image_container.hpp"

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/kernels/complex_product.hpp"
#include "lorix/matrix/block_storage.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix::atomic {

namespace {

// The double nearest to -2 pi: k.R counts cycles.
constexpr double kMinusTwoPi = -6.283185307179586;

// The first exception thrown by any thread of a parallel region, raised by
// the calling thread once the region has ended.
class RegionError {
 public:
  void capture() noexcept {
#pragma omp critical(lorix_region_error)
    if (!first_) first_ = std::current_exception();
  }
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

// The cell's rows are the lattice vectors: d = f C, so f = d C^-1. Without a
// cell (|det| < 1e-9) f is d itself.
struct FractionalMap {
  bool identity = true;
  double inv[3][3] = {};

  explicit FractionalMap(const std::vector<double>& cell) {
    if (cell.size() < 9) return;
    const double* c = cell.data();
    const double det = c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
                       c[2] * (c[3] * c[7] - c[4] * c[6]);
    if (std::fabs(det) < 1e-9) return;
    identity = false;
    // Adjugate over the determinant.
    inv[0][0] = (c[4] * c[8] - c[5] * c[7]) / det;
    inv[0][1] = (c[2] * c[7] - c[1] * c[8]) / det;
    inv[0][2] = (c[1] * c[5] - c[2] * c[4]) / det;
    inv[1][0] = (c[5] * c[6] - c[3] * c[8]) / det;
    inv[1][1] = (c[0] * c[8] - c[2] * c[6]) / det;
    inv[1][2] = (c[2] * c[3] - c[0] * c[5]) / det;
    inv[2][0] = (c[3] * c[7] - c[4] * c[6]) / det;
    inv[2][1] = (c[1] * c[6] - c[0] * c[7]) / det;
    inv[2][2] = (c[0] * c[4] - c[1] * c[3]) / det;
  }

  std::array<double, 3> operator()(const std::array<double, 3>& d) const {
    if (identity) return d;
    std::array<double, 3> f;
    for (int s = 0; s < 3; ++s) f[s] = (d[0] * inv[0][s] + d[1] * inv[1][s]) + d[2] * inv[2][s];
    return f;
  }
};

// Mappings kept free beyond those of the images: thread stacks, MPI's
// shared segments, the allocator's arenas and later matrices need them.
constexpr long long kMappingReserve = 4096;

// Lengths of the blocks that an image's matrix stores on this process, in
// its placement order: each row's owned columns, then the others, each
// ascending (the order of the graph's local indices). Rows are sorted.
const std::vector<std::uint64_t>& image_block_lengths(const DistGraph& base, const std::vector<std::vector<int>>& rows,
                                                      std::vector<std::uint64_t>& lengths) {
  lengths.clear();
  const int n = base.n_owned();
  const int first = n > 0 ? base.owned_global_indices[0] : 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t height = static_cast<std::uint64_t>(base.block_sizes[i]);
    for (const bool owned : {true, false})
      for (const int c : rows[i])
        if ((c >= first && c - first < n) == owned)
          lengths.push_back(height * static_cast<std::uint64_t>(base.block_sizes[base.global_to_local.at(c)]));
  }
  return lengths;
}

// Refuses images whose pages would take more memory mappings here than the
// kernel's limit leaves after kMappingReserve: past the limit a new thread
// fails and ends the process, and pages merged there could no longer be
// unmapped one by one. Local: the caller agrees on it.
void check_mapping_budget(const DistGraph& base, std::size_t images, std::uint64_t mappings) {
  const MappingCount count = mapping_count();
  if (count.limit < 0 || count.in_use < 0) return;
  const long long need = static_cast<long long>(mappings);
  const long long left = std::max<long long>(0, count.limit - count.in_use - kMappingReserve);
  if (need <= left) return;
  throw memory_error("ImageContainer: " + std::to_string(images) + " lattice images need " + std::to_string(need) +
                     " memory mappings " +
                     (base.is_serial() ? std::string("on this process") : "on rank " + std::to_string(base.rank)) +
                     ", and the kernel's limit (vm.max_map_count = " + std::to_string(count.limit) + ") leaves " +
                     std::to_string(left) + " (" + std::to_string(count.in_use) + " in use, " +
                     std::to_string(kMappingReserve) +
                     " kept for threads, MPI and the allocator): use a smaller r_max (fewer images), or raise "
                     "vm.max_map_count");
}

ComplexParts phase_of(const std::vector<double>& k, double x, double y, double z) {
  const double theta = ((k[0] * x + k[1] * y) + k[2] * z) * kMinusTwoPi;
  return {std::cos(theta), std::sin(theta)};
}

}  // namespace

template <typename T, typename Kernel>
ImageContainer<T, Kernel>::ImageContainer(std::shared_ptr<const AtomicData> atoms)
    : atomic_data(std::move(atoms)) {
  if (!atomic_data) throw std::invalid_argument("ImageContainer needs an AtomicData");
  // Checked locally: an AtomicData without atoms has no communicator size to
  // agree over, and from_points gives one on every rank alike.
  if (!atomic_data->graph)
    throw std::runtime_error("ImageContainer needs an AtomicData with a neighbour graph (this one has no atoms)");
  base_graph = atomic_data->graph;
  const AtomicData& ad = *atomic_data;
  const DistGraph& base = *base_graph;
  require_mpi_for(base.comm, base.size);
  const int n = base.n_owned();
  const int P = base.is_serial() ? 1 : base.size;
  // A failure on one rank (memory above all) is agreed before the next
  // exchange, so that the other ranks raise it too instead of waiting.
  DeferredError error;

  // Columns (global indices) of every owned row, per shift found here.
  std::map<ImageKey, std::vector<std::vector<int>>> local;
  std::vector<int> mine, counts, displs;
  error.capture([&] {
    counts.assign(static_cast<std::size_t>(P), 0);
    displs.assign(static_cast<std::size_t>(P) + 1, 0);
    for (int i = 0; i < n; ++i) {
      for (const int e : ad.atom_edges[static_cast<std::size_t>(i)]) {
        const AtomEdge& edge = ad.edges[static_cast<std::size_t>(e)];
        auto& rows =
            local.try_emplace(ImageKey{edge.sx, edge.sy, edge.sz}, static_cast<std::size_t>(n)).first->second;
        rows[static_cast<std::size_t>(i)].push_back(base.global_index(edge.dst));
      }
    }
    auto& onsite = local.try_emplace(ImageKey{0, 0, 0}, static_cast<std::size_t>(n)).first->second;
    for (int i = 0; i < n; ++i) onsite[static_cast<std::size_t>(i)].push_back(base.owned_global_indices[i]);
    mine.reserve(3 * local.size());
    for (const auto& entry : local) mine.insert(mine.end(), entry.first.begin(), entry.first.end());
  });
  error.agree(base.comm, P);

  // The union of every process's shifts, identical everywhere.
  std::vector<int> all;
  if (P > 1) {
    const int count = static_cast<int>(mine.size());
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, base.comm);
    for (int p = 0; p < P; ++p) displs[p + 1] = displs[p] + counts[p];
    error.capture([&] { all.assign(static_cast<std::size_t>(displs[P]), 0); });
    error.agree(base.comm, P);
    MPI_Allgatherv(mine.data(), count, MPI_INT, all.data(), counts.data(), displs.data(), MPI_INT, base.comm);
  } else {
    all = std::move(mine);
  }

  std::vector<ImageKey> keys;
  error.capture([&] {
    for (std::size_t j = 0; j + 2 < all.size(); j += 3) keys.push_back({all[j], all[j + 1], all[j + 2]});
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::uint64_t> lengths;
    std::uint64_t mappings = 0;
    for (auto& [R, rows] : local) {
      for (auto& row : rows) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
      }
      mappings += page_mappings(image_block_lengths(base, rows, lengths), sizeof(T));
    }
    check_mapping_budget(base, keys.size(), mappings);
  });
  error.agree(base.comm, P);

  const std::vector<int> sizes(base.block_sizes.begin(), base.block_sizes.begin() + n);
  for (const ImageKey& R : keys) {
    std::shared_ptr<DistGraph> graph;
    std::vector<std::vector<int>> cols;
    error.capture([&] {
      auto found = local.find(R);
      if (found != local.end())
        cols = std::move(found->second);
      else
        cols.resize(static_cast<std::size_t>(n));
      graph = DistGraph::on_same_communicator(base);
    });
    // Also raises what building the previous image's matrix met.
    error.agree(base.comm, P);
    graph->construct_distributed(base.owned_global_indices, sizes, cols);
    error.capture([&] {
      image_graphs.emplace(R, graph);
      image_matrices.emplace(R, std::make_unique<Matrix>(graph));
    });
  }
  error.capture([&] { plan_bloch_sums(); });
  error.agree(base.comm, P);
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::plan_bloch_sums() {
  const DistGraph& base = *base_graph;
  bloch_targets_.clear();
  bloch_targets_.reserve(image_matrices.size());
  for (const auto& entry : image_matrices) {
    const Matrix& M = *entry.second;
    const DistGraph& g = *M.graph;
    BlochTarget target;
    target.column.resize(static_cast<std::size_t>(g.n_local()));
    for (int c = 0; c < g.n_local(); ++c) {
      const auto it = base.global_to_local.find(g.global_index(c));
      if (it == base.global_to_local.end()) throw std::runtime_error("Image graph column not found in base graph");
      target.column[static_cast<std::size_t>(c)] = it->second;
    }
    target.block.assign(M.col_ind.size(), -1);
    for (int i = 0; i < base.n_owned(); ++i)
      for (int kk = M.row_ptr[i]; kk < M.row_ptr[i + 1]; ++kk) {
        const int b = target.column[static_cast<std::size_t>(M.col_ind[kk])];
        for (int kb = base.adj_ptr[i]; kb < base.adj_ptr[i + 1]; ++kb)
          if (base.adj_ind[kb] == b) {
            target.block[static_cast<std::size_t>(kk)] = kb;
            break;
          }
      }
    bloch_targets_.push_back(std::move(target));
  }
}

template <typename T, typename Kernel>
typename ImageContainer<T, Kernel>::Matrix& ImageContainer<T, Kernel>::image(const std::vector<int>& R) const {
  const auto it = R.size() == 3 ? image_matrices.find(ImageKey{R[0], R[1], R[2]}) : image_matrices.end();
  if (it == image_matrices.end())
    throw std::runtime_error("R vector not found in ImageContainer (must be present in AtomicData)");
  return *it->second;
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::check_batch_lengths(std::size_t n_R, std::size_t n_row, std::size_t n_col,
                                                    std::size_t n_data) {
  if (n_row != n_R || n_col != n_R || n_data != n_R)
    throw std::runtime_error("add_blocks: all input lists must have the same length");
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::add_blocks(const std::vector<std::vector<int>>& R, const std::vector<int>& g_row,
                                           const std::vector<int>& g_col, const std::vector<ImageBlock>& blocks,
                                           AssemblyMode mode) {
  valid_assembly_mode(mode);
  check_batch_lengths(R.size(), g_row.size(), g_col.size(), blocks.size());
  const std::size_t n = R.size();
  std::vector<Matrix*> target(n);
  for (std::size_t i = 0; i < n; ++i) target[i] = &image(R[i]);

  // Every image shares the base graph's owned rows and owners.
  const DistGraph& layout = *base_graph;
  const int n_rows = layout.n_owned();
  const int thread = omp_get_thread_num();
  std::vector<int> local_row(n, -1), local_col(n, -1);
  std::vector<std::size_t> on_caller;  // staged or warned about, on this thread in list order
  std::map<std::tuple<const Matrix*, int, int>, std::pair<int, int>> staged_shape;
  for (std::size_t i = 0; i < n; ++i) {
    const ImageBlock& b = blocks[i];
    const DistGraph& g = *target[i]->graph;
    const int owner = layout.find_owner(g_row[i]);
    if (owner == layout.rank) {
      const auto r = g.global_to_local.find(g_row[i]);
      const auto c = g.global_to_local.find(g_col[i]);
      if (r != g.global_to_local.end() && c != g.global_to_local.end() && target[i]->find_block(r->second, c->second) >= 0) {
        target[i]->check_block_shape(r->second, c->second, b.rows, b.cols);
        local_row[i] = r->second;
        local_col[i] = c->second;
      } else {
        on_caller.push_back(i);  // add_block warns and skips it
      }
      continue;
    }
    on_caller.push_back(i);
    if (owner < 0 || owner >= layout.size) continue;
    // A later block for a staged position must have its shape.
    auto [it, fresh] = staged_shape.try_emplace({target[i], g_row[i], g_col[i]}, b.rows, b.cols);
    if (fresh) {
      const auto& slot = target[i]->pending_blocks.slot(thread);
      const auto dest = slot.find(owner);
      if (dest != slot.end()) {
        const auto pb = dest->second.find({g_row[i], g_col[i]});
        if (pb != dest->second.end()) it->second = {pb->second.rows, pb->second.cols};
      }
    }
    if (it->second != std::make_pair(b.rows, b.cols))
      throw std::runtime_error("Dimension mismatch in add_block accumulation");
  }

  for (const std::size_t i : on_caller)
    target[i]->add_block(g_row[i], g_col[i], blocks[i].values, blocks[i].rows, blocks[i].cols, mode,
                         blocks[i].col_major);

  // Owned entries grouped by row, list order kept within a row (a stable
  // counting sort), so that every block is written by one thread only.
  std::vector<std::int64_t> row_start(static_cast<std::size_t>(n_rows) + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (local_row[i] >= 0) ++row_start[static_cast<std::size_t>(local_row[i]) + 1];
  for (int r = 0; r < n_rows; ++r) row_start[r + 1] += row_start[r];
  const std::int64_t n_owned_entries = row_start[n_rows];
  if (n_owned_entries == 0) return;
  std::vector<std::size_t> order(static_cast<std::size_t>(n_owned_entries));
  {
    std::vector<std::int64_t> fill(row_start.begin(), row_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      if (local_row[i] >= 0) order[static_cast<std::size_t>(fill[local_row[i]]++)] = i;
  }
  RegionError error;
#pragma omp parallel
  {
    // Rows split so that each thread gets about the same number of entries.
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const auto first_row = [&](int part) -> int {
      if (part >= nt) return n_rows;
      const std::int64_t want = n_owned_entries * part / nt;
      return static_cast<int>(std::lower_bound(row_start.begin(), row_start.end(), want) - row_start.begin());
    };
    try {
      const std::int64_t begin = row_start[first_row(t)], end = row_start[first_row(t + 1)];
      for (std::int64_t e = begin; e < end; ++e) {
        const std::size_t i = order[static_cast<std::size_t>(e)];
        const ImageBlock& b = blocks[i];
        target[i]->update_local_block(local_row[i], local_col[i], b.values, b.rows, b.cols, mode, b.col_major);
      }
    } catch (...) {
      error.capture();
    }
  }
  error.rethrow();
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::assemble() {
  // The later images are still delivered after a failure; the first one is
  // agreed at the end, so that every rank raises it, also where an image's
  // own assemble raised it on some ranks only.
  DeferredError first;
  for (auto& entry : image_matrices) first.capture([&] { entry.second->assemble(); });
  first.agree(base_graph->comm, base_graph->is_serial() ? 1 : base_graph->size);
}

template <typename T, typename Kernel>
typename ImageContainer<T, Kernel>::BlochMatrix ImageContainer<T, Kernel>::sample_k(
    const std::vector<double>& k, PhaseConvention convention) const {
  if (k.size() != 3) throw std::runtime_error("Only single k-point (3,) supported");
  valid_phase_convention(convention);
  const DistGraph& base = *base_graph;
  const AtomicData& ad = *atomic_data;
  const bool with_position = convention != PhaseConvention::R_ONLY;
  const FractionalMap fractional(ad.cell);
  BlochMatrix result(base_graph);
  const int n_rows = base.n_owned();

  std::vector<ComplexParts> phases;
  std::vector<const Matrix*> matrices;
  for (const auto& [R, M] : image_matrices) {
    phases.push_back(phase_of(k, R[0], R[1], R[2]));
    matrices.push_back(M.get());
  }

  // One region over the rows; within a row the images come in key order, so
  // every result block receives its terms in that order.
  RegionError error;
  parallel_ranges(n_rows, [&](std::int64_t row_begin, std::int64_t row_end) {
    try {
      for (int i = static_cast<int>(row_begin); i < row_end; ++i) {
        // Fresh storage reads as zero, but reading it first and writing it
        // then costs a second page fault: write the row's zeros first.
        for (std::int64_t kb = result.row_ptr[i]; kb < result.row_ptr[i + 1]; ++kb)
          std::fill_n(result.block_data(kb), result.block_lengths[static_cast<std::size_t>(kb)],
                      std::complex<double>());
        for (std::size_t m = 0; m < matrices.size(); ++m) {
          const Matrix& M = *matrices[m];
          const DistGraph& g = *M.graph;
          const BlochTarget& target = bloch_targets_[m];
          for (int kk = M.row_ptr[i]; kk < M.row_ptr[i + 1]; ++kk) {
            const std::int64_t kr = target.block[static_cast<std::size_t>(kk)];
            if (kr < 0) continue;
            const int c = M.col_ind[kk];
            const int b = target.column[static_cast<std::size_t>(c)];
            const int rows = g.block_sizes[i], cols = g.block_sizes[c];
            result.check_block_shape(i, b, rows, cols);
            ComplexParts factor = phases[m];
            if (with_position) {
              const auto f =
                  fractional({ad.pos_x[b] - ad.pos_x[i], ad.pos_y[b] - ad.pos_y[i], ad.pos_z[b] - ad.pos_z[i]});
              const ComplexParts shift = phase_of(k, f[0], f[1], f[2]);
              factor = complex_product(factor.re, factor.im, shift.re, shift.im);
            }
            // std::complex<double> is laid out as (re, im) pairs.
            double* dst = reinterpret_cast<double*>(result.block_data(kr));
            const double* src = M.block_data(kk);
            const std::int64_t len = static_cast<std::int64_t>(rows) * cols;
            for (std::int64_t e = 0; e < len; ++e) {
              dst[2 * e] += factor.re * src[e];
              dst[2 * e + 1] += factor.im * src[e];
            }
          }
        }
      }
    } catch (...) {
      error.capture();
    }
  });
  error.rethrow();
  return result;
}

template class ImageContainer<double, BLASKernel>;

}  // namespace lorix::atomic
