#pragma once
// DistMultiVector: num_vectors columns over a DistGraph, stored column by
// column with leading dimension ld = local_rows + ghost_rows; in each column
// the owned rows come first, then the ghost rows.
//
// Buffer views (the Python buffer protocol) alias `data` and hold a token of
// storage_views. bind_to_graph re-lays the storage for the new graph in place
// only when no view of it exists; otherwise the multivector moves to new
// storage and the old one stays with the views (StorageViews).
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/vector/dist_vector.hpp"
#include "lorix/vector/vector_support.hpp"

namespace lorix {

template <typename T>
class DistMultiVector {
 public:
  std::shared_ptr<DistGraph> graph;
  int num_vectors = 0;
  std::vector<T> data;  // entry (i, j) at i + j * leading_dim()
  int local_rows = 0;
  int ghost_rows = 0;
  std::vector<T> send_buffer;  // buffers of sync_ghosts; they only grow
  std::vector<T> recv_buffer;
  StorageViews<T> storage_views;

  // Needs a non-null, constructed graph. A negative column count, or a
  // storage of 2^31 or more entries or exchange counts past the 32-bit range,
  // is refused with std::length_error before anything is allocated.
  DistMultiVector(std::shared_ptr<DistGraph> graph, int num_vectors);

  std::int64_t leading_dim() const { return static_cast<std::int64_t>(local_rows) + ghost_rows; }

  // Collective (nothing on one process): the ghost rows of every column
  // receive their owners' values / are added into their owners' rows (ghost
  // rows keep their values). Throws on every rank when any rank's storage no
  // longer matches its graph or the column counts differ across ranks.
  void sync_ghosts();
  void reduce_ghosts();

  // Element-wise over the whole storage, ghost rows included. Operands must
  // have the same owned rows, ghost rows and columns (std::runtime_error
  // otherwise, nothing changed).
  void set_constant(T value);
  void scale(T alpha);
  void axpy(T alpha, const DistMultiVector& x);           // this = alpha X + this
  void axpby(T alpha, const DistMultiVector& x, T beta);  // this = alpha X + beta this
  void pointwise_mult(const DistMultiVector& x);          // this_e = this_e X_e
  // this(i, j) = this(i, j) v_i for every row; v must have this layout.
  void pointwise_mult_vec(const DistVector<T>& v);

  // Collective: entry j is the sum over the owned rows of all ranks of
  // conj(this(i, j)) X(i, j). "Dimension mismatch in bdot" for another column
  // count; an error on any rank is raised on every rank.
  std::vector<T> bdot(const DistMultiVector& x) const;

  // "DistMultiVector::copy_from: size mismatch" unless owned rows, ghost rows
  // and columns are all equal.
  void copy_from(const DistMultiVector& x);
  // The whole storage from a standard normal distribution (complex: the
  // first draw is the imaginary part); with normalize (collective) every
  // column, ghost rows included, scaled to unit global 2-norm over the owned
  // rows.
  void set_random_normal(bool normalize);
  // A new multivector on the same graph with the same columns and a copy of
  // the storage (the copy_from error when the graph was rebuilt meanwhile).
  DistMultiVector duplicate() const;

  // Moves the multivector onto another graph with the same owned scalar
  // count ("Cannot bind to graph with different owned structure" otherwise;
  // every error is raised before anything changes). Owned rows stay, ghost
  // rows are re-laid for the new graph and zero. No-op for its own graph.
  void bind_to_graph(std::shared_ptr<DistGraph> new_graph);
  // The two steps of bind_to_graph, as DistVector's.
  typename StorageViews<T>::Prepared prepare_binding(const std::shared_ptr<DistGraph>& new_graph);
  void bind_to_graph(std::shared_ptr<DistGraph> new_graph, typename StorageViews<T>::Prepared prepared);

 private:
  void check_same_shape(const DistMultiVector& x, const char* who) const;
  // out[j] for every column j: the owned rows' part of bdot.
  void owned_column_dots(const DistMultiVector& x, T* out) const;
  // Collective: agrees on the layout checks and on `allocate`, which sizes the
  // exchange's buffers (so running out of memory fails the call everywhere).
  template <typename F>
  void check_exchange(const char* who, F&& allocate) const;
};

extern template class DistMultiVector<double>;
extern template class DistMultiVector<std::complex<double>>;

}  // namespace lorix
