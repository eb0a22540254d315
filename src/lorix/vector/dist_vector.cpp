/*
 * Keeps a vector whose storage holds this rank's owned scalars followed by copies of scalars that
 * other ranks own. Arithmetic, random fill and dot work on the owned part alone, so the copies go
 * stale until sync_ghosts refreshes them; reduce_ghosts runs the same exchange backwards and adds.
 * Both exchanges first agree across ranks that storage and graph still match, because a rank that
 * left early would strand the others in MPI_Alltoallv. Rebinding is split into a step that may
 * throw and a step that commits the new storage, ghost count and graph together.
 */
#include "lorix/vector/dist_vector.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace lorix {

template <typename T>
DistVector<T>::DistVector(std::shared_ptr<DistGraph> g) : graph(std::move(g)) {
  // The check reads the member, since g has already been moved from, and throws before any size is
  // taken from the graph.
  const DistGraph& gr = require_built_graph(graph, "DistVector");
  local_size = gr.owned_scalars();
  ghost_size = gr.local_scalars() - local_size;
  data.assign(static_cast<std::size_t>(gr.local_scalars()), T(0));
}

template <typename T>
void DistVector<T>::check_same_owned(const DistVector& x, const char* who) const {
  // Only owned counts are compared, so operands with different ghosts are accepted: the
  // element-wise loops stop at local_size and do not reach them.
  if (x.local_size != local_size)
    throw std::runtime_error(std::string("DistVector::") + who + ": operand has " + std::to_string(x.local_size) +
                             " owned scalars, this vector " + std::to_string(local_size));
}

template <typename T>
void DistVector<T>::sync_ghosts() {
  const DistGraph& g = *graph;
  if (g.is_serial()) return;
  // The buffer grows before the agreement, so that a rank short of memory
  // fails the call everywhere instead of leaving the others waiting.
  agree_on_layout(g, 1, [&] {
    check_storage_matches_graph(g, local_size, static_cast<std::int64_t>(data.size()), "DistVector::sync_ghosts");
    const std::size_t total = static_cast<std::size_t>(g.send_scalar_offsets[g.size]);
    if (send_buffer.size() < total) send_buffer.resize(total, T(0));
  });
  T* packed = send_buffer.data();
  // With k = 1 each piece is one whole block. Pieces arrive rank by rank, so appending them gives
  // the layout of send_scalar_offsets: blocks of 2 and 3 scalars for rank 0 fill entries 0 to 4,
  // and rank 1 starts at 5.
  visit_exchange_pieces(g, g.send_counts, g.send_offsets, g.send_indices, 1, 0, [&](std::int64_t at, int n) {
    packed = std::copy_n(data.data() + at, n, packed);
  });
  // Receive offsets count from the first ghost, so values land in place without unpacking.
  MPI_Alltoallv(send_buffer.data(), g.send_scalar_counts.data(), g.send_scalar_offsets.data(), mpi_datatype<T>(),
                data.data() + local_size, g.recv_scalar_counts.data(), g.recv_scalar_offsets.data(),
                mpi_datatype<T>(), g.comm);
}

template <typename T>
void DistVector<T>::reduce_ghosts() {
  const DistGraph& g = *graph;
  if (g.is_serial()) return;
  std::vector<T> outgoing, incoming;
  agree_on_layout(g, 1, [&] {
    check_storage_matches_graph(g, local_size, static_cast<std::int64_t>(data.size()), "DistVector::reduce_ghosts");
    outgoing.assign(data.begin() + local_size, data.begin() + local_size + g.recv_scalar_offsets[g.size]);
    incoming.assign(static_cast<std::size_t>(g.send_scalar_offsets[g.size]), T(0));
  });
  // Send and receive counts swap roles compared with sync_ghosts: what was received there is sent
  // from here.
  MPI_Alltoallv(outgoing.data(), g.recv_scalar_counts.data(), g.recv_scalar_offsets.data(), mpi_datatype<T>(),
                incoming.data(), g.send_scalar_counts.data(), g.send_scalar_offsets.data(), mpi_datatype<T>(),
                g.comm);
  const T* next = incoming.data();
  visit_exchange_pieces(g, g.send_counts, g.send_offsets, g.send_indices, 1, 0, [&](std::int64_t at, int n) {
    T* dst = data.data() + at;
    // A block listed for two ranks is visited twice and has to collect both contributions, hence
    // the addition: an owned 1 with ghosts 2 and 3 elsewhere becomes 6.
    for (int s = 0; s < n; ++s) dst[s] += *next++;
  });
}

template <typename T>
void DistVector<T>::set_constant(T value) {
  T* y = data.data();
  parallel_for_index(local_size, [&](std::int64_t i) { y[i] = value; });
}

template <typename T>
void DistVector<T>::scale(T alpha) {
  T* y = data.data();
  parallel_for_index(local_size, [&](std::int64_t i) { y[i] *= alpha; });
}

