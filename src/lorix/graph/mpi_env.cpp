#include "lorix/graph/mpi_env.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace lorix {

namespace {

thread_local const char* current_call = nullptr;

// This process's rank in MPI_COMM_WORLD once learnt (it never changes),
// also for a message made after MPI is finalised; -1 while it was not.
std::atomic<int> known_world_rank{-1};

// Set once finalize_mpi() has finalised MPI, so that the refusal of later
// calls says who did.
std::atomic<bool> finalized_here{false};

// This process's rank in MPI_COMM_WORLD: 0 before MPI is started, -1 when
// MPI was finalised before the rank was ever learnt.
int world_rank() noexcept {
  if (const int known = known_world_rank.load(); known >= 0) return known;
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  if (!initialized) return 0;
  MPI_Finalized(&finalized);
  if (finalized) return -1;
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  known_world_rank.store(rank);
  return rank;
}

// True when `text` names a rank ("rank 3"): it says where already, also
// once a failure agreed on is agreed again, where the lowest failing rank is
// no longer the one that ran out.
bool names_a_rank(const std::string& text) {
  for (std::size_t at = text.find("rank "); at != std::string::npos; at = text.find("rank ", at + 1))
    if (at + 5 < text.size() && text[at + 5] >= '0' && text[at + 5] <= '9') return true;
  return false;
}

// The message of a memory failure on `rank` (-1: unknown) as agree_on_error
// raises it.
std::string located_memory_message(const std::string& message, int rank) {
  const char* call = CallName::current();
  const bool bare = bare_memory_message(message);
  std::string text;
  if (call != nullptr) {
    const std::size_t n = std::strlen(call);
    if (bare || message.compare(0, n, call) != 0 || message.size() == n || message[n] != ':')
      text = std::string(call) + ": ";
  }
  if (bare) {
    text += "out of memory";
    if (rank >= 0) text += " on rank " + std::to_string(rank);
    return text;
  }
  text += message;
  if (rank >= 0 && !names_a_rank(message)) text += " (rank " + std::to_string(rank) + ")";
  return text;
}

// located_memory_message into `out`; false (and `out` untouched) when even
// that text cannot be had: the message then travels as it is.
bool locate_memory_message(const std::string& message, int rank, std::string& out) noexcept {
  try {
    out = located_memory_message(message, rank);
    return true;
  } catch (...) {
    return false;
  }
}

// throw_error, with a memory failure marked as agreed. A rank that had no
// room for the agreed text says only what fits without allocating.
[[noreturn]] void throw_agreed(ErrorKind kind, const std::string& message) {
  if (kind != ErrorKind::Memory) throw_error(kind, message);
  if (message.empty()) throw agreed_memory_error("out of memory");
  throw agreed_memory_error(message);
}

}  // namespace

bool bare_memory_message(const std::string& message) {
  return message.empty() || message == "std::bad_alloc" || message == "std::bad_array_new_length";
}

CallName::CallName(const char* name) noexcept : outermost_(current_call == nullptr) {
  if (outermost_) current_call = name;
}

CallName::~CallName() {
  if (outermost_) current_call = nullptr;
}

const char* CallName::current() noexcept { return current_call; }

void rethrow_located_memory_failure() {
  try {
    throw;
  } catch (const agreed_memory_error&) {
    throw;
  } catch (const std::bad_alloc& e) {
    std::string located;
    if (!locate_memory_message(e.what(), world_rank(), located)) throw;
    throw memory_error(std::move(located));
  }
}

std::vector<std::pair<std::uint64_t, int>> message_pieces(std::uint64_t bytes) {
  std::vector<std::pair<std::uint64_t, int>> pieces;
  for (std::uint64_t off = 0; off < bytes;) {
    const std::uint64_t left = bytes - off;
    const std::uint64_t len = left < kMaxMessageBytes ? left : kMaxMessageBytes;
    pieces.emplace_back(off, static_cast<int>(len));
    off += len;
  }
  return pieces;
}

