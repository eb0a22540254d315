/*
 * Keeps several column vectors in one array, exchanges their ghost rows between ranks, and does
 * element-wise arithmetic and column dot products on them. An exchange first agrees across ranks
 * on layout and buffer sizes, then packs pieces of the columns, makes one MPI_Alltoallv call and
 * unpacks; the reduction runs the same route backwards, adding instead of overwriting.
 * Element-wise operations treat the array as flat and do not refresh ghosts from their owners,
 * while dot products read owned rows alone. Rebinding to another graph does its checks first, then
 * moves the columns to the new leading dimension.
 */
#include "lorix/vector/dist_multivector.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lorix {

namespace {

// Entries of a storage of k columns on the graph. The exchanges describe
// k times a scalar count or offset in 32-bit counts, and the storage is
// addressed by such counts too, so each must stay within the int range.
std::size_t checked_storage_size(const DistGraph& g, int k, const std::string& who) {
  if (k < 0) throw std::length_error(who + ": negative number of vectors " + std::to_string(k));
  const std::int64_t ld = g.local_scalars();
  const std::int64_t sent = g.send_scalar_offsets.empty() ? 0 : g.send_scalar_offsets.back();
  const std::int64_t received = g.recv_scalar_offsets.empty() ? 0 : g.recv_scalar_offsets.back();
  const std::int64_t widest = std::max({ld, sent, received});
  // The product is formed in 64 bits, so it can be compared before anything narrows it. With
  // 1,000,000 as the widest count, 2147 columns pass and 2148 (2,148,000,000 entries) throw.
  if (widest * k > INT_MAX)
    throw std::length_error(who + ": " + std::to_string(k) + " vectors of " + std::to_string(widest) +
                            " rows need " + std::to_string(widest * k) +
                            " entries, more than the 32-bit counts of the storage and exchanges allow (2147483647)");
  return static_cast<std::size_t>(ld * k);
}

// out[c] = sum over the rows i, in order, of b(i, c) conj(a(i, c)), for W
// columns at once.
template <int W, typename T>
void column_dots(const T* a, std::int64_t lda, const T* b, std::int64_t ldb, int rows, T* out) {
  // The sums build up in a local array and reach out only at the end. The left operand a is the
  // conjugated one: a = b = i adds i * (-i) = 1.
  T s[W];
  for (int c = 0; c < W; ++c) s[c] = T(0);
  for (int i = 0; i < rows; ++i)
    for (int c = 0; c < W; ++c) s[c] += b[i + c * ldb] * conj_if_complex(a[i + c * lda]);
  for (int c = 0; c < W; ++c) out[c] = s[c];
}

// Turns counts or offsets for one column into those for k columns: {2, 0, 3} with k = 4 gives {8,
// 0, 12}. The int products rely on checked_storage_size having accepted the totals for this k.
std::vector<int> scaled(const std::vector<int>& counts, int k) {
  std::vector<int> out(counts);
  for (int& c : out) c *= k;
  return out;
}

}  // namespace

template <typename T>
DistMultiVector<T>::DistMultiVector(std::shared_ptr<DistGraph> g, int k) : graph(std::move(g)), num_vectors(k) {
  // Both checks come before the allocation, and they read the member graph because the parameter g
  // has already been moved from.
  const DistGraph& gr = require_built_graph(graph, "DistMultiVector");
  const std::size_t entries = checked_storage_size(gr, k, "DistMultiVector");
  local_rows = gr.owned_scalars();
  ghost_rows = gr.local_scalars() - local_rows;
  data.assign(entries, T(0));
}

template <typename T>
template <typename F>
void DistMultiVector<T>::check_exchange(const char* who, F&& allocate) const {
  const DistGraph& g = *graph;
  agree_on_layout(g, num_vectors, [&] {
    // The size check of the constructor is repeated because the graph is shared and the fields are
    // public, so either may have changed since. allocate runs last, once the totals it multiplies
    // are known to fit.
    check_storage_matches_graph(g, local_rows, leading_dim(), who);
    checked_storage_size(g, num_vectors, who);
    allocate();
  });
}

