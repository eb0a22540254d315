#pragma once
// Pieces shared by DistVector and DistMultiVector: the MPI datatype of a
// scalar, the even static split of work among threads, the agreement on
// layout errors before an exchange or reduction, and the storage that
// buffer views point into.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lorix/graph/dist_graph.hpp"
#include "lorix/graph/mpi_env.hpp"

namespace lorix {

template <typename T>
MPI_Datatype mpi_datatype();
template <>
inline MPI_Datatype mpi_datatype<double>() { return MPI_DOUBLE; }
template <>
inline MPI_Datatype mpi_datatype<std::complex<double>>() { return MPI_C_DOUBLE_COMPLEX; }

// Items [begin, end) of thread t of nthreads when n items are split evenly:
// n / nthreads each, one more for the first n % nthreads threads.
struct ItemRange {
  std::int64_t begin;
  std::int64_t end;
};
inline ItemRange static_split(std::int64_t n, int t, int nthreads) {
  const std::int64_t q = n / nthreads, r = n % nthreads;
  const std::int64_t begin = t * q + (t < r ? t : r);
  return {begin, begin + q + (t < r ? 1 : 0)};
}

// Runs f(begin, end) on every thread's share of n items, in one parallel
// region with the runtime's default team.
template <typename F>
void parallel_ranges(std::int64_t n, F&& f) {
  if (n <= 0) return;
#pragma omp parallel
  {
    const ItemRange r = static_split(n, omp_get_thread_num(), omp_get_num_threads());
    f(r.begin, r.end);
  }
}

// Runs f(i) for i in [0, n), split statically over one parallel region.
template <typename F>
void parallel_for_index(std::int64_t n, F&& f) {
  parallel_ranges(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) f(i);
  });
}

// Sum of term(i) over n items: every thread sums its share in index order
// from zero, and the partial sums are added in thread order (so the result
// depends on the thread count, not on which thread finishes first).
template <typename T, typename F>
T parallel_sum(std::int64_t n, F&& term) {
  if (n <= 0) return T(0);
  std::vector<T> partial(static_cast<std::size_t>(omp_get_max_threads()), T(0));
  int used = 1;
#pragma omp parallel
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const ItemRange r = static_split(n, t, nt);
    T s(0);
    for (std::int64_t i = r.begin; i < r.end; ++i) s += term(i);
    partial[static_cast<std::size_t>(t)] = s;
#pragma omp single nowait
    used = nt;
  }
  T total(0);
  for (int t = 0; t < used; ++t) total += partial[static_cast<std::size_t>(t)];
  return total;
}

