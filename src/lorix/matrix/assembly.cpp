/*
 * Writes dense blocks into a distributed block-sparse matrix, at once where this rank owns the row
 * and through a collective exchange where another rank does. A block for a remote row is staged
 * per destination, merged with an earlier one for the same position, and later packed as a header
 * followed by its values. The receiving rank first parses and checks all records, agrees with the
 * others that nobody failed, and only then changes its values. Writes can also be collected in a
 * per-call staging object, so that a failed call leaves the matrix untouched. Staged blocks are
 * kept until an assembly gets as far as writing.
 */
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
#include "lorix/matrix/value_loops.hpp"

namespace lorix {

namespace {

// One whole line per call, so that lines of concurrent threads do not mix.
// It never throws: a line that cannot be built for lack of memory is dropped.
template <typename Build>
void warn(Build&& build) noexcept {
  try {
    std::cerr << (build() + "\n") << std::flush;
  } catch (...) {
  }
}

std::string block_name(int g_row, int g_col) {
  return "(row=" + std::to_string(g_row) + ", col=" + std::to_string(g_col) + ")";
}

// A received record that applying reaches: its offset in the received
// payload and its stored block, or why it is skipped.
struct ReceivedRecord {
  // Points at the record's header; the values start kBlockMessageHeader bytes later.
  std::uint64_t at;
  // Index of the stored block when not negative, otherwise one of the codes below.
  std::int64_t k;
};
constexpr std::int64_t kRowNotOwned = -1;  // warned
constexpr std::int64_t kNotInGraph = -2;   // warned
// No branch of the applying loop handles this code, so such a record is passed over there without
// a warning.
constexpr std::int64_t kWrongShape = -3;   // its error is raised after the others are in

}  // namespace

// Looks both sizes up by local index. The received path catches this runtime_error and defers it,
// so the exception type matters there.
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

// Checks nothing itself: k must be a valid block index and the shape already verified. The mode is
// an int because it may come straight from a message header; any value but INSERT accumulates.
template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::apply_to_block(std::int64_t k, const T* data, int rows, int cols, int mode,
                                           int col_major) {
  merge_values(block_data(k), data, rows, cols, mode == static_cast<int>(AssemblyMode::INSERT), col_major == 1);
}

// Returns false when the row is valid but holds no block in that column, which place_block turns
// into a warning. A bad row index or a wrong shape throws before any value is touched.
template <typename T, typename Kernel>
bool BlockSpMat<T, Kernel>::update_local_block(int local_row, int local_col, const T* data, int rows,
                                               int cols, AssemblyMode mode, int col_major) {
  valid_assembly_mode(mode);
  if (local_row < 0 || local_row >= static_cast<int>(row_ptr.size()) - 1)
    throw std::out_of_range("Local index out of range");
  const std::int64_t k = find_block(local_row, local_col);
  if (k < 0) return false;
  check_block_shape(local_row, local_col, rows, cols);
  apply_to_block(k, data, rows, cols, static_cast<int>(mode), col_major);
  return true;
}

// Without a call object, an owned block is written immediately, while a remote one waits in
// pending_blocks for the next assemble.
template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::add_block(int g_row, int g_col, const T* data, int rows, int cols,
                                      AssemblyMode mode, int col_major) {
  place_block(nullptr, g_row, g_col, data, rows, cols, mode, col_major);
}

// With `call` set, nothing in the matrix or in pending_blocks changes here: owned writes go to
// call->local and remote ones to call->remote, both carried out by assemble_after.
template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::place_block(CallStaging* call, int g_row, int g_col, const T* data, int rows, int cols,
                                        AssemblyMode mode, int col_major) {
  valid_assembly_mode(mode);
  const int owner = graph->find_owner(g_row);  // "Graph not constructed" without rank offsets
  if (owner == graph->rank) {
    const auto r = graph->global_to_local.find(g_row);
    const auto c = graph->global_to_local.find(g_col);
    if (r != graph->global_to_local.end() && c != graph->global_to_local.end()) {
      if (call == nullptr) {
        if (update_local_block(r->second, c->second, data, rows, cols, mode, col_major)) return;
      } else {
        const std::int64_t k = find_block(r->second, c->second);
        if (k >= 0) {
          // Checked now because the later replay of call->local applies the write without looking
          // at the shape.
          check_block_shape(r->second, c->second, rows, cols);
          // Only the pointer to the caller's values is kept, so that array must stay alive and
          // unchanged until assemble_after has run.
          call->local.push_back({k, data, rows, cols, static_cast<int>(mode), col_major});
          return;
        }
      }
    }
    warn([&] { return "Warning: Block " + block_name(g_row, g_col) + " not found in local graph. Ignoring."; });
    return;
  }
  if (owner < 0 || owner >= graph->size) {
    warn([&] {
      return "Warning: Block " + block_name(g_row, g_col) + " belongs to invalid rank " + std::to_string(owner) +
             ". Ignoring.";
    });
    return;
  }
  // Must precede the resize below, where a negative size cast to size_t would become enormous.
  // Zero is allowed.
  if (rows < 0 || cols < 0)
    throw std::invalid_argument("add_block: negative block shape (" + std::to_string(rows) + ", " +
                                std::to_string(cols) + ")");
  // Threads of a team stage into the slot of their own number, so they do not modify the same map.
  auto& staged = (call != nullptr ? call->remote : pending_blocks.slot(omp_get_thread_num()))[owner];
  const bool insert = mode == AssemblyMode::INSERT;
  auto it = staged.find({g_row, g_col});
  if (it != staged.end()) {
    PendingBlock<T>& pb = it->second;
    if (pb.rows != rows || pb.cols != cols) throw std::runtime_error("Dimension mismatch in add_block accumulation");
    // INSERT sticks: a block staged by adding 2, inserting 5 and adding 1 holds 6 and is sent as
    // INSERT, so the owner ends with 6, as if the three had been applied in turn.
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
  // Merges as an insert whatever the mode, since the buffer is new; pb.mode keeps the real mode
  // for the owner. Staged values are column-major from here on, which the receiving side relies
  // on.
  merge_values(pb.data.data(), data, rows, cols, true, col_major == 1);
  staged.emplace(std::make_pair(g_row, g_col), std::move(pb));
}

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::assemble() {
  assemble_after(DeferredError{});
}

// Collective: every rank has to call it, even one with nothing staged or with a failure to report,
// because the agreements and the exchange involve them all.
template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::assemble_after(DeferredError failure, const CallStaging* call) {
  // A failure before the writes leaves everything as it was: pending_blocks
  // still staged, `call` to be dropped by its caller.
  auto write_call = [&] {
    if (call != nullptr)
      for (const DeferredWrite& w : call->local) apply_to_block(w.k, w.values, w.rows, w.cols, w.mode, w.col_major);
  };
  if (graph->is_serial()) {
    // Comes before the writes, so that a failure noted by the caller stops them.
    failure.agree(graph->comm, graph->size);
    write_call();
    pending_blocks.clear();
    norms_valid = false;
    return;
  }
  const int P = graph->size;

  // Every staged block, pending_blocks' slots in order and then the call's
  // own, so that each destination receives them in that order.
  auto for_each_staged = [&](auto&& visit) {
    // Blocks are merged only within one slot. The same position staged by two threads travels as
    // two records, applied one after the other, so this order decides which INSERT wins.
    for (int s = 0; s < pending_blocks.size(); ++s)
      for (const auto& [dest, blocks] : pending_blocks[s])
        for (const auto& entry : blocks) visit(dest, entry.second);
    if (call != nullptr)
      for (const auto& [dest, blocks] : call->remote)
        for (const auto& entry : blocks) visit(dest, entry.second);
  };
  std::vector<std::uint64_t> send_counts(P, 0);
  std::vector<std::uint64_t> pos;
  std::vector<char> send_buf;
  try {
    for_each_staged([&](int dest, const PendingBlock<T>& pb) {
      // A 2 x 3 block of doubles takes the header plus 48 bytes.
      send_counts[dest] += kBlockMessageHeader + pb.data.size() * sizeof(T);
    });
    std::uint64_t total = 0;
    for (auto c : send_counts) total += c;
    send_buf.assign(total, 0);
    // Allocated here, inside the try, so that the packing after the plan needs no further memory.
    pos.assign(static_cast<std::size_t>(P), 0);
  } catch (const std::bad_alloc&) {
    // Nothing is sent; the exchange below raises the failure everywhere.
    std::fill(send_counts.begin(), send_counts.end(), 0);
    // Also makes the packing below be skipped: if pos.assign was what failed, send_buf already has
    // its full size but pos has no cursors to write through.
    send_buf.clear();
    failure.note(ErrorKind::Memory, "out of memory while packing staged blocks");
  }
  const ExchangePlan plan = plan_exchange(graph->comm, P, std::move(send_counts));
  if (!send_buf.empty()) {
    // send_displs has P + 1 entries; the first P become the write cursor of each destination.
    std::copy(plan.send_displs.begin(), plan.send_displs.end() - 1, pos.begin());
    for_each_staged([&](int dest, const PendingBlock<T>& pb) {
      const BlockMessage head{pb.row, pb.col, pb.rows, pb.cols, pb.mode};
      std::memcpy(send_buf.data() + pos[dest], &head, kBlockMessageHeader);
      pos[dest] += kBlockMessageHeader;
      const std::size_t bytes = pb.data.size() * sizeof(T);
      // An empty block has no values, and its data pointer may be null, which memcpy does not
      // permit.
      if (bytes > 0) std::memcpy(send_buf.data() + pos[dest], pb.data.data(), bytes);
      pos[dest] += bytes;
    });
  }
  const std::vector<char> recv_buf = exchange_planned(std::move(send_buf), plan, graph->comm, MPI_BYTE, &failure);

  // Everything applying needs is found and allocated first, and agreed on:
  // a rank short of memory here fails the call everywhere before any block
  // is applied. A block of the wrong shape only is skipped: the others are
  // applied, and its error is raised everywhere at the end.
  std::vector<ReceivedRecord> records;
  std::vector<T> values;
  DeferredError prepare, shape;
  try {
    std::uint64_t largest = 0;
    for (int src = 0; src < P; ++src) {
      std::uint64_t at = plan.recv_displs[src];
      const std::uint64_t end = plan.recv_displs[src + 1];
      while (at < end) {
        BlockMessage head;
        if (end - at < kBlockMessageHeader)
          throw std::runtime_error("assemble: truncated block record from rank " + std::to_string(src));
        std::memcpy(&head, recv_buf.data() + at, kBlockMessageHeader);
        // A negative dimension gives 0 here instead of a huge product; the test below then rejects
        // the record.
        const std::uint64_t n = head.rows < 0 || head.cols < 0
                                    ? 0
                                    : static_cast<std::uint64_t>(head.rows) * static_cast<std::uint64_t>(head.cols);
        // Divides the bytes left rather than multiplying n, which could wrap. For a 2 x 3 block of
        // doubles with 40 bytes left, 40 / 8 = 5 is less than 6, so the record is malformed.
        if (head.rows < 0 || head.cols < 0 || (end - at - kBlockMessageHeader) / sizeof(T) < n)
          throw std::runtime_error("assemble: malformed block record from rank " + std::to_string(src));
        ReceivedRecord record{at, kRowNotOwned};
        // Advanced before the lookups, so a skipped record still leads to the next one.
        at += kBlockMessageHeader + n * sizeof(T);

        const auto r = graph->global_to_local.find(head.row);
        if (r != graph->global_to_local.end() && r->second < graph->n_owned()) {
          const auto c = graph->global_to_local.find(head.col);
          record.k = (c == graph->global_to_local.end() || c->second == -1) ? -1 : find_block(r->second, c->second);
          if (record.k < 0) {
            // Recoded because the -1 of a failed lookup equals kRowNotOwned and would give the
            // wrong warning.
            record.k = kNotInGraph;
          } else {
            try {
              check_block_shape(r->second, c->second, head.rows, head.cols);
              // Only blocks that will be applied count towards the size of the scratch buffer.
              largest = std::max(largest, n);
            } catch (const std::runtime_error& e) {
              shape.note(ErrorKind::Runtime, e.what());
              record.k = kWrongShape;
            }
          }
        }
        records.push_back(record);
      }
    }
    // Values in the message need not be aligned for T.
    values.resize(largest);
  } catch (const std::bad_alloc&) {
    prepare.note(ErrorKind::Memory, "out of memory while unpacking received blocks");
  } catch (const std::exception& e) {
    prepare.note(ErrorKind::Runtime, e.what());
  }
  // Outside the try, so a rank that failed above still takes part and the others do not wait for
  // it.
  prepare.agree(graph->comm, P);

  // Nothing below allocates or throws.
  for (const ReceivedRecord& record : records) {
    BlockMessage head;
    std::memcpy(&head, recv_buf.data() + record.at, kBlockMessageHeader);
    if (record.k == kRowNotOwned) {
      warn([&] { return "Warning: Received block for non-owned row " + std::to_string(head.row) + ". Ignoring."; });
    } else if (record.k == kNotInGraph) {
      warn([&] { return "Warning: Received block " + block_name(head.row, head.col) + " not in graph. Ignoring."; });
    } else if (record.k >= 0) {
      const std::size_t n = static_cast<std::size_t>(head.rows) * static_cast<std::size_t>(head.cols);
      if (n > 0) std::memcpy(values.data(), recv_buf.data() + record.at + kBlockMessageHeader, n * sizeof(T));
      // The final 1 says column-major, the layout place_block staged the values in.
      apply_to_block(record.k, values.data(), head.rows, head.cols, head.mode, 1);
    }
  }
  // Runs after the received blocks, so where both INSERT into the same block, this call's values
  // remain.
  write_call();
  // Reached even when a shape error is pending: by the time that error is raised the other blocks
  // are applied, and nothing stays staged for a retry.
  pending_blocks.clear();
  norms_valid = false;
  shape.agree(graph->comm, P);
}

// The member templates are defined in this source only, so each one used elsewhere needs its
// instantiation listed here.
#define LORIX_ASSEMBLY_MEMBERS(T)                                                                    \
  template void BlockSpMat<T>::check_block_shape(int, int, int, int) const;                          \
  template void BlockSpMat<T>::apply_to_block(std::int64_t, const T*, int, int, int, int);           \
  template bool BlockSpMat<T>::update_local_block(int, int, const T*, int, int, AssemblyMode, int);  \
  template void BlockSpMat<T>::add_block(int, int, const T*, int, int, AssemblyMode, int);           \
  template void BlockSpMat<T>::place_block(CallStaging*, int, int, const T*, int, int, AssemblyMode, int); \
  template void BlockSpMat<T>::assemble();                                                           \
  template void BlockSpMat<T>::assemble_after(DeferredError, const CallStaging*);

LORIX_FOR_EACH_SCALAR(LORIX_ASSEMBLY_MEMBERS)

}  // namespace lorix
