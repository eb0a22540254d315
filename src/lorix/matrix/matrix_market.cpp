#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "lorix/matrix/block_spmat.hpp"

namespace lorix {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

int write_value(char* buf, std::size_t n, long long i, long long j, double v) {
  return std::snprintf(buf, n, "%lld %lld %.16e\n", i, j, v);
}
int write_value(char* buf, std::size_t n, long long i, long long j, const std::complex<double>& v) {
  return std::snprintf(buf, n, "%lld %lld %.16e %.16e\n", i, j, v.real(), v.imag());
}

}  // namespace

template <typename T, typename Kernel>
void BlockSpMat<T, Kernel>::save_matrix_market(const std::string& path) const {
  if (graph->size > 1)
    throw std::runtime_error("save_matrix_market only supported for serial execution (MPI size = 1)");
  // A NUL inside the path would make the C library open a different file.
  std::unique_ptr<std::FILE, FileCloser> file(
      path.find('\0') == std::string::npos ? std::fopen(path.c_str(), "w") : nullptr);
  if (!file) throw std::runtime_error("Could not open file for writing: " + path);

  const int n_rows = static_cast<int>(row_ptr.size()) - 1;
  int rows = 0, cols = 0;
  for (int i = 0; i < n_rows; ++i) rows += graph->block_sizes[i];
  for (int b : graph->block_sizes) cols += b;
  std::uint64_t entries = 0;
  for (int i = 0; i < n_rows; ++i)
    for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k)
      entries += static_cast<std::uint64_t>(block_rows(i)) * static_cast<std::uint64_t>(block_cols(k));

  std::FILE* f = file.get();
  const char* field = std::is_same_v<T, double> ? "real" : "complex";
  std::fprintf(f, "%%%%MatrixMarket matrix coordinate %s general\n%d %d %llu\n", field, rows, cols,
               static_cast<unsigned long long>(entries));
  const auto& off = graph->block_offsets;
  char line[128];
  for (int i = 0; i < n_rows && !std::ferror(f); ++i) {
    const int R = block_rows(i);
    for (int k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
      const int C = block_cols(k);
      const T* blk = block_data(k);
      const long long oi = off[i], oj = off[col_ind[k]];
      for (int c = 0; c < C; ++c)
        for (int r = 0; r < R; ++r) {
          const int len = write_value(line, sizeof line, oi + r + 1, oj + c + 1,
                                      blk[r + static_cast<std::int64_t>(c) * R]);
          std::fwrite(line, 1, static_cast<std::size_t>(len), f);
        }
    }
  }
  // Buffered data reaches the file only at fflush or fclose: a full disk may
  // show up at either.
  const bool write_failed = std::fflush(f) != 0 || std::ferror(f);
  if (std::fclose(file.release()) != 0 || write_failed)
    throw std::runtime_error("Error while writing file: " + path);
}

#define LORIX_MATRIX_MARKET_MEMBERS(T) \
  template void BlockSpMat<T>::save_matrix_market(const std::string&) const;

LORIX_FOR_EACH_SCALAR(LORIX_MATRIX_MARKET_MEMBERS)

}  // namespace lorix