template <typename T>
void DistMultiVector<T>::sync_ghosts() {
  const DistGraph& g = *graph;
  if (g.is_serial()) return;
  const int k = num_vectors;
  // The buffers grow before the agreement, so that a rank short of memory
  // fails the call everywhere instead of leaving the others waiting.
  check_exchange("DistMultiVector::sync_ghosts", [&] {
    // The last offset is the total over all ranks. Buffers left larger by an earlier call are
    // fine, since the counts given to MPI decide how much of them is used.
    const std::size_t sent = static_cast<std::size_t>(k) * g.send_scalar_offsets[g.size];
    const std::size_t received = static_cast<std::size_t>(k) * g.recv_scalar_offsets[g.size];
    if (send_buffer.size() < sent) send_buffer.resize(sent, T(0));
    if (recv_buffer.size() < received) recv_buffer.resize(received, T(0));
  });
  const std::int64_t ld = leading_dim();
  T* packed = send_buffer.data();
  // The pieces are packed back to back in visiting order, and MPI finds each rank's part at k
  // times its scalar offset. With offsets {0, 3, 5} and k = 2, rank 1's part is the four entries
  // from 6 on.
  visit_exchange_pieces(g, g.send_counts, g.send_offsets, g.send_indices, k, ld, [&](std::int64_t at, int n) {
    packed = std::copy_n(data.data() + at, n, packed);
  });
  // The temporary vectors from scaled live until the end of this full statement, so their pointers
  // stay valid throughout the blocking call.
  MPI_Alltoallv(send_buffer.data(), scaled(g.send_scalar_counts, k).data(), scaled(g.send_scalar_offsets, k).data(),
                mpi_datatype<T>(), recv_buffer.data(), scaled(g.recv_scalar_counts, k).data(),
                scaled(g.recv_scalar_offsets, k).data(), mpi_datatype<T>(), g.comm);
  const T* next = recv_buffer.data();
  visit_exchange_pieces(g, g.recv_counts, g.recv_offsets, g.recv_indices, k, ld, [&](std::int64_t at, int n) {
    std::copy_n(next, n, data.data() + at);
    next += n;
  });
}

template <typename T>
void DistMultiVector<T>::reduce_ghosts() {
  const DistGraph& g = *graph;
  if (g.is_serial()) return;
  const int k = num_vectors;
  std::vector<T> outgoing, incoming;
  check_exchange("DistMultiVector::reduce_ghosts", [&] {
    // The roles are swapped against sync_ghosts: what is received there is sent here, so the
    // receive totals size the outgoing buffer and the send totals the incoming one.
    outgoing.resize(static_cast<std::size_t>(k) * g.recv_scalar_offsets[g.size]);
    incoming.assign(static_cast<std::size_t>(k) * g.send_scalar_offsets[g.size], T(0));
  });
  const std::int64_t ld = leading_dim();
  T* packed = outgoing.data();
  visit_exchange_pieces(g, g.recv_counts, g.recv_offsets, g.recv_indices, k, ld, [&](std::int64_t at, int n) {
    packed = std::copy_n(data.data() + at, n, packed);
  });
  MPI_Alltoallv(outgoing.data(), scaled(g.recv_scalar_counts, k).data(), scaled(g.recv_scalar_offsets, k).data(),
                mpi_datatype<T>(), incoming.data(), scaled(g.send_scalar_counts, k).data(),
                scaled(g.send_scalar_offsets, k).data(), mpi_datatype<T>(), g.comm);
  const T* next = incoming.data();
  visit_exchange_pieces(g, g.send_counts, g.send_offsets, g.send_indices, k, ld, [&](std::int64_t at, int n) {
    T* dst = data.data() + at;
    // Adding matters when several ranks hold the same owned row as a ghost: an owned 5 with ghost
    // values 1 and 2 elsewhere becomes 8. The ghosts keep their values, so a second call adds them
    // again.
    for (int s = 0; s < n; ++s) dst[s] += *next++;
  });
}

