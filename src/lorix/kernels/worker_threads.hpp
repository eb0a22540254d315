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
// not exist there. Called once, when the module loads.
void prepare_worker_threads();

}  // namespace lorix
