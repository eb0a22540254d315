#include "lorix/graph/mpi_env.hpp"

#include <stdexcept>

namespace lorix {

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
  if (initialized && !finalized) MPI_Finalize();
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
  if (finalized) throw std::runtime_error("MPI has already been finalized (finalize_mpi was called)");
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
    if (kind != ErrorKind::None) throw_error(kind, message);
    return;
  }
  require_mpi_not_finalized();
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  int mine = kind != ErrorKind::None ? rank : size;
  int first = size;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first == size) return;
  // The lowest failing rank tells everyone its kind and message.
  int header[2] = {static_cast<int>(kind), static_cast<int>(message.size())};
  MPI_Bcast(header, 2, MPI_INT, first, comm);
  std::string text = rank == first ? message : std::string(static_cast<std::size_t>(header[1]), '\0');
  if (header[1] > 0) MPI_Bcast(text.data(), header[1], MPI_CHAR, first, comm);
  throw_error(static_cast<ErrorKind>(header[0]), text);
}

bool any_rank(MPI_Comm comm, int size, bool flag) {
  if (size < 2 || comm == MPI_COMM_NULL) return flag;
  require_mpi_not_finalized();
  int mine = flag ? 1 : 0, any = 0;
  MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, comm);
  return any != 0;
}

}  // namespace lorix
