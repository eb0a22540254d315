#pragma once
// DistVector: scalars laid out over a DistGraph, owned blocks first, then
// ghosts, block j starting at block_offsets[j].
//
// Buffer views (the Python buffer protocol) alias `data` and hold a token of
// storage_views. bind_to_graph leaves a viewed storage as it is: the vector
// moves to new storage, and the old one stays with the views (StorageViews).
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix {

template <typename T>
class DistVector {
 public:
  std::shared_ptr<DistGraph> graph;
  std::vector<T> data;  // local_size owned scalars, then ghost_size ghost scalars
  int local_size = 0;
  int ghost_size = 0;
  std::vector<T> send_buffer;  // packing buffer of sync_ghosts; only grows
  StorageViews<T> storage_views;

  // Needs a non-null, constructed graph (std::invalid_argument for a null
  // one, std::runtime_error "Graph not constructed" otherwise).
  explicit DistVector(std::shared_ptr<DistGraph> graph);

  int full_size() const { return local_size + ghost_size; }

  // Collective (nothing on one process). Ghost scalars receive their owners'
  // values. Throws on every rank when any rank's storage no longer matches
  // its graph.
  void sync_ghosts();
  // Collective (nothing on one process). Ghost scalars are added into their
  // owners' scalars; the ghosts keep their values.
  void reduce_ghosts();

  // Element-wise on the owned scalars; ghost scalars are left alone. The
  // operand must have the same owned size (std::runtime_error otherwise,
  // nothing changed).
  void set_constant(T value);
  void scale(T alpha);
  void axpy(T alpha, const DistVector& x);           // this = alpha x + this
  void axpby(T alpha, const DistVector& x, T beta);  // this = alpha x + beta this
  void pointwise_mult(const DistVector& x);          // this_i = this_i x_i

  // Collective: sum over the owned scalars of all ranks of conj(this_i) x_i.
  // A layout mismatch on any rank throws on every rank.
  T dot(const DistVector& x) const;

  // Copies owned and ghost scalars; "Vector size mismatch in copy_from"
  // when the storage lengths differ.
  void copy_from(const DistVector& x);
  // Owned scalars from a standard normal distribution (complex: the first
  // draw is the imaginary part); with normalize (collective) scaled to unit
  // global 2-norm.
  void set_random_normal(bool normalize);
  // A new vector on the same graph with a copy of the storage.
  DistVector duplicate() const;

  // Moves the vector onto another graph with the same owned scalar count
  // ("Cannot bind to graph with different owned structure" otherwise, raised
  // before anything changes). Owned scalars stay, the storage is resized to
  // the new ghost count (kept ghost entries stay, new ones are zero). No-op
  // for the graph it is on.
  void bind_to_graph(std::shared_ptr<DistGraph> new_graph);
  // bind_to_graph in two steps, so that a collective caller can agree on the
  // first: prepare_binding runs its checks and allocates the storage the move
  // needs (none when the current one is large enough and not viewed),
  // throwing what bind_to_graph would and changing nothing the vector shows;
  // the second step, given what it prepared, allocates nothing.
  typename StorageViews<T>::Prepared prepare_binding(const std::shared_ptr<DistGraph>& new_graph);
  void bind_to_graph(std::shared_ptr<DistGraph> new_graph, typename StorageViews<T>::Prepared prepared);

 private:
  void check_same_owned(const DistVector& x, const char* who) const;
};

extern template class DistVector<double>;
extern template class DistVector<std::complex<double>>;

}  // namespace lorix
