#pragma once
// The process's OpenMP worker threads, made ready before any work.

namespace lorix {

// Starts the runtime's default team of worker threads and gives each its
// C++ exception state. Both are otherwise made lazily, in the first parallel
// region and at a thread's first throw: where memory has run out by then,
// the runtime cannot create the thread ("Thread creation failed") or the
// thread's per-thread data ("cannot allocate memory for thread-local data")
// and ends the process, where a later region would have raised bad_alloc.
// A child forked afterwards runs its regions on one thread: the workers do
// not exist there. Called once, when the module loads, by the thread that
// loads it.
void prepare_worker_threads();

// The same for the calling thread, for the length of one call. The runtime
// gives every thread that opens a parallel region a team of its own, so a
// thread of the user's makes its team in its first threaded call. It is made
// here instead, before the call's work, once the threads it needs are known
// to start; where they cannot start (memory has run out), the call runs its
// regions on the calling thread alone, and the team is tried again by the
// next call.
class CallingThreadTeam {
 public:
  CallingThreadTeam() noexcept;
  ~CallingThreadTeam();
  CallingThreadTeam(const CallingThreadTeam&) = delete;
  CallingThreadTeam& operator=(const CallingThreadTeam&) = delete;

 private:
  int restore_threads_ = 0;  // the thread count to give back, when one was taken
};

}  // namespace lorix
