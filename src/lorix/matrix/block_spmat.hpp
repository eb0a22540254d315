#pragma once
// BlockSpMat: the distributed variable-block sparse matrix. Each process
// stores the block rows its graph owns; block values live in paged storage
// (block_storage.hpp) and blocks of other processes' rows are staged per
// thread until assemble (pending_blocks.hpp).
//
// Member definitions are spread over one .cpp per concern, each ending with
// the explicit instantiation of the members it defines:
//   block_storage.cpp     construction, move, pages and free lists, fill,
//                         norms, copy_from, duplicate, block density
//   assembly.cpp          add_block, update_local_block, assemble
//   dense_conversion.cpp  dense frames, flat values, single blocks
//   elementwise.cpp       scale, shift, add_diagonal, conjugate, real, imag
//   filter.cpp            filter_blocks
//   matrix_market.cpp     save_matrix_market
//   products/block_products.cpp  products with vectors and multivectors
//   products/spmm.cpp     the sparse product (phases in products/spmm_phases.hpp)
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/matrix/assembly_mode.hpp"
#include "lorix/matrix/block_column_index.hpp"
#include "lorix/matrix/block_storage.hpp"
#include "lorix/matrix/fetched_submatrix.hpp"
#include "lorix/matrix/pending_blocks.hpp"
#include "lorix/parallel/fresh_storage.hpp"

namespace lorix {

struct BLASKernel;
template <typename T>
class DistVector;
template <typename T>
class DistMultiVector;

template <typename T, typename Kernel = BLASKernel>
class BlockSpMat {
 public:
  using value_type = T;

  // ---- data ---------------------------------------------------------------
  std::shared_ptr<DistGraph> graph;
  std::vector<int> row_ptr;  // copy of graph->adj_ptr at construction
  std::vector<int> col_ind;  // copy of graph->adj_ind: local column per stored block
  // Written in full wherever they are made (UninitializedVector: fresh
  // arrays of them cost no pass on one thread).
  UninitializedVector<std::uint64_t> block_handles;  // page << 32 | offset
  UninitializedVector<std::uint64_t> block_lengths;  // rows x cols
  std::vector<ValuePage<T>> pages;
  std::unordered_map<std::int64_t, std::vector<std::uint64_t>> free_blocks;  // by length
  std::uint32_t current_page = 0;
  std::uint32_t page_used = 0;
  std::vector<double> block_norms;
  bool norms_valid = false;
  bool owns_graph = false;  // the matrix built this graph for itself
  // For the adjoint products: built by the first of them (which therefore
  // writes the matrix) and kept; whatever changes row_ptr or col_ind (or
  // moves the matrix to another graph) invalidates it.
  BlockColumnIndex column_index;
  PendingStaging<T> pending_blocks;

  // ---- construction and storage (block_storage.cpp) -----------------------
  // Every block of the graph's adjacency, all values zero. The graph must be
  // constructed.
  explicit BlockSpMat(std::shared_ptr<DistGraph> graph);
  // Only the blocks of this pattern, all zero: row_ptr over the graph's
  // owned rows, col_ind local columns of the graph (a part of its adjacency,
  // for matrices that share one graph and each hold some of its blocks).
  // invalid_argument unless the pattern fits the graph.
  BlockSpMat(std::shared_ptr<DistGraph> graph, std::vector<int> row_ptr, std::vector<int> col_ind);
  BlockSpMat(BlockSpMat&& other) noexcept;
  BlockSpMat& operator=(BlockSpMat&& other) noexcept;
  BlockSpMat(const BlockSpMat&) = delete;
  BlockSpMat& operator=(const BlockSpMat&) = delete;
  ~BlockSpMat() = default;

  // Storage for one block: the last handle freed for this length, else
  // fresh (zero) page space. Not thread-safe.
  std::uint64_t allocate_block(std::int64_t length);
  std::int64_t count_scalars() const;

  std::int64_t num_blocks() const { return static_cast<std::int64_t>(col_ind.size()); }
  T* block_data(std::int64_t k) {
    const std::uint64_t h = block_handles[static_cast<std::size_t>(k)];
    return pages[handle_page(h)].data.get() + handle_offset(h);
  }
  const T* block_data(std::int64_t k) const {
    const std::uint64_t h = block_handles[static_cast<std::size_t>(k)];
    return pages[handle_page(h)].data.get() + handle_offset(h);
  }
  // Row and column block sizes of stored block k of local row i.
  int block_rows(int i) const { return graph->block_sizes[static_cast<std::size_t>(i)]; }
  int block_cols(std::int64_t k) const {
    return graph->block_sizes[static_cast<std::size_t>(col_ind[static_cast<std::size_t>(k)])];
  }
  // Position of the stored block (local_row, local_col), or -1.
  std::int64_t find_block(int local_row, int local_col) const;

