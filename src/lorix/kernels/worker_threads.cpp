#include "lorix/kernels/worker_threads.hpp"

#include <omp.h>
#include <pthread.h>

#include <new>

namespace lorix {

namespace {

// A forked child has only the thread that forked: the runtime still counts
// the parent's workers and would wait for them at the next region forever.
// The child works on that one thread instead.
void one_thread_in_forked_child() { omp_set_num_threads(1); }

}  // namespace

void prepare_worker_threads() {
#pragma omp parallel
  {
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  }
  pthread_atfork(nullptr, nullptr, one_thread_in_forked_child);
}

}  // namespace lorix
