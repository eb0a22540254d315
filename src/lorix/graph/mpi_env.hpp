#pragma once
// MPI services shared by every distributed object: the chunked all-to-all of
// byte payloads, finalisation, and the agreement of errors across ranks.
#include <mpi.h>

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lorix {

// Largest message MPI's int counts can describe in bytes.
constexpr std::uint64_t kMaxMessageBytes = 2147483647ULL;

// Pieces (offset, length) in which a message of `bytes` bytes travels: one
// piece below 2^31 bytes, otherwise pieces of kMaxMessageBytes and a remainder.
std::vector<std::pair<std::uint64_t, int>> message_pieces(std::uint64_t bytes);

// All-to-all of variable payloads with 64-bit counts and displacements (in
// elements of the given types). Receives are posted first, then sends; the
// call returns when everything has arrived and been sent.
void alltoallv_chunked(const void* sendbuf, const std::vector<std::uint64_t>& send_counts,
                       const std::vector<std::uint64_t>& send_displs, MPI_Datatype send_type,
                       void* recvbuf, const std::vector<std::uint64_t>& recv_counts,
                       const std::vector<std::uint64_t>& recv_displs, MPI_Datatype recv_type,
                       MPI_Comm comm);

// Finalises MPI when it is initialised and not yet finalised.
void finalize_mpi();

// True when MPI is initialised and not finalised.
bool mpi_running();

// Throws std::runtime_error "MPI has already been finalized" once MPI has
// been finalised, followed by " (finalize_mpi was called)" when finalize_mpi
// did it: any MPI call then would abort the job.
void require_mpi_not_finalized();

// The same for a step over `comm` that would call MPI (size above 1 and comm
// not null); a one-process step makes no MPI call and may still run.
void require_mpi_for(MPI_Comm comm, int size);

// This process's rank in `comm` and the size of `comm`: (0, 1) for a null
// communicator or before MPI is started. Once MPI is finalised the size can
// no longer be learnt, and taking the communicator as one process would
// compute alone: that throws the finalisation error instead.
std::pair<int, int> rank_and_size(MPI_Comm comm);

// A duplicate of a communicator, freed when the last holder lets it go (unless
// MPI has been finalised by then, which released it already). Graphs made on
// a caller's communicator hold one, so they do not depend on the caller
// keeping that communicator.
class OwnedComm {
 public:
  // Collective over `source` (MPI_Comm_dup).
  explicit OwnedComm(MPI_Comm source);
  ~OwnedComm();
  OwnedComm(const OwnedComm&) = delete;
  OwnedComm& operator=(const OwnedComm&) = delete;
  MPI_Comm get() const { return comm_; }

 private:
  MPI_Comm comm_ = MPI_COMM_NULL;
};

// An argument of the wrong type (Python's TypeError), as a standard exception
// so that a rank can agree on it without knowing Python.
class argument_type_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An allocation refused for a stated reason (MemoryError with that message
// in Python). An agreed memory failure is raised as one on every rank.
class memory_error : public std::bad_alloc {
 public:
  explicit memory_error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A memory failure as agree_on_error raises it: its message is final (it
// names the call and the rank that ran out, where that text could be had),
// the same on every rank, and nothing rewrites it again.
class agreed_memory_error : public memory_error {
 public:
  using memory_error::memory_error;
};

// Kind of a failure, so that every rank raises the same exception type.
// Value errors (invalid_argument, length_error, domain_error, range_error)
// share one kind: they all reach Python as ValueError.
enum class ErrorKind : int {
  None = 0,
  Runtime = 1,
  OutOfRange = 2,
  InvalidArgument = 3,
  Overflow = 4,
  Memory = 5,
  Type = 6
};

[[noreturn]] void throw_error(ErrorKind kind, const std::string& message);

// The library call this thread is in, by the name the Python user calls it
// ("assemble", "ImageContainer", "AtomicData.from_points"), for the message
// of a memory failure. Set for the length of a collective entry; a call made
// inside another keeps the outer name. Worker threads of a parallel region
// have none of their own.
class CallName {
 public:
  explicit CallName(const char* name) noexcept;
  ~CallName();
  CallName(const CallName&) = delete;
  CallName& operator=(const CallName&) = delete;
  // The outermost name set on this thread; nullptr outside every call.
  static const char* current() noexcept;

 private:
  bool outermost_;
};

// True for the message of an allocation failure that says nothing more
// ("std::bad_alloc", "std::bad_array_new_length", or none).
bool bare_memory_message(const std::string& message);

// For a handler of a std::bad_alloc that leaves a call unagreed (a local
// call, a step of one process): rethrows it named as agree_on_error names a
// failure of one process, by the current CallName and this process's rank in
// MPI_COMM_WORLD. An agreed failure, and one whose text cannot be had, leave
// as they are.
[[noreturn]] void rethrow_located_memory_failure();

// Collective: every rank passes what it found (kind None when it found
// nothing). When any rank failed, every rank throws the failure of the lowest
// failing rank, with its kind and message. On one process (size < 2 or a null
// communicator) it throws the local failure, if any, without calling MPI.
// A memory failure is first made to say where, by the failing rank (the
// lowest one) so that every rank raises the same text: a bare one
// ("std::bad_alloc" or no message) becomes "<call>: out of memory on rank R",
// one with a message of its own "<call>: <message> (rank R)", the call's
// name left out where the message starts with it already (or no CallName is
// set) and the rank where the message names one already (a failure agreed
// before and agreed again). R is the rank in `comm`; on one process, the
// rank in MPI_COMM_WORLD. A memory failure leaves as agreed_memory_error.
void agree_on_error(MPI_Comm comm, int size, ErrorKind kind, const std::string& message);

// The first failure of a collective step, kept until every rank can agree
// on it (so that a rank that failed still takes part in the exchanges that
// follow). Later failures are dropped.
struct DeferredError {
  ErrorKind kind = ErrorKind::None;
  std::string message;

  bool failed() const { return kind != ErrorKind::None; }
  void note(ErrorKind k, std::string m) noexcept {
    if (failed()) return;
    kind = k;
    message = std::move(m);
  }
  // The same for a message still to be copied. It never throws, so it may
  // run where an exception must not escape (a handler inside a parallel
  // region): when memory is short even for the copy, the kind is kept with
  // an empty message.
  void note(ErrorKind k, const char* m) noexcept {
    if (failed()) return;
    kind = k;
    try {
      message = m;
    } catch (...) {
      message.clear();
    }
  }
  // Runs `body`, noting a standard exception by its kind and message.
  template <typename F>
  void capture(F&& body) {
    try {
      body();
    } catch (const std::out_of_range& e) {
      note(ErrorKind::OutOfRange, e.what());
    } catch (const argument_type_error& e) {
      note(ErrorKind::Type, e.what());
    } catch (const std::logic_error& e) {
      note(ErrorKind::InvalidArgument, e.what());
    } catch (const std::range_error& e) {
      note(ErrorKind::InvalidArgument, e.what());
    } catch (const std::overflow_error& e) {
      note(ErrorKind::Overflow, e.what());
    } catch (const std::bad_alloc& e) {
      note(ErrorKind::Memory, e.what());
    } catch (const std::exception& e) {
      note(ErrorKind::Runtime, e.what());
    }
  }
  // capture() for the body of a parallel region: nothing escapes, an
  // exception of another type than the standard ones included.
  template <typename F>
  void capture_all(F&& body) noexcept {
    try {
      capture(std::forward<F>(body));
    } catch (...) {
      note(ErrorKind::Runtime, "unknown exception");
    }
  }
  // Collective: agree_on_error with what was noted.
  void agree(MPI_Comm comm, int size) const { agree_on_error(comm, size, kind, message); }
};

// Runs `body`, catching a standard exception into (kind, message), then agrees
// on the outcome across the communicator. Use it for the validation step of a
// collective operation, before any state changes.
template <typename F>
void collective_check(MPI_Comm comm, int size, F&& body) {
  DeferredError error;
  error.capture(std::forward<F>(body));
  error.agree(comm, size);
}

// True when any rank passes true (logical or over the communicator).
bool any_rank(MPI_Comm comm, int size, bool flag);

}  // namespace lorix
