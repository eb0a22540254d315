#pragma once
// MPI services shared by every distributed object: the chunked all-to-all of
// byte payloads, finalisation, and the agreement of errors across ranks.
#include <mpi.h>

#include <cstdint>
#include <exception>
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

// Kind of a failure, so that every rank raises the same exception type.
enum class ErrorKind : int { None = 0, Runtime = 1, OutOfRange = 2, InvalidArgument = 3, Overflow = 4 };

[[noreturn]] void throw_error(ErrorKind kind, const std::string& message);

// Collective: every rank passes what it found (kind None when it found
// nothing). When any rank failed, every rank throws the failure of the lowest
// failing rank, with its kind and message. On one process (size < 2 or a null
// communicator) it throws the local failure, if any, without calling MPI.
void agree_on_error(MPI_Comm comm, int size, ErrorKind kind, const std::string& message);

// Runs `body`, catching a standard exception into (kind, message), then agrees
// on the outcome across the communicator. Use it for the validation step of a
// collective operation, before any state changes.
template <typename F>
void collective_check(MPI_Comm comm, int size, F&& body) {
  ErrorKind kind = ErrorKind::None;
  std::string message;
  try {
    body();
  } catch (const std::out_of_range& e) {
    kind = ErrorKind::OutOfRange;
    message = e.what();
  } catch (const std::invalid_argument& e) {
    kind = ErrorKind::InvalidArgument;
    message = e.what();
  } catch (const std::overflow_error& e) {
    kind = ErrorKind::Overflow;
    message = e.what();
  } catch (const std::exception& e) {
    kind = ErrorKind::Runtime;
    message = e.what();
  }
  agree_on_error(comm, size, kind, message);
}

// True when any rank passes true (logical or over the communicator).
bool any_rank(MPI_Comm comm, int size, bool flag);

}  // namespace lorix
