#include "lorix/parallel/worker_threads.hpp"

#include <omp.h>
#include <pthread.h>

#include <new>
#include <vector>

namespace lorix {

namespace {

// Whether this thread's team exists; and whether a call of this thread
// runs on it alone for want of memory (a call made inside it keeps that).
thread_local bool team_ready = false;
thread_local bool team_lacking = false;

// A forked child has only the thread that forked: the runtime still counts
// the parent's workers and would wait for them at the next region forever.
// The child works on that one thread instead.
void one_thread_in_forked_child() { omp_set_num_threads(1); }

void start_team() {
#pragma omp parallel
  {
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  }
}

void* no_work(void*) { return nullptr; }

// True when `count` threads can be made now, as the runtime makes them (the
// default attributes). The stacks they free stay in the C library's cache
// for the runtime's threads that follow.
bool threads_start(int count) noexcept {
  bool all = true;
  try {
    std::vector<pthread_t> made;
    made.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int t = 0; t < count; ++t) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, no_work, nullptr) != 0) {
        all = false;
        break;
      }
      made.push_back(thread);
    }
    for (pthread_t thread : made) pthread_join(thread, nullptr);
  } catch (const std::bad_alloc&) {
    all = false;
  }
  return all;
}

}  // namespace

void prepare_worker_threads() {
  start_team();
  team_ready = true;
  pthread_atfork(nullptr, nullptr, one_thread_in_forked_child);
}

CallingThreadTeam::CallingThreadTeam() noexcept {
  if (team_ready || team_lacking) return;
  const int threads = omp_get_max_threads();
  if (threads_start(threads - 1)) {
    start_team();
    team_ready = true;
  } else {
    restore_threads_ = threads;
    team_lacking = true;
    omp_set_num_threads(1);
  }
}

CallingThreadTeam::~CallingThreadTeam() {
  if (restore_threads_ == 0) return;
  omp_set_num_threads(restore_threads_);
  team_lacking = false;
}

}  // namespace lorix