// Runs body() on every thread of one parallel region of `threads` threads;
// an exception ends only that thread's work and is kept, so that none leaves
// the region. Returns the first failure by thread number.
template <typename F>
DeferredError parallel_capture(int threads, F&& body) {
  std::vector<DeferredError> errors(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
  errors[static_cast<std::size_t>(omp_get_thread_num())].capture_all(body);
  for (DeferredError& e : errors)
    if (e.failed()) return std::move(e);
  return {};
}

// parallel_capture, then that failure thrown on the calling thread.
template <typename F>
void parallel_or_throw(int threads, F&& body) {
  const DeferredError e = parallel_capture(threads, std::forward<F>(body));
  if (e.failed()) throw_error(e.kind, e.message);
}

inline double conj_if_complex(double v) { return v; }
inline std::complex<double> conj_if_complex(const std::complex<double>& v) { return std::conj(v); }

// The graph a vector is built or rebound on: std::invalid_argument for a
// null pointer, std::runtime_error "Graph not constructed" for a graph that no
// builder has run on.
const DistGraph& require_built_graph(const std::shared_ptr<DistGraph>& graph, const char* who);

// Collective over the graph's communicator (no MPI call on one process).
// Every rank passes what its local check found; when any rank failed, or the
// ranks disagree on the column count k (whose products scale the exchange
// counts), every rank throws. One small MPI_Allreduce when all is well.
void agree_on_layout(const DistGraph& graph, int k, ErrorKind kind, const std::string& message);

// Runs the local check (which reports a problem by throwing), then agrees on
// the outcome as above; a failure is raised everywhere as std::runtime_error,
// or as std::bad_alloc when the check ran out of memory.
template <typename F>
void agree_on_layout(const DistGraph& graph, int k, F&& check) {
  DeferredError error;
  error.capture(std::forward<F>(check));
  const ErrorKind kind = !error.failed() ? ErrorKind::None
                         : error.kind == ErrorKind::Memory ? ErrorKind::Memory
                                                           : ErrorKind::Runtime;
  agree_on_layout(graph, k, kind, error.message);
}

// Visits the pieces of an exchange in wire order: ranks ascending, each
// rank's run of `indices` (local blocks), then the k columns of each block,
// calling f(storage offset, scalar count) with column j of block b at
// block_offsets[b] + j ld.
template <typename F>
void visit_exchange_pieces(const DistGraph& g, const std::vector<int>& counts, const std::vector<int>& offsets,
                           const std::vector<int>& indices, int k, std::int64_t ld, F&& f) {
  for (int r = 0; r < g.size; ++r)
    for (int idx = offsets[r]; idx < offsets[r] + counts[r]; ++idx) {
      const int b = indices[idx];
      for (int j = 0; j < k; ++j) f(g.block_offsets[b] + j * ld, g.block_sizes[b]);
    }
}

// Throws std::runtime_error unless the graph is built and the storage sizes
// (owned rows, owned plus ghost rows) are the ones the graph describes now.
// `who` names the operation in the message.
void check_storage_matches_graph(const DistGraph& graph, std::int64_t owned, std::int64_t local,
                                 const char* who);

// Fills n values in order with standard normal draws from an MT19937 seeded
// afresh from std::random_device("default"); a complex value takes two
// draws, the first for its imaginary part.
template <typename T>
void fill_random_normal(T* values, std::int64_t n);

// The storage of a vector that buffer views may point into. Each view holds
// a token of the storage it was taken of (view_token). Moving the vector
// lays its new storage out aside when the current one is too small or still
// viewed, and keeps a replaced storage until its last view is released: a
// view shows the storage as it was when taken, whatever the move, and never
// reads freed memory. A copy of the object has no views and starts without
// any.
template <typename T>
class StorageViews {
 public:
  // What the first step of a move prepared for the second.
  struct Prepared {
    std::vector<T> storage;  // the new storage, zero, when laid out aside
    bool aside = false;
  };

  StorageViews() = default;
  StorageViews(const StorageViews&) {}
  StorageViews(StorageViews&&) = default;
  StorageViews& operator=(const StorageViews&) { return *this; }
  StorageViews& operator=(StorageViews&&) = default;

  // The token a new view of the current storage holds while it exists.
  std::shared_ptr<const void> view_token() {
    std::shared_ptr<const void> token = current_.lock();
    if (!token) {
      token = std::make_shared<char>(0);
      current_ = token;
    }
    return token;
  }
  bool viewed() const { return !current_.expired(); }
  // Replaced storages still kept for their views.
  std::size_t kept() const { return kept_.size(); }

  // First step of moving `data` to a layout of `entries` entries: allocates
  // what the second step needs (std::bad_alloc leaves everything as it was)
  // and drops replaced storage that no view holds any more.
  Prepared prepare(const std::vector<T>& data, std::size_t entries) {
    drop_released();
    Prepared p;
    p.aside = entries > data.capacity() || viewed();
    if (p.aside) {
      kept_.reserve(kept_.size() + 1);
      p.storage.assign(entries, T(0));
    }
    return p;
  }

  // Second step, allocating nothing: laid out aside, copy(old, new) fills
  // the new storage, which takes data's place, and the old one is kept while
  // it is viewed; otherwise relay() re-lays data in place.
  template <typename Copy, typename Relay>
  void move(std::vector<T>& data, Prepared&& p, Copy&& copy, Relay&& relay) {
    if (!p.aside) {
      relay();
      return;
    }
    copy(static_cast<const std::vector<T>&>(data), p.storage);
    std::vector<T> old = std::exchange(data, std::move(p.storage));
    if (viewed()) kept_.push_back({std::move(old), std::move(current_)});
    current_.reset();
  }

 private:
  struct Kept {
    std::vector<T> storage;
    std::weak_ptr<const void> views;
  };

  void drop_released() {
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.views.expired(); }),
                kept_.end());
  }

  std::vector<Kept> kept_;
  std::weak_ptr<const void> current_;
};

}  // namespace lorix
