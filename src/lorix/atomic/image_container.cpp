#include "lorix/atomic/image_container.hpp"

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/kernels/complex_product.hpp"
#include "lorix/matrix/block_storage.hpp"
#include "lorix/matrix/thread_split.hpp"
#include "lorix/matrix/value_loops.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix::atomic {

namespace {

// The double nearest to -2 pi: k.R counts cycles.
constexpr double kMinusTwoPi = -6.283185307179586;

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

std::string image_name(const ImageKey& R) {
  return "(" + std::to_string(R[0]) + ", " + std::to_string(R[1]) + ", " + std::to_string(R[2]) + ")";
}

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
  const auto shift_of = [&](int e) {
    const AtomEdge& edge = ad.edges[static_cast<std::size_t>(e)];
    return ImageKey{edge.sx, edge.sy, edge.sz};
  };

  // The shifts of this process's edges, and (0, 0, 0).
  std::vector<int> mine, counts, displs;
  error.capture([&] {
    counts.assign(static_cast<std::size_t>(P), 0);
    displs.assign(static_cast<std::size_t>(P) + 1, 0);
    std::vector<ImageKey> found{ImageKey{0, 0, 0}};
    for (int i = 0; i < n; ++i)
      for (const int e : ad.atom_edges[static_cast<std::size_t>(i)])
        if (shift_of(e) != found.back()) found.push_back(shift_of(e));
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    mine.reserve(3 * found.size());
    for (const ImageKey& R : found) mine.insert(mine.end(), R.begin(), R.end());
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

  // Nothing below exchanges messages: each image's pattern is the part of
  // the atoms' graph that its shift reaches, in that graph's local columns.
  error.capture([&] {
    for (std::size_t j = 0; j + 2 < all.size(); j += 3) keys_.push_back({all[j], all[j + 1], all[j + 2]});
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    const std::size_t M = keys_.size();
    const std::size_t onsite = static_cast<std::size_t>(
        std::lower_bound(keys_.begin(), keys_.end(), ImageKey{0, 0, 0}) - keys_.begin());
    // Edges of one atom mostly share a shift: the last one found is tried first.
    const auto image_of = [&](const ImageKey& R, std::size_t& last) {
      if (keys_[last] != R)
        last = static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), R) - keys_.begin());
      return last;
    };
    std::vector<std::vector<int>> ptr(M), col(M);
    for (auto& p : ptr) p.assign(static_cast<std::size_t>(n) + 1, 0);
    // Count, then fill: row i of image m goes to col[m][ptr[m][i] ...], each
    // row written by one thread.
    parallel_ranges(n, [&](std::int64_t b, std::int64_t e) {
      std::size_t last = onsite;
      for (std::int64_t i = b; i < e; ++i) {
        for (const int edge : ad.atom_edges[static_cast<std::size_t>(i)])
          ++ptr[image_of(shift_of(edge), last)][i + 1];
        ++ptr[onsite][i + 1];
      }
    });
    for (std::size_t m = 0; m < M; ++m) {
      for (int i = 0; i < n; ++i) ptr[m][i + 1] += ptr[m][i];
      col[m].resize(static_cast<std::size_t>(ptr[m][n]));
    }
    parallel_ranges(n, [&](std::int64_t b, std::int64_t e) {
      std::size_t last = onsite;
      for (std::int64_t i = b; i < e; ++i) {
        // ptr[m][i] is the cursor of row i while it fills, then its end.
        for (const int edge : ad.atom_edges[static_cast<std::size_t>(i)]) {
          const std::size_t m = image_of(shift_of(edge), last);
          col[m][static_cast<std::size_t>(ptr[m][i]++)] = ad.edges[static_cast<std::size_t>(edge)].dst;
        }
        col[onsite][static_cast<std::size_t>(ptr[onsite][i]++)] = static_cast<int>(i);
      }
    });
    // Each row ascending without repeats (the stored order of the graph's
    // rows), in one region over the rows: a repeat's slot is marked -1, and
    // only an image that has one is closed up.
    for (std::size_t m = 0; m < M; ++m) {
      for (int i = n; i > 0; --i) ptr[m][i] = ptr[m][i - 1];
      ptr[m][0] = 0;
    }
    const std::unique_ptr<std::atomic<bool>[]> repeats(new std::atomic<bool>[M]);
    for (std::size_t m = 0; m < M; ++m) repeats[m] = false;
    parallel_ranges(n, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i)
        for (std::size_t m = 0; m < M; ++m) {
          const auto first = col[m].begin() + ptr[m][i], end = col[m].begin() + ptr[m][i + 1];
          std::sort(first, end);
          const auto kept = std::unique(first, end);
          if (kept == end) continue;
          std::fill(kept, end, -1);
          repeats[m] = true;
        }
    });
    std::vector<std::uint64_t> lengths;
    std::uint64_t mappings = 0;
    for (std::size_t m = 0; m < M; ++m) {
      std::vector<int>& p = ptr[m];
      std::vector<int>& c = col[m];
      if (repeats[m]) {
        int to = 0;
        for (int i = 0; i < n; ++i) {
          const int from = p[i], end = p[i + 1];
          p[i] = to;
          for (int k = from; k < end; ++k)
            if (c[static_cast<std::size_t>(k)] >= 0) c[static_cast<std::size_t>(to++)] = c[static_cast<std::size_t>(k)];
        }
        p[n] = to;
        c.resize(static_cast<std::size_t>(to));
        c.shrink_to_fit();
      }
      lengths.clear();
      for (int i = 0; i < n; ++i)
        for (int k = p[i]; k < p[i + 1]; ++k)
          lengths.push_back(static_cast<std::uint64_t>(base.block_sizes[i]) *
                            static_cast<std::uint64_t>(base.block_sizes[c[static_cast<std::size_t>(k)]]));
      mappings += page_mappings(lengths.data(), lengths.size(), sizeof(T));
    }
    check_mapping_budget(base, M, mappings);
    for (std::size_t m = 0; m < M; ++m) {
      auto matrix = std::make_unique<Matrix>(base_graph, std::move(ptr[m]), std::move(col[m]));
      matrices_.push_back(matrix.get());
      image_matrices.emplace(keys_[m], std::move(matrix));
    }
  });
  error.agree(base.comm, P);
}