template <typename T>
void DistMultiVector<T>::check_same_shape(const DistMultiVector& x, const char* who) const {
  // Owned and ghost rows are compared separately, because 3 + 2 and 4 + 1 rows share the leading
  // dimension 5 but not the meaning of row 3. Equal shapes let the callers run over both arrays
  // with one flat index.
  if (x.local_rows != local_rows || x.ghost_rows != ghost_rows || x.num_vectors != num_vectors)
    throw std::runtime_error(std::string("DistMultiVector::") + who + ": operand of " + std::to_string(x.local_rows) +
                             " owned and " + std::to_string(x.ghost_rows) + " ghost rows by " +
                             std::to_string(x.num_vectors) + " columns does not match this multivector's " +
                             std::to_string(local_rows) + " owned and " + std::to_string(ghost_rows) +
                             " ghost rows by " + std::to_string(num_vectors) + " columns");
}

template <typename T>
void DistMultiVector<T>::set_constant(T value) {
  std::fill(data.begin(), data.end(), value);
}

template <typename T>
void DistMultiVector<T>::scale(T alpha) {
  T* y = data.data();
  parallel_for_index(static_cast<std::int64_t>(data.size()), [&](std::int64_t i) { y[i] *= alpha; });
}

template <typename T>
void DistMultiVector<T>::axpy(T alpha, const DistMultiVector& x) {
  check_same_shape(x, "axpy");
  T* y = data.data();
  const T* xv = x.data.data();
  parallel_for_index(static_cast<std::int64_t>(data.size()), [&](std::int64_t i) { y[i] = alpha * xv[i] + y[i]; });
}

template <typename T>
void DistMultiVector<T>::axpby(T alpha, const DistMultiVector& x, T beta) {
  check_same_shape(x, "axpby");
  T* y = data.data();
  const T* xv = x.data.data();
  // Each entry depends only on the same index of both arrays, so x may be this multivector: alpha
  // 2 and beta 3 then give 5 times the old value. A beta of 0 still multiplies, so a NaN in the
  // old storage remains NaN.
  parallel_for_index(static_cast<std::int64_t>(data.size()), [&](std::int64_t i) { y[i] = alpha * xv[i] + beta * y[i]; });
}

template <typename T>
void DistMultiVector<T>::pointwise_mult(const DistMultiVector& x) {
  check_same_shape(x, "pointwise_mult");
  T* y = data.data();
  const T* xv = x.data.data();
  parallel_for_index(static_cast<std::int64_t>(data.size()), [&](std::int64_t i) { y[i] *= xv[i]; });
}

template <typename T>
void DistMultiVector<T>::pointwise_mult_vec(const DistVector<T>& v) {
  if (v.local_size != local_rows || v.ghost_size != ghost_rows)
    throw std::runtime_error("DistMultiVector::pointwise_mult_vec: vector of " + std::to_string(v.local_size) +
                             " owned and " + std::to_string(v.ghost_size) +
                             " ghost scalars does not match this multivector's " + std::to_string(local_rows) +
                             " owned and " + std::to_string(ghost_rows) + " ghost rows");
  const std::int64_t ld = leading_dim();
  T* y = data.data();
  const T* vv = v.data.data();
  // The work is split by whole columns, and each of them reuses the same ld entries of v.
  parallel_ranges(num_vectors, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t j = b; j < e; ++j) {
      T* col = y + j * ld;
      for (std::int64_t i = 0; i < ld; ++i) col[i] *= vv[i];
    }
  });
}

