#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "lorix/matrix/block_spmat.hpp"

namespace lorix {

namespace {

int write_value(char* buf, std::size_t n, long long i, long long j, double v) {
  return std::snprintf(buf, n, "%lld %lld %.16e\n", i, j, v);
}
int write_value(char* buf, std::size_t n, long long i, long long j, const std::complex<double>& v) {
  return std::snprintf(buf, n, "%lld %lld %.16e %.16e\n", i, j, v.real(), v.imag());
}

// The file written through write(2) directly: the C library's streams give
// up on a write that a signal interrupts, and a pipe or FIFO whose reader is
// slow takes a write in pieces.
class MatrixMarketFile {
 public:
  MatrixMarketFile(const std::string& path, const std::function<void()>& on_signal)
      : path_(path), on_signal_(on_signal) {
    // A NUL inside the path would make the C library open a different file.
    if (path.find('\0') == std::string::npos)
      while ((fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0 && errno == EINTR)
        interrupted();  // a FIFO opens only once a reader comes
    if (fd_ < 0) throw std::runtime_error("Could not open file for writing: " + path);
  }
  ~MatrixMarketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MatrixMarketFile(const MatrixMarketFile&) = delete;
  MatrixMarketFile& operator=(const MatrixMarketFile&) = delete;

  // Room for one more line of at most kLine characters.
  char* line() {
    if (used_ + kLine > sizeof buffer_) flush();
    return buffer_ + used_;
  }
  void wrote(int length) { used_ += static_cast<std::size_t>(length); }

  void close() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports EINTR: the data
    // has been handed over, and a retry could close another file.
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
  }

  static constexpr std::size_t kLine = 128;

 private:
  void interrupted() const {
    if (on_signal_) on_signal_();
  }
  [[noreturn]] void fail(int error) const {
    throw std::runtime_error("Error while writing file: " + path_ + ": " +
                             std::error_code(error, std::generic_category()).message());
  }
  void flush() {
    const char* p = buffer_;
    std::size_t left = used_;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno != EINTR) fail(errno);
        interrupted();
        continue;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

  const std::string& path_;
  const std::function<void()>& on_signal_;
  int fd_ = -1;
  std::size_t used_ = 0;
  char buffer_[1 << 16];
};

}  // namespace

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::save_matrix_market(const std::string& path,
                                               const std::function<void()>& on_signal) const {
  if (graph->size > 1)
    throw std::runtime_error("save_matrix_market only supported for serial execution (MPI size = 1)");
  const auto file = std::make_unique<MatrixMarketFile>(path, on_signal);

  const int n_rows = static_cast<int>(row_ptr.size()) - 1;
  int rows = 0, cols = 0;
  for (int i = 0; i < n_rows; ++i) rows += graph->block_sizes[i];
  for (int b : graph->block_sizes) cols += b;
  std::uint64_t entries = 0;
  for (int i = 0; i < n_rows; ++i)
    for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k)
      entries += static_cast<std::uint64_t>(block_rows(i)) * static_cast<std::uint64_t>(block_cols(k));

  const char* field = std::is_same_v<T, double> ? "real" : "complex";
  file->wrote(std::snprintf(file->line(), MatrixMarketFile::kLine, "%%%%MatrixMarket matrix coordinate %s general\n",
                            field));
  file->wrote(std::snprintf(file->line(), MatrixMarketFile::kLine, "%d %d %llu\n", rows, cols,
                            static_cast<unsigned long long>(entries)));
  const auto& off = graph->block_offsets;
  for (int i = 0; i < n_rows; ++i) {
    const int R = block_rows(i);
    for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
      const int C = block_cols(k);
      const T* blk = block_data(k);
      const long long oi = off[i], oj = off[col_ind[k]];
      for (int c = 0; c < C; ++c)
        for (int r = 0; r < R; ++r)
          file->wrote(write_value(file->line(), MatrixMarketFile::kLine, oi + r + 1, oj + c + 1,
                                  blk[r + static_cast<std::int64_t>(c) * R]));
    }
  }
  file->close();
}

#define LORIX_MATRIX_MARKET_MEMBERS(T) \
  template void BlockSpMat<T>::save_matrix_market(const std::string&, const std::function<void()>&) const;

LORIX_FOR_EACH_SCALAR(LORIX_MATRIX_MARKET_MEMBERS)

}  // namespace lorix