  void fill(T value);
  // Frobenius norm of every stored block, in stored order (one parallel region).
  std::vector<double> compute_block_norms() const;
  // The same, as the body of an enclosing parallel region: every thread calls
  // it and fills its static share of out[0, n); nothing shared is written and
  // no barrier is taken. Called outside a region it fills everything.
  void compute_block_norms(double* out, std::int64_t n) const;
  // Frobenius norm of stored block k, as both of the above compute it.
  double stored_block_norm(std::int64_t k) const;
  void copy_from(const BlockSpMat& source);
  BlockSpMat duplicate(bool copy_graph) const;
  // Collective: stored blocks over the global block count squared.
  double get_block_density() const;

  // ---- assembly (assembly.cpp) -------------------------------------------
  // col_major 1: values column-major (leading dimension rows); else row-major.
  // A mode other than INSERT and ADD is refused (valid_assembly_mode) before
  // anything is written, staged or warned about.
  void add_block(int g_row, int g_col, const T* data, int rows, int cols,
                 AssemblyMode mode = AssemblyMode::ADD, int col_major = 1);
  bool update_local_block(int local_row, int local_col, const T* data, int rows, int cols,
                          AssemblyMode mode, int col_major);
  // update_local_block's shape test on its own: its error when (rows, cols)
  // is not the block size pair of the local row and column.
  void check_block_shape(int local_row, int local_col, int rows, int cols) const;
  // Collective: delivers the staged blocks to their owners and applies them.
  // When it fails for memory (or a record is malformed) on any rank, it
  // applies nothing anywhere and every staged block stays staged, so that a
  // second call applies each once. A block of the wrong shape is not applied
  // and is dropped with the others; its error is raised on every rank once
  // the others are in.
  void assemble();

  // ---- element-wise operations, sums, filtering, transpose, output --------
  // Local, in place (elementwise.cpp). scale keeps a valid norm cache valid;
  // shift and add_diagonal clear it; conjugate leaves it.
  void scale(T alpha);
  // Adds alpha to the diagonal entries of every diagonal block.
  void shift(T alpha);
  // Adds v's i-th scalar to every diagonal entry of block row i's diagonal
  // block; "Vector size too small for add_diagonal" when v owns fewer
  // scalars than there are block rows.
  void add_diagonal(const DistVector<T>& v);
  void conjugate();
  // New real matrices on the same (shared) graph.
  BlockSpMat<double, Kernel> real() const;
  BlockSpMat<double, Kernel> imag() const;

  // Collective unless threshold <= 0 (filter.cpp): drops every block whose
  // norm is below threshold and moves the matrix to a new graph of its own
  // holding exactly the kept blocks. The previous graph is left as it was.
  void filter_blocks(double threshold);
  // Whether filter_blocks(threshold) does anything: a positive or NaN threshold.
  static bool filter_acts(double threshold) { return !(threshold <= 0); }
  // Whether it keeps stored block k: its cached norm reaches the threshold
  // (false for a NaN norm or threshold).
  bool filter_keeps(std::int64_t k, double threshold) const {
    return block_norms[static_cast<std::size_t>(k)] >= threshold;
  }

  // One process only (matrix_market.cpp): every stored value as a Matrix
  // Market coordinate file. A write cut short by a signal is resumed until
  // the file is whole; `on_signal`, when given, runs at each such signal and
  // may throw to stop the call. Write and close failures are reported with
  // the system's reason.
  void save_matrix_market(const std::string& path, const std::function<void()>& on_signal = {}) const;

  // Sums (sums.cpp). axpby: this <- alpha X + beta this over the same owned
  // block rows; when X stores blocks this matrix lacks, this matrix moves to
  // a new graph of its own holding the union. Local for a zero alpha, X ==
  // this, or the same graph and structure; collective otherwise.
  void axpby(T alpha, const BlockSpMat& X, T beta);
  void axpy(T alpha, const BlockSpMat& X);
  // alpha this + beta B on a copy of this graph; B must share this graph.
  BlockSpMat add(const BlockSpMat& B, double alpha = 1.0, double beta = 1.0) const;
  // Collective (transpose.cpp): the (conjugate) transpose on a new graph of
  // its own; block rows keep their owners and block sizes.
  BlockSpMat transpose() const;

  // ---- products ----------------------------------------------------------
  // Collective (nothing exchanged on one process). x and y, or X and Y, are
  // first moved onto this matrix's graph when they sit on another graph with
  // the same owned scalar count; every check (owned counts, distinct operands,
  // equal column counts) is agreed across ranks and fails on every rank before
  // anything changes.
  // y = A x on y's owned scalars; x's ghosts are refreshed, y's not written.
  void mult(DistVector<T>& x, DistVector<T>& y);
  // y = A^H x summed over all ranks; y's ghosts keep this rank's partial sums.
  void mult_adjoint(DistVector<T>& x, DistVector<T>& y);
  // Y = A X on Y's owned rows, whatever Y held before.
  void mult_dense(DistMultiVector<T>& X, DistMultiVector<T>& Y);
  // Y = A^H X summed over all ranks; Y's ghost rows keep the partial sums.
  void mult_dense_adjoint(DistMultiVector<T>& X, DistMultiVector<T>& Y);