template <typename T>
void DistMultiVector<T>::owned_column_dots(const DistMultiVector& x, T* result) const {
  // Each operand keeps its own leading dimension, since bdot requires equal owned rows but allows
  // different ghost counts.
  const std::int64_t lda = leading_dim(), ldx = x.leading_dim();
  const T* a = data.data();
  const T* b = x.data.data();
  const int rows = local_rows;
  // Up to four columns advance together: each column's sum still runs over
  // the rows in order, but the independent sums hide the add latency.
  parallel_ranges(num_vectors, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t j = first; j < last;) {
      const std::int64_t width = std::min<std::int64_t>(4, last - j);
      T* out = result + j;
      const T* aj = a + j * lda;
      const T* bj = b + j * ldx;
      // A thread's run of 7 columns goes as 4 and then 3. The grouping does not change the order
      // in which one column's terms are added, and each thread writes only the result entries of
      // its own columns.
      switch (width) {
        case 4: column_dots<4>(aj, lda, bj, ldx, rows, out); break;
        case 3: column_dots<3>(aj, lda, bj, ldx, rows, out); break;
        case 2: column_dots<2>(aj, lda, bj, ldx, rows, out); break;
        default: column_dots<1>(aj, lda, bj, ldx, rows, out); break;
      }
      j += width;
    }
  });
}

template <typename T>
std::vector<T> DistMultiVector<T>::bdot(const DistMultiVector& x) const {
  const DistGraph& g = *graph;
  std::vector<T> result;
  // The result is allocated inside the agreed check: one entry per column.
  agree_on_layout(g, num_vectors, [&] {
    // These checks run inside the agreement so that a rank with a bad operand cannot leave the
    // others waiting in MPI_Allreduce, which also needs the same column count on every rank.
    if (x.num_vectors != num_vectors) throw std::runtime_error("Dimension mismatch in bdot");
    if (x.local_rows != local_rows)
      throw std::runtime_error("DistMultiVector::bdot: operand has " + std::to_string(x.local_rows) +
                               " owned rows, this multivector " + std::to_string(local_rows));
    result.assign(static_cast<std::size_t>(num_vectors), T(0));
  });
  owned_column_dots(x, result.data());
  if (!g.is_serial() && num_vectors > 0)
    MPI_Allreduce(MPI_IN_PLACE, result.data(), num_vectors, mpi_datatype<T>(), MPI_SUM, g.comm);
  return result;
}

template <typename T>
void DistMultiVector<T>::copy_from(const DistMultiVector& x) {
  // The data sizes are compared as well, because the copy below writes into the existing storage
  // and must not run past its end. Views of that storage see the new values.
  if (x.local_rows != local_rows || x.ghost_rows != ghost_rows || x.num_vectors != num_vectors ||
      x.data.size() != data.size())
    throw std::runtime_error("DistMultiVector::copy_from: size mismatch");
  std::copy(x.data.begin(), x.data.end(), data.begin());
}

template <typename T>
void DistMultiVector<T>::set_random_normal(bool normalize) {
  const DistGraph& g = *graph;
  // Agree before drawing, so that a refused call changes nothing anywhere;
  // the norms' storage is allocated in the agreed step.
  std::vector<T> norms;
  if (normalize) agree_on_layout(g, num_vectors, [&] { norms.assign(static_cast<std::size_t>(num_vectors), T(0)); });
  // Ghost rows get draws of their own here, so they need not equal their owners' values until
  // sync_ghosts is called.
  fill_random_normal(data.data(), static_cast<std::int64_t>(data.size()));
  if (!normalize) return;
  owned_column_dots(*this, norms.data());
  if (!g.is_serial() && num_vectors > 0)
    MPI_Allreduce(MPI_IN_PLACE, norms.data(), num_vectors, mpi_datatype<T>(), MPI_SUM, g.comm);
  const std::int64_t ld = leading_dim();
  for (int j = 0; j < num_vectors; ++j) {
    // The dot product of a column with itself is its squared norm, hence the root: 4 gives the
    // factor 0.5. std::abs turns a complex sum into a real magnitude.
    const T factor(1.0 / std::sqrt(std::abs(norms[static_cast<std::size_t>(j)])));
    T* col = data.data() + j * ld;
    for (std::int64_t i = 0; i < ld; ++i) col[i] *= factor;
  }
}

