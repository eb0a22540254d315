#pragma once
// SerialBlasScope: BLAS runs on one thread while it lives. It wraps each of
// our OpenMP regions that call BLAS or LAPACK, so that every such call runs
// on the calling thread: a threaded call would sum in another order (other
// bits on another thread count) and compete with our threads for the cores.
//
// The OpenMP build of OpenBLAS already runs a call made inside a parallel
// region on the calling thread; its openblas_set_num_threads would also set
// the process's OpenMP thread count, so on that build the scope does
// nothing. On the pthreads build the thread count is one process-wide value:
// the scope sets it to 1 and gives the caller's count back when it ends.
// Construct it outside the region, on the thread that starts it.

extern "C" {
int openblas_get_parallel(void);
int openblas_get_num_threads(void);
void openblas_set_num_threads(int num_threads);
}

namespace lorix {

class SerialBlasScope {
 public:
  SerialBlasScope() : saved_(pthreads_build() ? openblas_get_num_threads() : 1) {
    if (saved_ > 1) openblas_set_num_threads(1);
  }
  ~SerialBlasScope() {
    if (saved_ > 1) openblas_set_num_threads(saved_);
  }
  SerialBlasScope(const SerialBlasScope&) = delete;
  SerialBlasScope& operator=(const SerialBlasScope&) = delete;

 private:
  // 0 is the sequential build (always one thread), 2 the OpenMP build.
  static bool pthreads_build() {
    static const bool threaded = openblas_get_parallel() == 1;
    return threaded;
  }

  int saved_;
};

}  // namespace lorix
