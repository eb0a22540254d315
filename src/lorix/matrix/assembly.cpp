#include <omp.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lorix/graph/mpi_env.hpp"
#include "lorix/graph/rank_exchange.hpp"
#include "lorix/matrix/block_spmat.hpp"

namespace lorix {

namespace {

// One whole line per call, so that lines of concurrent threads do not mix.
void warn(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// dst (column-major, rows x cols) = or += src in the given layout.
template <typename T>
void merge_values(T* dst, const T* src, int rows, int cols, bool insert, bool col_major) {
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (col_major) {
    if (insert)
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    else
      for (std::size_t i = 0; i < n; ++i) dst[i] += src[i];
    return;
  }
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) {
      const T v = src[static_cast<std::size_t>(r) * cols + c];
      T& d = dst[r + static_cast<std::size_t>(c) * rows];
      if (insert)
        d = v;
      else
        d += v;
    }
}

}  // namespace

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::check_block_shape(int local_row, int local_col, int rows, int cols) const {
  const int R = graph->block_sizes[local_row];
  const int C = graph->block_sizes[local_col];
  if (rows == R && cols == C) return;
  std::ostringstream msg;
  msg << "\n Dimension mismatch in update_local_block (DEBUG): "
      << "Row: " << local_row << " (Expected: " << R << ", Got: " << rows << ") \n"
      << "Col: " << local_col << " (Expected: " << C << ", Got: " << cols << ") \n";
  throw std::runtime_error(msg.str());
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::apply_to_block(std::int64_t k, const T* data, int rows, int cols, int mode,
                                           int col_major) {
  merge_values(block_data(k), data, rows, cols, mode == static_cast<int>(AssemblyMode::INSERT), col_major == 1);
}

template <typename T, typename Kernel>
bool BlockSpMat<T, Kernel>::update_local_block(int local_row, int local_col, const T* data, int rows,
                                               int cols, AssemblyMode mode, int col_major) {
  if (local_row < 0 || local_row >= static_cast<int>(row_ptr.size()) - 1)
    throw std::out_of_range("Local index out of range");
  const std::int64_t k = find_block(local_row, local_col);
  if (k < 0) return false;
  check_block_shape(local_row, local_col, rows, cols);
  apply_to_block(k, data, rows, cols, static_cast<int>(mode), col_major);
  return true;
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::add_block(int g_row, int g_col, const T* data, int rows, int cols,
                                      AssemblyMode mode, int col_major) {
  const int owner = graph->find_owner(g_row);  // "Graph not constructed" without rank offsets
  if (owner == graph->rank) {
    const auto r = graph->global_to_local.find(g_row);
    const auto c = graph->global_to_local.find(g_col);
    if (r != graph->global_to_local.end() && c != graph->global_to_local.end() &&
        update_local_block(r->second, c->second, data, rows, cols, mode, col_major))
      return;
    warn("Warning: Block (row=" + std::to_string(g_row) + ", col=" + std::to_string(g_col) +
         ") not found in local graph. Ignoring.");
    return;
  }
  if (owner < 0 || owner >= graph->size) {
    warn("Warning: Block (row=" + std::to_string(g_row) + ", col=" + std::to_string(g_col) +
         ") belongs to invalid rank " + std::to_string(owner) + ". Ignoring.");
    return;
  }
  if (rows < 0 || cols < 0)
    throw std::invalid_argument("add_block: negative block shape (" + std::to_string(rows) + ", " +
                                std::to_string(cols) + ")");
  auto& staged = pending_blocks.slot(omp_get_thread_num())[owner];
  const bool insert = mode == AssemblyMode::INSERT;
  auto it = staged.find({g_row, g_col});
  if (it != staged.end()) {
    PendingBlock<T>& pb = it->second;
    if (pb.rows != rows || pb.cols != cols) throw std::runtime_error("Dimension mismatch in add_block accumulation");
    if (insert) pb.mode = static_cast<std::int32_t>(AssemblyMode::INSERT);
    merge_values(pb.data.data(), data, rows, cols, insert, col_major == 1);
    return;
  }
  PendingBlock<T> pb;
  pb.row = g_row;
  pb.col = g_col;
  pb.rows = rows;
  pb.cols = cols;
  pb.mode = static_cast<std::int32_t>(mode);
  pb.data.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  merge_values(pb.data.data(), data, rows, cols, true, col_major == 1);
  staged.emplace(std::make_pair(g_row, g_col), std::move(pb));
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::assemble() {
  assemble_after(DeferredError{});
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::assemble_after(DeferredError failure) {
  if (graph->is_serial()) {
    pending_blocks.clear();
    norms_valid = false;
    failure.agree(graph->comm, graph->size);
    return;
  }
  const int P = graph->size;

  std::vector<std::uint64_t> send_counts(P, 0);
  std::vector<std::uint64_t> pos;
  std::vector<char> send_buf;
  try {
    for (int s = 0; s < pending_blocks.size(); ++s)
      for (const auto& [dest, blocks] : pending_blocks[s])
        for (const auto& entry : blocks)
          send_counts[dest] += kBlockMessageHeader + entry.second.data.size() * sizeof(T);
    std::uint64_t total = 0;
    for (auto c : send_counts) total += c;
    send_buf.assign(total, 0);
    pos.assign(static_cast<std::size_t>(P), 0);
  } catch (const std::bad_alloc&) {
    // Nothing is sent; the exchange below raises the failure everywhere.
    std::fill(send_counts.begin(), send_counts.end(), 0);
    send_buf.clear();
    failure.note(ErrorKind::Runtime, "assemble: out of memory while packing staged blocks");
  }
  const ExchangePlan plan = plan_exchange(graph->comm, P, std::move(send_counts));
  if (!send_buf.empty()) {
    std::copy(plan.send_displs.begin(), plan.send_displs.end() - 1, pos.begin());
    for (int s = 0; s < pending_blocks.size(); ++s)
      for (const auto& [dest, blocks] : pending_blocks[s])
        for (const auto& entry : blocks) {
          const PendingBlock<T>& pb = entry.second;
          const BlockMessage head{pb.row, pb.col, pb.rows, pb.cols, pb.mode};
          std::memcpy(send_buf.data() + pos[dest], &head, kBlockMessageHeader);
          pos[dest] += kBlockMessageHeader;
          const std::size_t bytes = pb.data.size() * sizeof(T);
          if (bytes > 0) std::memcpy(send_buf.data() + pos[dest], pb.data.data(), bytes);
          pos[dest] += bytes;
        }
  }
  const std::vector<char> recv_buf = exchange_planned(std::move(send_buf), plan, graph->comm, MPI_BYTE, &failure);

  // Apply every record; a bad one is remembered and skipped, so that the
  // others still land and every rank learns of the failure below. A rank
  // short of memory stops applying and still joins the agreement.
  std::vector<T> values;
  failure.capture([&] {
    for (int src = 0; src < P; ++src) {
      std::uint64_t at = plan.recv_displs[src];
      const std::uint64_t end = plan.recv_displs[src + 1];
      while (at < end) {
        BlockMessage head;
        if (end - at < kBlockMessageHeader) {
          failure.note(ErrorKind::Runtime, "assemble: truncated block record from rank " + std::to_string(src));
          break;
        }
        std::memcpy(&head, recv_buf.data() + at, kBlockMessageHeader);
        const std::uint64_t n = head.rows < 0 || head.cols < 0
                                    ? 0
                                    : static_cast<std::uint64_t>(head.rows) * static_cast<std::uint64_t>(head.cols);
        if (head.rows < 0 || head.cols < 0 || (end - at - kBlockMessageHeader) / sizeof(T) < n) {
          failure.note(ErrorKind::Runtime, "assemble: malformed block record from rank " + std::to_string(src));
          break;
        }
        const char* payload = recv_buf.data() + at + kBlockMessageHeader;
        at += kBlockMessageHeader + n * sizeof(T);

        const auto r = graph->global_to_local.find(head.row);
        if (r == graph->global_to_local.end() || r->second >= graph->n_owned()) {
          warn("Warning: Received block for non-owned row " + std::to_string(head.row) + ". Ignoring.");
          continue;
        }
        const auto c = graph->global_to_local.find(head.col);
        const std::int64_t k = (c == graph->global_to_local.end() || c->second == -1) ? -1 : find_block(r->second, c->second);
        if (k < 0) {
          warn("Warning: Received block (row=" + std::to_string(head.row) + ", col=" + std::to_string(head.col) +
               ") not in graph. Ignoring.");
          continue;
        }
        try {
          check_block_shape(r->second, c->second, head.rows, head.cols);
        } catch (const std::runtime_error& e) {
          failure.note(ErrorKind::Runtime, e.what());
          continue;
        }
        // Values in the message need not be aligned for T.
        values.resize(n);
        if (n > 0) std::memcpy(values.data(), payload, n * sizeof(T));
        apply_to_block(k, values.data(), head.rows, head.cols, head.mode, 1);
      }
    }
  });
  pending_blocks.clear();
  norms_valid = false;
  failure.agree(graph->comm, P);
}

#define LORIX_ASSEMBLY_MEMBERS(T)                                                                    \
  template void BlockSpMat<T>::check_block_shape(int, int, int, int) const;                          \
  template void BlockSpMat<T>::apply_to_block(std::int64_t, const T*, int, int, int, int);           \
  template bool BlockSpMat<T>::update_local_block(int, int, const T*, int, int, AssemblyMode, int);  \
  template void BlockSpMat<T>::add_block(int, int, const T*, int, int, AssemblyMode, int);           \
  template void BlockSpMat<T>::assemble();                                                           \
  template void BlockSpMat<T>::assemble_after(DeferredError);

LORIX_FOR_EACH_SCALAR(LORIX_ASSEMBLY_MEMBERS)

}  // namespace lorix