template <typename T>
DistMultiVector<T> DistMultiVector<T>::duplicate() const {
  DistMultiVector copy(graph, num_vectors);
  copy.copy_from(*this);
  return copy;
}

template <typename T>
typename StorageViews<T>::Prepared DistMultiVector<T>::prepare_binding(const std::shared_ptr<DistGraph>& new_graph) {
  // The same graph object yields an empty Prepared, which matches the early return of the
  // two-argument bind_to_graph.
  if (new_graph.get() == graph.get()) return {};
  const DistGraph& g = require_built_graph(new_graph, "DistMultiVector::bind_to_graph");
  if (g.owned_scalars() != local_rows) throw std::runtime_error("Cannot bind to graph with different owned structure");
  return storage_views.prepare(data, checked_storage_size(g, num_vectors, "DistMultiVector::bind_to_graph"));
}

template <typename T>
void DistMultiVector<T>::bind_to_graph(std::shared_ptr<DistGraph> new_graph) {
  // A statement of its own, because preparing and moving new_graph within one argument list would
  // leave their order open.
  typename StorageViews<T>::Prepared prepared = prepare_binding(new_graph);
  bind_to_graph(std::move(new_graph), std::move(prepared));
}

template <typename T>
void DistMultiVector<T>::bind_to_graph(std::shared_ptr<DistGraph> new_graph,
                                       typename StorageViews<T>::Prepared prepared) {
  // The checks are not repeated here: new_graph must be the graph that prepare_binding accepted,
  // and prepared its result.
  if (new_graph.get() == graph.get()) return;
  const std::int64_t old_ld = leading_dim(), new_ld = new_graph->local_scalars();
  const std::size_t entries = static_cast<std::size_t>(new_ld) * static_cast<std::size_t>(num_vectors);
  const std::size_t owned_bytes = static_cast<std::size_t>(local_rows) * sizeof(T);
  storage_views.move(
      data, std::move(prepared),
      [&](const std::vector<T>& old, std::vector<T>& fresh) {
        for (int j = 0; j < num_vectors; ++j)
          std::copy_n(old.data() + j * old_ld, local_rows, fresh.data() + j * new_ld);
      },
      [&] {
        // Columns move up (new_ld > old_ld, last column first) or down (first
        // column first), so no column overwrites one not yet moved.
        if (entries > data.size()) data.resize(entries, T(0));
        // Taken after the resize, which may reallocate the array.
        T* base = data.data();
        for (int step = 0; step < num_vectors; ++step) {
          // With 3 owned rows, two columns and ld growing from 4 to 6, column 1 moves from 4..6 to
          // 6..8 first; starting with column 0 would zero its ghosts at 3..5 and destroy entries 4
          // and 5 of column 1. Source and target overlap at 6, hence memmove.
          const int j = new_ld > old_ld ? num_vectors - 1 - step : step;
          std::memmove(base + j * new_ld, base + j * old_ld, owned_bytes);
          std::fill_n(base + j * new_ld + local_rows, new_ld - local_rows, T(0));
        }
        // Trimming has to wait until the loop is done, because with a smaller ld the tail still
        // holds columns to be moved.
        data.resize(entries);
      });
  // Updated only after the move, so an exception from it leaves ghost_rows and graph describing
  // the old layout. The exchange buffers are left alone; the next sync_ghosts grows them if the
  // new graph needs more.
  ghost_rows = static_cast<int>(new_ld) - local_rows;
  graph = std::move(new_graph);
}

// The member templates are defined in this source file, so another scalar type needs an
// instantiation here and its extern declaration in the header.
template class DistMultiVector<double>;
template class DistMultiVector<std::complex<double>>;

}  // namespace lorix