void alltoallv_chunked(const void* sendbuf, const std::vector<std::uint64_t>& send_counts,
                       const std::vector<std::uint64_t>& send_displs, MPI_Datatype send_type,
                       void* recvbuf, const std::vector<std::uint64_t>& recv_counts,
                       const std::vector<std::uint64_t>& recv_displs, MPI_Datatype recv_type,
                       MPI_Comm comm) {
  require_mpi_not_finalized();
  int nranks = 0;
  MPI_Comm_size(comm, &nranks);
  int send_size = 0, recv_size = 0;
  MPI_Type_size(send_type, &send_size);
  MPI_Type_size(recv_type, &recv_size);

  std::vector<MPI_Request> requests;
  requests.reserve(2 * static_cast<std::size_t>(nranks));
  auto* rbase = static_cast<char*>(recvbuf);
  for (int r = 0; r < nranks; ++r) {
    if (recv_counts[r] == 0) continue;
    char* addr = rbase + recv_displs[r] * static_cast<std::uint64_t>(recv_size);
    for (const auto& [off, len] : message_pieces(recv_counts[r] * static_cast<std::uint64_t>(recv_size))) {
      requests.emplace_back();
      MPI_Irecv(addr + off, len, MPI_BYTE, r, 0, comm, &requests.back());
    }
  }
  const auto* sbase = static_cast<const char*>(sendbuf);
  for (int r = 0; r < nranks; ++r) {
    if (send_counts[r] == 0) continue;
    const char* addr = sbase + send_displs[r] * static_cast<std::uint64_t>(send_size);
    for (const auto& [off, len] : message_pieces(send_counts[r] * static_cast<std::uint64_t>(send_size))) {
      requests.emplace_back();
      MPI_Isend(addr + off, len, MPI_BYTE, r, 0, comm, &requests.back());
    }
  }
  if (!requests.empty())
    MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

void finalize_mpi() {
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  if (initialized && !finalized) {
    world_rank();  // kept for the messages of later one-process calls
    finalized_here = true;
    MPI_Finalize();
  }
}

bool mpi_running() {
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized && !finalized;
}

void require_mpi_not_finalized() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  // MPI may have been finalised by another library (mpi4py's MPI.Finalize()).
  if (finalized)
    throw std::runtime_error(finalized_here ? "MPI has already been finalized (finalize_mpi was called)"
                                            : "MPI has already been finalized");
}

void require_mpi_for(MPI_Comm comm, int size) {
  if (size > 1 && comm != MPI_COMM_NULL) require_mpi_not_finalized();
}

std::pair<int, int> rank_and_size(MPI_Comm comm) {
  int rank = 0, size = 1;
  if (comm == MPI_COMM_NULL) return {rank, size};
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (!initialized) return {rank, size};
  require_mpi_not_finalized();
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  return {rank, size};
}

OwnedComm::OwnedComm(MPI_Comm source) { MPI_Comm_dup(source, &comm_); }

OwnedComm::~OwnedComm() {
  if (comm_ != MPI_COMM_NULL && mpi_running()) MPI_Comm_free(&comm_);
}

void throw_error(ErrorKind kind, const std::string& message) {
  switch (kind) {
    case ErrorKind::OutOfRange: throw std::out_of_range(message);
    case ErrorKind::InvalidArgument: throw std::invalid_argument(message);
    case ErrorKind::Overflow: throw std::overflow_error(message);
    case ErrorKind::Type: throw argument_type_error(message);
    case ErrorKind::Memory:
      if (message.empty()) throw std::bad_alloc();
      throw memory_error(message);
    default: throw std::runtime_error(message);
  }
}

void agree_on_error(MPI_Comm comm, int size, ErrorKind kind, const std::string& message) {
  if (size < 2 || comm == MPI_COMM_NULL) {
    if (kind == ErrorKind::None) return;
    std::string located;
    if (kind == ErrorKind::Memory && locate_memory_message(message, world_rank(), located))
      throw_agreed(kind, located);
    throw_agreed(kind, message);
  }
  require_mpi_not_finalized();
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  int mine = kind != ErrorKind::None ? rank : size;
  int first = size;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first == size) return;
  // The lowest failing rank tells everyone its kind and message (a memory
  // failure made to say where). It allocates nothing while they travel, and
  // the text goes in pieces of a fixed buffer: a rank that cannot allocate
  // room for the text still takes part in every broadcast (and raises the
  // kind without the text).
  std::string located;
  const std::string& sent =
      rank == first && kind == ErrorKind::Memory && locate_memory_message(message, rank, located) ? located
                                                                                                  : message;
  int header[2] = {static_cast<int>(kind), static_cast<int>(sent.size())};
  MPI_Bcast(header, 2, MPI_INT, first, comm);
  const std::size_t length = static_cast<std::size_t>(header[1]);
  std::string text;
  bool room = rank != first;
  if (room) {
    try {
      text.resize(length);
    } catch (const std::bad_alloc&) {
      room = false;
    }
  }
  char scratch[1024];
  for (std::size_t off = 0; off < length; off += sizeof scratch) {
    const int piece = static_cast<int>(std::min(sizeof scratch, length - off));
    char* buffer = rank == first ? const_cast<char*>(sent.data()) + off : room ? text.data() + off : scratch;
    MPI_Bcast(buffer, piece, MPI_CHAR, first, comm);
  }
  throw_agreed(static_cast<ErrorKind>(header[0]), rank == first ? sent : text);
}

bool any_rank(MPI_Comm comm, int size, bool flag) {
  if (size < 2 || comm == MPI_COMM_NULL) return flag;
  require_mpi_not_finalized();
  int mine = flag ? 1 : 0, any = 0;
  MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, comm);
  return any != 0;
}

}  // namespace lorix
