#pragma once
// The calling thread's share of the even static split (vector_support.hpp)
// as a pair, for structured bindings, and pieces of work that threads done
// early take from the others.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include <omp.h>

#include "lorix/vector/vector_support.hpp"

namespace lorix {

// [begin, end) of thread t's share of n items.
inline std::pair<std::int64_t, std::int64_t> static_range(std::int64_t n, int t, int nthreads) {
  const ItemRange r = static_split(n, t, nthreads);
  return {r.begin, r.end};
}

// The calling thread's share inside the current parallel region (all of it
// outside one).
inline std::pair<std::int64_t, std::int64_t> my_static_range(std::int64_t n) {
  return static_range(n, omp_get_thread_num(), omp_get_num_threads());
}

// Pieces of work 0 .. count() - 1 in contiguous queues, one per thread of
// the coming parallel region (threads beyond kMaxQueues share them). Inside
// the region every thread calls drain(f): it takes the pieces of its own
// queue in ascending order, then what is left of the others'. Every piece
// goes to exactly one thread, and a piece is done the same way whichever
// thread takes it; a thread that runs slowly (its core busy with other work)
// leaves its last pieces to the others instead of holding up the region. On
// a quiet machine each thread mostly keeps its own queue, the same share on
// every call.
class StealingQueues {
 public:
  static constexpr int kMaxQueues = 64;

  StealingQueues(int threads, int pieces_per_queue)
      : queues_(std::clamp(threads, 1, kMaxQueues)), per_queue_(std::max(pieces_per_queue, 1)) {
    for (int q = 0; q < queues_; ++q) next_[q].value.store(0, std::memory_order_relaxed);
  }
  int count() const { return queues_ * per_queue_; }

  template <typename F>
  void drain(F&& f) {
    const int home = omp_get_thread_num() % queues_;
    for (int k = 0; k < queues_; ++k) {
      const int q = (home + k) % queues_;
      for (int i = next_[q].value.fetch_add(1, std::memory_order_relaxed); i < per_queue_;
           i = next_[q].value.fetch_add(1, std::memory_order_relaxed))
        f(q * per_queue_ + i);
    }
  }

 private:
  struct alignas(64) Counter {
    std::atomic<int> value;
  };
  Counter next_[kMaxQueues];
  int queues_, per_queue_;
};

// f(begin, end) for contiguous pieces of [0, n), pieces_per_thread of them
// for every thread of one parallel region, handed out by StealingQueues
// (empty pieces skipped). A piece may run on any thread: f may keep state
// per thread (by omp_get_thread_num()), none tied to a piece.
template <typename F>
void parallel_pieces(std::int64_t n, int pieces_per_thread, F&& f) {
  if (n <= 0) return;
  StealingQueues pieces(omp_get_max_threads(), pieces_per_thread);
#pragma omp parallel
  pieces.drain([&](int piece) {
    const auto [b, e] = static_range(n, piece, pieces.count());
    if (b < e) f(b, e);
  });
}

// Frees lists of one entry per row on all threads, each list on the thread
// of its row's share (the one that filled it, where rows were split so): one
// thread alone would free them one by one, and into other threads' arenas.
inline void release_rows(std::vector<std::vector<int>>& rows) {
#pragma omp parallel
  {
    const auto [b, e] = my_static_range(static_cast<std::int64_t>(rows.size()));
    for (std::int64_t i = b; i < e; ++i) std::vector<int>().swap(rows[static_cast<std::size_t>(i)]);
  }
  rows = std::vector<std::vector<int>>();
}

}  // namespace lorix