  // ---- sparse product (products/spmm.cpp and its phases) -----------------
  // Collective over this graph's communicator: op(this) · op(B), op the
  // (conjugate) transpose where the flag is set, on a new graph of its own
  // with this matrix's block rows. Its structure keeps the blocks whose norm
  // estimate sum_k ||A_ik|| ||B_kj|| exceeds threshold; single products with
  // ||A_ik|| ||B_kj|| below threshold / (blocks in row i of A) are skipped;
  // last, blocks with norm below a positive threshold are dropped. B's block
  // rows must have the layout (owners and block sizes) of this matrix's
  // block rows, else invalid_argument on every rank. Both norm caches are
  // recomputed from the values and left valid.
  BlockSpMat spmm(BlockSpMat& B, double threshold, bool transA = false, bool transB = false);
  // spmm(*this, threshold, transA, false).
  BlockSpMat spmm_self(double threshold, bool transA = false);

  // ---- submatrices (submatrix.cpp) ---------------------------------------
  // Collective. For every set S of `sets`, every stored block (r, c) with r
  // and c in S, wherever it is stored (each block once), and the block size
  // of every index of every set. Sets may be empty, unsorted and hold
  // repeats; an index outside [0, global block count) raises out_of_range
  // on every rank. A failure `pending` on a rank (the caller's, not yet
  // agreed on) is raised on every rank, as the first of that rank's.
  // remote_only: only the blocks, and the block sizes, of rows that other
  // processes own (for a caller that reads its own rows in place).
  FetchedSubmatrix<T> fetch_submatrix_blocks(const std::vector<std::vector<int>>& sets,
                                             const DeferredError& pending = DeferredError{},
                                             bool remote_only = false) const;
  // Local and free of shared writes (threads may build from one fetch at
  // once): a serial matrix owning its graph, block i standing for
  // global_indices[i]. A repeated index takes its last position; earlier
  // ones, and indices the fetch did not report, get block size 0.
  BlockSpMat build_submatrix(const std::vector<int>& global_indices,
                             const FetchedSubmatrix<T>& fetched) const;
  // Collective: fetch and build for one index list.
  BlockSpMat extract_submatrix(const std::vector<int>& global_indices) const;
  // Collective: writes (INSERT) every stored block of the serial matrix
  // submat at the global row and column its indices map to, then assembles.
  // Every check (list length, ghost columns, block shapes) is agreed across
  // ranks first, so that either all blocks are written or none. The blocks
  // go into a staging of the call's own, sent after the staged blocks of
  // earlier add_block calls, and the owned rows are written only once the
  // assembly can no longer fail: a failed call leaves the matrix unchanged
  // and nothing of its own staged, on every rank.
  void insert_submatrix(const BlockSpMat& submat, const std::vector<int>& global_indices);

  // ---- dense and flat values (dense_conversion.cpp) -----------------------
  // Local dense frame: owned scalar rows by local scalar columns (owned then
  // ghost), row-major. length_error at 2^31 elements or more.
  std::vector<T> to_dense() const;
  // Every stored value: rows ascending, blocks in stored order, each block
  // row by row.
  std::vector<T> get_values() const;
  // Overwrites the stored blocks from a row-major local dense frame of
  // `count` elements; runtime error "from_dense: size mismatch" otherwise.
  void from_dense(const T* data, std::int64_t count);
  // Row-major copy of block (local_row, local_col); empty when not stored.
  std::vector<T> get_block(int local_row, int local_col) const;
  std::uint64_t local_nnz() const;

 private:
  // Storage for every block of row_ptr/col_ind, in stored order.
  void allocate_pattern();
  // Fresh (zero) page space for one block.
  std::uint64_t fresh_block(std::uint64_t length);
  // A write into stored block k of an owned row, held back until an
  // assembly can no longer fail; `values` stay the caller's.
  struct DeferredWrite {
    std::int64_t k;
    const T* values;
    int rows, cols, mode, col_major;
  };
  // What one collective call stages for itself instead of in pending_blocks
  // (insert_submatrix): blocks of other ranks' rows by owner, and the writes
  // of owned rows. The call drops it when the assembly fails.
  struct CallStaging {
    typename PendingStaging<T>::Slot remote;
    std::vector<DeferredWrite> local;
  };
  // add_block into `call` when it is given: an owned row's write is recorded
  // in call->local instead of made, and another rank's block is staged in
  // call->remote instead of this thread's slot of pending_blocks.
  void place_block(CallStaging* call, int g_row, int g_col, const T* data, int rows, int cols, AssemblyMode mode,
                   int col_major);
  // assemble() for a call that staged blocks and may have failed on this
  // rank meanwhile: `failure` (kind None when nothing failed) is agreed on
  // with the exchange, so a rank short of memory while staging fails the
  // call on every rank. `call`'s blocks travel after pending_blocks, and its
  // writes are made after the received blocks, once nothing can fail.
  void assemble_after(DeferredError failure, const CallStaging* call = nullptr);
  // Writes (INSERT) or adds (any other mode) values into stored block k.
  void apply_to_block(std::int64_t k, const T* data, int rows, int cols, int mode, int col_major);
};

// X(T) for every scalar type the library instantiates.
#define LORIX_FOR_EACH_SCALAR(X) \
  X(double)                      \
  X(std::complex<double>)

}  // namespace lorix