template <typename T, typename Kernel>
std::size_t ImageContainer<T, Kernel>::image_index(const int* R, std::size_t length) const {
  if (length == 3) {
    const ImageKey key{R[0], R[1], R[2]};
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it != keys_.end() && *it == key) return static_cast<std::size_t>(it - keys_.begin());
  }
  throw std::runtime_error("R vector not found in ImageContainer (must be present in AtomicData)");
}

template <typename T, typename Kernel>
typename ImageContainer<T, Kernel>::Matrix& ImageContainer<T, Kernel>::image(const std::vector<int>& R) const {
  return *matrices_[image_index(R.data(), R.size())];
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::check_batch_lengths(std::size_t n_R, std::size_t n_row, std::size_t n_col,
                                                    std::size_t n_data) {
  if (n_row != n_R || n_col != n_R || n_data != n_R)
    throw std::runtime_error("add_blocks: all input lists must have the same length");
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::image_indices(const int* R, std::size_t n, std::uint32_t* out) const {
  std::atomic<bool> missing{false};
  parallel_ranges(static_cast<std::int64_t>(n), [&](std::int64_t b, std::int64_t e) {
    // Neighbouring entries mostly share an image: the last one found is tried first.
    std::uint32_t last = 0;
    for (std::int64_t i = b; i < e && !missing.load(std::memory_order_relaxed); ++i) {
      const int* r = R + 3 * i;
      const ImageKey& at = keys_[last];
      if (at[0] == r[0] && at[1] == r[1] && at[2] == r[2]) {
        out[i] = last;
        continue;
      }
      const ImageKey key{r[0], r[1], r[2]};
      const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
      if (it == keys_.end() || *it != key) {
        missing = true;
        break;
      }
      out[i] = last = static_cast<std::uint32_t>(it - keys_.begin());
    }
  });
  if (missing) image_index(nullptr, 0);  // its error
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::add_block(const std::vector<int>& R, int g_row, int g_col, const ImageBlock& block,
                                          AssemblyMode mode) {
  const std::uint32_t image = static_cast<std::uint32_t>(image_index(R.data(), R.size()));
  add_batch(&image, &g_row, &g_col, ImageBlocks::of_list(&block, 1), mode);
}

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::add_blocks(const std::vector<std::vector<int>>& R, const std::vector<int>& g_row,
                                           const std::vector<int>& g_col, const std::vector<ImageBlock>& blocks,
                                           AssemblyMode mode) {
  valid_assembly_mode(mode);
  check_batch_lengths(R.size(), g_row.size(), g_col.size(), blocks.size());
  std::vector<std::uint32_t> images(R.size());
  for (std::size_t i = 0; i < R.size(); ++i)
    images[i] = static_cast<std::uint32_t>(image_index(R[i].data(), R[i].size()));
  add_batch(images.data(), g_row.data(), g_col.data(), ImageBlocks::of_list(blocks.data(), blocks.size()), mode);
}

namespace {

// Where an entry of a batch goes: a stored block of an owned row (>= 0), or
// add_block's own handling on the calling thread.
constexpr std::int64_t kElsewhere = -1;     // another rank's row, or no valid owner
constexpr std::int64_t kNotInImage = -2;    // an owned row, a block its image lacks
constexpr std::int64_t kWrongShape = -3;    // stored, with other block sizes

// The owned rows that one thread's share of a batch names: whether they come
// in ascending order (repeats allowed), and the first and last of them.
struct RowRun {
  bool ascending = true;
  int first = -1;
  int last = -1;
};

}  // namespace

template <typename T, typename Kernel>
void ImageContainer<T, Kernel>::add_batch(const std::uint32_t* images, const int* g_row, const int* g_col,
                                          const ImageBlocks& blocks, AssemblyMode mode) {
  valid_assembly_mode(mode);
  const std::size_t n = blocks.count;
  if (n == 0) return;
  const DistGraph& layout = *base_graph;
  const int n_rows = layout.n_owned();
  const int first = n_rows > 0 ? layout.owned_global_indices[0] : 0;
  const auto owned = [&](std::size_t i) { return g_row[i] >= first && g_row[i] - first < n_rows; };
  // The local column of global index g in the atoms' graph, or -1.
  const auto local_column = [&](int g) -> int {
    if (g >= first && g - first < n_rows) return g - first;
    const auto& ghosts = layout.ghost_global_indices;
    const auto it = std::lower_bound(ghosts.begin(), ghosts.end(), g);
    return it != ghosts.end() && *it == g ? n_rows + static_cast<int>(it - ghosts.begin()) : -1;
  };

  // Every entry placed, in parallel (nothing is written): blocks of owned rows
  // by their position in the image's storage. Left uninitialised here, so
  // that the threads that fill it are the first to touch its pages.
  const std::unique_ptr<std::int64_t[]> place(new std::int64_t[n]);
  const int parts = omp_get_max_threads();
  std::vector<RowRun> runs(static_cast<std::size_t>(parts));
#pragma omp parallel
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const ItemRange share = static_split(static_cast<std::int64_t>(n), t, nt);
    RowRun run;
    for (std::int64_t i = share.begin; i < share.end; ++i) {
      if (!owned(static_cast<std::size_t>(i))) {
        place[i] = kElsewhere;
        continue;
      }
      const int r = g_row[i] - first;
      run.ascending = run.ascending && run.last <= r;
      if (run.first < 0) run.first = r;
      run.last = r;
      const Matrix& M = *matrices_[images[i]];
      const int c = local_column(g_col[i]);
      const std::int64_t k = c < 0 ? -1 : M.find_block(r, c);
      const ImageBlock block = blocks[static_cast<std::size_t>(i)];
      place[i] = k < 0 ? kNotInImage
                       : (block.rows == layout.block_sizes[r] && block.cols == layout.block_sizes[c] ? k : kWrongShape);
    }
    runs[static_cast<std::size_t>(t)] = run;
  }
  // Rows ascending over the whole list (each thread's runs, and from one
  // thread's last row to the next one's first): the entries of a row are then
  // consecutive among the owned ones, and no reordering is needed.
  bool ascending = true;
  int last_row = -1;
  for (const RowRun& run : runs) {
    if (run.first < 0) continue;
    ascending = ascending && run.ascending && last_row <= run.first;
    last_row = run.last;
  }

  // The checks in list order, on the calling thread: shapes of owned blocks,
  // and of blocks for positions staged before (by this call or earlier).
  const int thread = omp_get_thread_num();
  std::vector<std::size_t> on_caller;  // staged or warned about, on this thread in list order
  std::map<std::tuple<std::uint32_t, int, int>, std::pair<int, int>> staged_shape;
  for (std::size_t i = 0; i < n; ++i) {
    if (place[i] >= 0) continue;
    const ImageBlock b = blocks[i];
    if (place[i] == kWrongShape) {
      const int r = g_row[i] - first, c = local_column(g_col[i]);
      matrices_[images[i]]->check_block_shape(r, c, b.rows, b.cols);
    }
    on_caller.push_back(i);
    if (place[i] == kNotInImage) continue;
    const int owner = layout.find_owner(g_row[i]);
    if (owner < 0 || owner >= layout.size) continue;
    // A later block for a staged position must have its shape.
    auto [it, fresh] = staged_shape.try_emplace({images[i], g_row[i], g_col[i]}, b.rows, b.cols);
    if (fresh) {
      const auto& slot = matrices_[images[i]]->pending_blocks.slot(thread);
      const auto dest = slot.find(owner);
      if (dest != slot.end()) {
        const auto pb = dest->second.find({g_row[i], g_col[i]});
        if (pb != dest->second.end()) it->second = {pb->second.rows, pb->second.cols};
      }
    }
    if (it->second != std::make_pair(b.rows, b.cols))
      throw std::runtime_error("Dimension mismatch in add_block accumulation");
  }

  for (const std::size_t i : on_caller) {
    const ImageBlock b = blocks[i];
    if (place[i] == kNotInImage) {
      std::cerr << ("Warning: Block (row=" + std::to_string(g_row[i]) + ", col=" + std::to_string(g_col[i]) +
                    ") not found in local graph of image " + image_name(keys_[images[i]]) + ". Ignoring.\n")
                << std::flush;
      continue;
    }
    matrices_[images[i]]->add_block(g_row[i], g_col[i], b.values, b.rows, b.cols, mode, b.col_major);
  }
  if (on_caller.size() == n) return;

  const bool insert = mode == AssemblyMode::INSERT;
  const auto apply = [&](std::size_t i) {
    const ImageBlock b = blocks[i];
    merge_values(matrices_[images[i]]->block_data(place[i]), b.values, b.rows, b.cols, insert, b.col_major == 1);
  };
  if (ascending) {
    // The list cut into `parts` pieces of about equal length, each cut moved
    // forward past the entries of the row it falls in, so that every block
    // is written by one thread, its entries in list order.
    std::vector<std::size_t> cut(static_cast<std::size_t>(parts) + 1, n);
    cut[0] = 0;
    for (int p = 1; p < parts; ++p) {
      std::size_t at = std::max(n * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts), cut[p - 1]);
      std::size_t before = at;
      while (before > cut[p - 1] && !owned(before - 1)) --before;
      if (before > cut[p - 1]) {
        const int row = g_row[before - 1];
        while (at < n && (!owned(at) || g_row[at] == row)) ++at;
      }
      cut[p] = at;
    }
#pragma omp parallel
    {
      const int t = omp_get_thread_num(), nt = omp_get_num_threads();
      for (int p = t; p < parts; p += nt)
        for (std::size_t i = cut[p]; i < cut[p + 1]; ++i)
          if (place[i] >= 0) apply(i);
    }
    return;
  }

  // Otherwise the owned entries grouped by row, list order kept within a row
  // (a stable counting sort).
  std::vector<std::int64_t> row_start(static_cast<std::size_t>(n_rows) + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (place[i] >= 0) ++row_start[static_cast<std::size_t>(g_row[i] - first) + 1];
  for (int r = 0; r < n_rows; ++r) row_start[r + 1] += row_start[r];
  const std::int64_t n_owned_entries = row_start[n_rows];
  std::vector<std::size_t> order(static_cast<std::size_t>(n_owned_entries));
  {
    std::vector<std::int64_t> fill(row_start.begin(), row_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      if (place[i] >= 0) order[static_cast<std::size_t>(fill[g_row[i] - first]++)] = i;
  }
#pragma omp parallel
  {
    // Rows split so that each thread gets about the same number of entries.
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const auto first_row = [&](int part) -> int {
      if (part >= nt) return n_rows;
      const std::int64_t want = n_owned_entries * part / nt;
      return static_cast<int>(std::lower_bound(row_start.begin(), row_start.end(), want) - row_start.begin());
    };
    const std::int64_t begin = row_start[first_row(t)], end = row_start[first_row(t + 1)];
    for (std::int64_t e = begin; e < end; ++e) apply(order[static_cast<std::size_t>(e)]);
  }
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
  if (k.size() != 3)
    throw std::runtime_error("Only single k-point (3,) supported: a k-point has 3 components, and " +
                             std::to_string(k.size()) + (k.size() == 1 ? " was" : " were") + " given");
  valid_phase_convention(convention);
  const DistGraph& base = *base_graph;
  const AtomicData& ad = *atomic_data;
  const bool with_position = convention != PhaseConvention::R_ONLY;
  const FractionalMap fractional(ad.cell);
  BlochMatrix result(base_graph);
  const int n_rows = base.n_owned();

  std::vector<ComplexParts> phases;
  for (const ImageKey& R : keys_) phases.push_back(phase_of(k, R[0], R[1], R[2]));
  int widest = 0;
  for (int i = 0; i < n_rows; ++i) widest = std::max(widest, result.row_ptr[i + 1] - result.row_ptr[i]);
  std::vector<char> written_by_thread(static_cast<std::size_t>(omp_get_max_threads()) * widest);

  // One region over pieces of the rows (a thread slowed by other work on its
  // core leaves its last pieces to the others); within a row the images
  // come in key order, so every result block receives its terms in that
  // order. Every image stores its blocks on the atoms' graph, in the order
  // of its rows: a block's column is found in the result's row by a search.
  constexpr int kPiecesPerThread = 8;
  parallel_pieces(n_rows, kPiecesPerThread, [&](std::int64_t row_begin, std::int64_t row_end) {
    // The first term of a block is stored (plus zero, as adding it to the
    // zero block would give), so fresh storage is written once and never
    // read first: a read would map the zero page, and the write then fault
    // again. A block that no image reaches stays untouched, and zero.
    char* written = written_by_thread.data() + static_cast<std::size_t>(omp_get_thread_num()) * widest;
    for (int i = static_cast<int>(row_begin); i < row_end; ++i) {
      const int* row_cols = result.col_ind.data() + result.row_ptr[i];
      const int row_length = result.row_ptr[i + 1] - result.row_ptr[i];
      std::fill_n(written, row_length, 0);
      for (std::size_t m = 0; m < matrices_.size(); ++m) {
        const Matrix& M = *matrices_[m];
        for (int kk = M.row_ptr[i]; kk < M.row_ptr[i + 1]; ++kk) {
          const int b = M.col_ind[kk];
          const int at = static_cast<int>(std::lower_bound(row_cols, row_cols + row_length, b) - row_cols);
          if (at == row_length || row_cols[at] != b) continue;
          const std::int64_t kr = result.row_ptr[i] + at;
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
          const std::int64_t len = static_cast<std::int64_t>(base.block_sizes[i]) * base.block_sizes[b];
          if (written[static_cast<std::size_t>(at)]) {
            for (std::int64_t e = 0; e < len; ++e) {
              dst[2 * e] += factor.re * src[e];
              dst[2 * e + 1] += factor.im * src[e];
            }
          } else {
            for (std::int64_t e = 0; e < len; ++e) {
              dst[2 * e] = 0.0 + factor.re * src[e];
              dst[2 * e + 1] = 0.0 + factor.im * src[e];
            }
            written[static_cast<std::size_t>(at)] = 1;
          }
        }
      }
    }
  });
  return result;
}

template class ImageContainer<double, BLASKernel>;

}  // namespace lorix::atomic