template <typename T>
void DistVector<T>::axpy(T alpha, const DistVector& x) {
  check_same_owned(x, "axpy");
  T* y = data.data();
  const T* xv = x.data.data();
  parallel_for_index(local_size, [&](std::int64_t i) { y[i] = alpha * xv[i] + y[i]; });
}

template <typename T>
void DistVector<T>::axpby(T alpha, const DistVector& x, T beta) {
  check_same_owned(x, "axpby");
  T* y = data.data();
  const T* xv = x.data.data();
  parallel_for_index(local_size, [&](std::int64_t i) { y[i] = alpha * xv[i] + beta * y[i]; });
}

template <typename T>
void DistVector<T>::pointwise_mult(const DistVector& x) {
  check_same_owned(x, "pointwise_mult");
  T* y = data.data();
  const T* xv = x.data.data();
  parallel_for_index(local_size, [&](std::int64_t i) { y[i] *= xv[i]; });
}

template <typename T>
T DistVector<T>::dot(const DistVector& x) const {
  const DistGraph& g = *graph;
  require_mpi_for(g.comm, g.size);
  // A rank with a mismatch skips its sum, since x may be shorter than this vector, but it still
  // joins the reduction that the other ranks are waiting in.
  const bool mismatch = x.local_size != local_size;
  const T* a = data.data();
  const T* b = x.data.data();
  // The mismatch flag travels with the sum, so agreeing on it costs nothing.
  T sums[2] = {mismatch ? T(0) : parallel_sum<T>(local_size, [&](std::int64_t i) { return conj_if_complex(a[i]) * b[i]; }),
               mismatch ? T(1) : T(0)};
  if (!g.is_serial()) MPI_Allreduce(MPI_IN_PLACE, sums, 2, mpi_datatype<T>(), MPI_SUM, g.comm);
  if (sums[1] != T(0)) {
    // Every rank saw the flag, so all of them take part in the agreement.
    DeferredError error;
    if (mismatch) error.capture([&] { check_same_owned(x, "dot"); });
    error.agree(g.comm, g.size);
  }
  return sums[0];
}

template <typename T>
void DistVector<T>::copy_from(const DistVector& x) {
  if (x.data.size() != data.size()) throw std::runtime_error("Vector size mismatch in copy_from");
  std::copy(x.data.begin(), x.data.end(), data.begin());
}

template <typename T>
void DistVector<T>::set_random_normal(bool normalize) {
  const DistGraph& g = *graph;
  if (normalize) require_mpi_for(g.comm, g.size);
  fill_random_normal(data.data(), local_size);
  if (!normalize) return;
  const T* a = data.data();
  // The sum of squared magnitudes over all ranks: 3 on one rank and 4 on another give 25, so both
  // scale by 0.2.
  T d = parallel_sum<T>(local_size, [&](std::int64_t i) { return conj_if_complex(a[i]) * a[i]; });
  if (!g.is_serial()) MPI_Allreduce(MPI_IN_PLACE, &d, 1, mpi_datatype<T>(), MPI_SUM, g.comm);
  scale(T(1.0 / std::sqrt(std::abs(d))));
}

template <typename T>
DistVector<T> DistVector<T>::duplicate() const {
  // The copy takes its length from the graph as it is now, so copy_from throws if the graph's
  // local count has changed since this vector was laid out.
  DistVector copy(graph);
  copy.copy_from(*this);
  return copy;
}

template <typename T>
typename StorageViews<T>::Prepared DistVector<T>::prepare_binding(const std::shared_ptr<DistGraph>& new_graph) {
  if (new_graph.get() == graph.get()) return {};
  const DistGraph& g = require_built_graph(new_graph, "DistVector::bind_to_graph");
  if (g.owned_scalars() != local_size) throw std::runtime_error("Cannot bind to graph with different owned structure");
  return storage_views.prepare(data, static_cast<std::size_t>(g.local_scalars()));
}

template <typename T>
void DistVector<T>::bind_to_graph(std::shared_ptr<DistGraph> new_graph) {
  typename StorageViews<T>::Prepared prepared = prepare_binding(new_graph);
  bind_to_graph(std::move(new_graph), std::move(prepared));
}

template <typename T>
void DistVector<T>::bind_to_graph(std::shared_ptr<DistGraph> new_graph, typename StorageViews<T>::Prepared prepared) {
  if (new_graph.get() == graph.get()) return;
  const std::size_t length = static_cast<std::size_t>(new_graph->local_scalars());
  storage_views.move(
      data, std::move(prepared),
      [&](const std::vector<T>& old, std::vector<T>& fresh) {
        // The shorter length limits the copy: going from 6 entries to 9 copies 6 and leaves the
        // last 3 at the zeros prepare put there, going from 6 to 4 copies 4.
        std::copy_n(old.begin(), std::min(old.size(), length), fresh.begin());
      },
      [&] { data.resize(length, T(0)); });
  // Has to read new_graph before the next line moves it away.
  ghost_size = new_graph->local_scalars() - local_size;
  graph = std::move(new_graph);
}

template class DistVector<double>;
template class DistVector<std::complex<double>>;

}  // namespace lorix
