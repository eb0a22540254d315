// Times every kernel operation, real and complex, against the CBLAS call it
// replaces, kernel and CBLAS in alternating trials so that both see the same
// load, and prints the ratios (CBLAS time / BLASKernel time; above 1 means the
// kernel is faster) and the goals.
//
// Shapes, the complex operations alike (alpha = beta = 1, as the block
// products pass them):
//   gemv, gemv_adjoint (m, n): squares of 1 to 16 and the pairs of the common
//     atomic block sizes (1, 4, 5, 9 and 13 orbitals);
//   gemm (m, k, n columns): the squares, the atomic pairs with n = k and
//     n = 16 (a multivector product), and 11 to 16 rows with k = 1..16,
//     n = k and n = 16;
//   gemm_adjoint (k, m, n columns): k, m = 1..16 with n = m and n = 16;
//   and both gemms beyond the tables, with 20 or 25 rows or inner sizes.
// "fixed" marks the shapes that dispatch to fixed-order code: gemv families
// with m, n in 1..16; gemm with m in 1..16 and k >= 1 (A packed, as here);
// gemm_adjoint with k, m in 1..16. The goals, per instruction set, are on
// those shapes: per operation at least 3x (real) or 2x (complex) with every
// size up to 8, at least 1x up to 16; complex gemm with 16 columns at least
// 2x up to 8 rows; and no fixed shape below 0.85x. Beyond the tables the
// path is "run-time" where the family has a kernel for any size in the set
// timed, else "blas" (then both columns time BLAS).
//
// Build and run:  ninja -C build/dev bench_kernels
//                 build/dev/bench_kernels [sse2|avx2|avx512f|all] [real|complex]
// Without an instruction set the widest the CPU runs is timed; `all` times
// every set it runs, one after the other. real or complex restricts the
// operations.
#include <cblas.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/kernels/fixed_kernel_tables.hpp"

using lorix::BLASKernel;
namespace kt = lorix::kernel_tables;

namespace {

using cplx = std::complex<double>;
const cplx kOne(1.0, 0.0);

// Sizes are read through a volatile so that every call dispatches afresh, as
// in the block products, where they change from block to block.
volatile int g_sizes[3];

// Nanoseconds per call of a and of b, timed in alternating trials of
// calibrated repeat counts; best of the trials for each.
std::pair<double, double> ns_per_call_pair(const std::function<void()>& a,
                                           const std::function<void()>& b) {
  using clock = std::chrono::steady_clock;
  auto reps_for = [](const std::function<void()>& call) {
    long reps = 16;
    for (;;) {
      const auto t0 = clock::now();
      for (long r = 0; r < reps; ++r) call();
      if (std::chrono::duration<double>(clock::now() - t0).count() > 1e-3) return reps;
      reps *= 2;
    }
  };
  const long ra = reps_for(a), rb = reps_for(b);
  double best_a = 1e30, best_b = 1e30;
  for (int trial = 0; trial < 15; ++trial) {
    auto t0 = clock::now();
    for (long r = 0; r < ra; ++r) a();
    best_a = std::min(best_a, std::chrono::duration<double>(clock::now() - t0).count() * 1e9 / ra);
    t0 = clock::now();
    for (long r = 0; r < rb; ++r) b();
    best_b = std::min(best_b, std::chrono::duration<double>(clock::now() - t0).count() * 1e9 / rb);
  }
  return {best_a, best_b};
}

enum class Kind { gemv, gemv_adjoint, gemm, gemm_adjoint };
constexpr Kind kKinds[] = {Kind::gemv, Kind::gemv_adjoint, Kind::gemm, Kind::gemm_adjoint};

std::string kind_name(Kind kind, bool complex) {
  static const char* const names[] = {"gemv", "gemv_adjoint", "gemm", "gemm_adjoint"};
  return std::string(complex ? "z" : "") + names[static_cast<int>(kind)];
}

// gemv families (m, n, 0); gemm (m, k, n); gemm_adjoint (k, m, n).
using Shape = std::array<int, 3>;

enum class Path { fixed, run_time, blas };

struct Row {
  Kind kind;
  bool complex;
  Shape s;
  Path path;
  double kernel_ns, blas_ns;
  bool fixed() const { return path == Path::fixed; }
  double ratio() const { return blas_ns / kernel_ns; }
  std::string op() const { return kind_name(kind, complex); }
  std::string sizes() const {
    char buf[48];
    if (kind == Kind::gemm) std::snprintf(buf, sizeof buf, "m=%d k=%d n=%d", s[0], s[1], s[2]);
    else if (kind == Kind::gemm_adjoint)
      std::snprintf(buf, sizeof buf, "k=%d m=%d n=%d", s[0], s[1], s[2]);
    else std::snprintf(buf, sizeof buf, "m=%d n=%d", s[0], s[1]);
    return buf;
  }
};

constexpr int kAtomic[] = {1, 4, 5, 9, 13};

std::vector<Shape> shapes(Kind kind) {
  std::vector<Shape> out;
  auto add = [&](int a, int b, int c) {
    const Shape s{a, b, c};
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  switch (kind) {
    case Kind::gemv:
    case Kind::gemv_adjoint:
      for (int s = 1; s <= 16; ++s) add(s, s, 0);
      for (int a : kAtomic)
        for (int b : kAtomic) add(a, b, 0);
      break;
    case Kind::gemm:
      for (int s = 1; s <= 16; ++s) add(s, s, s);
      for (int m : kAtomic)
        for (int k : kAtomic) {
          add(m, k, k);
          add(m, k, 16);
        }
      for (int m = 11; m <= 16; ++m)
        for (int k = 1; k <= 16; ++k) {
          add(m, k, k);
          add(m, k, 16);
        }
      for (int m : {20, 25})
        for (int k : {13, 20, 25}) {
          add(m, k, k);
          add(m, k, 16);
        }
      break;
    case Kind::gemm_adjoint:
      for (int n : {0, 16})
        for (int k = 1; k <= 16; ++k)
          for (int m = 1; m <= 16; ++m) add(k, m, n > 0 ? n : m);
      for (int k : {13, 20, 25})
        for (int m : {13, 20, 25})
          if (std::max(k, m) > 16) {
            add(k, m, m);
            add(k, m, 16);
          }
      break;
  }
  return out;
}

Path path_of(Kind kind, bool complex, const Shape& s) {
  auto in_tables = [](int v) { return v >= 1 && v <= 16; };
  if (kind == Kind::gemm ? in_tables(s[0]) && s[1] >= 1 : in_tables(s[0]) && in_tables(s[1]))
    return Path::fixed;
  const kt::KernelSet& set = kt::kernels();
  bool any_size = false;
  if (kind == Kind::gemm)
    any_size = complex ? set.zgemm_beyond && *set.zgemm_beyond : set.gemm_beyond && *set.gemm_beyond;
  else if (kind == Kind::gemm_adjoint)
    any_size = complex ? set.zgemm_adjoint_beyond && *set.zgemm_adjoint_beyond
                       : set.gemm_adjoint_beyond && *set.gemm_adjoint_beyond;
  return any_size ? Path::run_time : Path::blas;
}

// The calls timed: the kernel operation on packed blocks and the CBLAS call
// it replaces, accumulating into the output (beta = 1).
void kernel_gemv(bool adj, int m, int n, const double* A, const double* x, double* y) {
  if (adj) BLASKernel::gemv_adjoint(m, n, A, m, x, y);
  else BLASKernel::gemv(m, n, A, m, x, y);
}
void kernel_gemv(bool adj, int m, int n, const cplx* A, const cplx* x, cplx* y) {
  if (adj) BLASKernel::gemv_adjoint(m, n, A, m, x, y, kOne, kOne);
  else BLASKernel::gemv(m, n, A, m, x, y, kOne, kOne);
}
void blas_gemv(bool adj, int m, int n, const double* A, const double* x, double* y) {
  cblas_dgemv(CblasColMajor, adj ? CblasConjTrans : CblasNoTrans, m, n, 1.0, A, m, x, 1, 1.0, y, 1);
}
void blas_gemv(bool adj, int m, int n, const cplx* A, const cplx* x, cplx* y) {
  cblas_zgemv(CblasColMajor, adj ? CblasConjTrans : CblasNoTrans, m, n, &kOne, A, m, x, 1, &kOne,
              y, 1);
}
void kernel_gemm(int m, int k, int n, const double* A, const double* B, double* C) {
  BLASKernel::gemm(m, n, k, A, m, B, k, C, m, 1.0);
}
void kernel_gemm(int m, int k, int n, const cplx* A, const cplx* B, cplx* C) {
  BLASKernel::gemm(m, n, k, A, m, B, k, C, m, kOne, kOne);
}
void blas_gemm(int m, int k, int n, const double* A, const double* B, double* C) {
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, A, m, B, k, 1.0, C, m);
}
void blas_gemm(int m, int k, int n, const cplx* A, const cplx* B, cplx* C) {
  cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, &kOne, A, m, B, k, &kOne, C, m);
}
void kernel_gemm_adjoint(int k, int m, int n, const double* A, const double* B, double* C) {
  BLASKernel::gemm_adjoint(k, n, m, A, k, B, k, C, m);
}
void kernel_gemm_adjoint(int k, int m, int n, const cplx* A, const cplx* B, cplx* C) {
  BLASKernel::gemm_adjoint(k, n, m, A, k, B, k, C, m, kOne, kOne);
}
void blas_gemm_adjoint(int k, int m, int n, const double* A, const double* B, double* C) {
  cblas_dgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, m, n, k, 1.0, A, k, B, k, 1.0, C, m);
}
void blas_gemm_adjoint(int k, int m, int n, const cplx* A, const cplx* B, cplx* C) {
  cblas_zgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, m, n, k, &kOne, A, k, B, k, &kOne, C,
              m);
}

// Small values: repeated accumulation stays finite and normal.
template <typename T>
std::vector<T> values(std::size_t count) {
  std::vector<T> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double re = 1e-6 * static_cast<double>(1 + i % 7);
    if constexpr (std::is_same_v<T, double>) v[i] = re;
    else v[i] = T(re, -1e-6 * static_cast<double>(1 + i % 5));
  }
  return v;
}

template <typename T>
Row measure(Kind kind, const Shape& s) {
  const std::size_t big = std::max({s[0], s[1], s[2]});
  const std::vector<T> A = values<T>(s[0] * s[1]), B = values<T>(big * big);
  std::vector<T> C = values<T>(big * big);
  const T* pa = A.data();
  const T* pb = B.data();
  T* pc = C.data();
  for (int i = 0; i < 3; ++i) g_sizes[i] = s[i];
  std::function<void()> kernel, blas;
  switch (kind) {
    case Kind::gemv:
    case Kind::gemv_adjoint: {
      const bool adj = kind == Kind::gemv_adjoint;
      kernel = [=] { kernel_gemv(adj, g_sizes[0], g_sizes[1], pa, pb, pc); };
      blas = [=] { blas_gemv(adj, g_sizes[0], g_sizes[1], pa, pb, pc); };
      break;
    }
    case Kind::gemm:
      kernel = [=] { kernel_gemm(g_sizes[0], g_sizes[1], g_sizes[2], pa, pb, pc); };
      blas = [=] { blas_gemm(g_sizes[0], g_sizes[1], g_sizes[2], pa, pb, pc); };
      break;
    case Kind::gemm_adjoint:
      kernel = [=] { kernel_gemm_adjoint(g_sizes[0], g_sizes[1], g_sizes[2], pa, pb, pc); };
      blas = [=] { blas_gemm_adjoint(g_sizes[0], g_sizes[1], g_sizes[2], pa, pb, pc); };
      break;
  }
  const auto [kernel_ns, blas_ns] = ns_per_call_pair(kernel, blas);
  constexpr bool complex = !std::is_same_v<T, double>;
  return Row{kind, complex, s, path_of(kind, complex, s), kernel_ns, blas_ns};
}

// Prints whether every row that `in` selects has a ratio of at least goal
// (`text` states the goal), with the smallest ratio, where it is, and how
// many fall below.
template <typename Pred>
void goal_line(const std::vector<Row>& rows, const std::string& text, double goal, Pred in) {
  const Row* worst = nullptr;
  int below = 0, shapes = 0;
  for (const Row& r : rows) {
    if (!in(r)) continue;
    ++shapes;
    below += r.ratio() < goal;
    if (!worst || r.ratio() < worst->ratio()) worst = &r;
  }
  if (!worst) return;
  std::printf("  %-56s %s: smallest %5.2f at %s %s; %d of %d shapes below\n", text.c_str(),
              below == 0 ? "met   " : "missed", worst->ratio(), worst->op().c_str(),
              worst->sizes().c_str(), below, shapes);
}

// The model name of the first CPU in /proc/cpuinfo, with its family and
// model numbers (virtual machines often show a bare vendor name).
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string name = "unknown", family, model;
  for (std::string line; std::getline(in, line) && !line.empty();) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const auto start = line.find_first_not_of(" \t", colon + 1);
    const std::string value = start == std::string::npos ? "" : line.substr(start);
    if (key == "model name") name = value;
    else if (key == "cpu family") family = value;
    else if (key == "model") model = value;
  }
  return family.empty() ? name : name + " (family " + family + ", model " + model + ")";
}

void run(kt::KernelIsa isa, bool real, bool complex) {
  const std::string isa_name(kt::isa_name(isa));
  // Timings mean little on a busy machine: the load average says how busy.
  double load[1] = {-1.0};
  getloadavg(load, 1);
  std::printf("CPU: %s; kernels: %s\n", cpu_model().c_str(), isa_name.c_str());
  std::printf("load average %.2f at the start (figures need it below 1)\n\n", load[0]);

  std::vector<Row> rows;
  for (bool z : {false, true}) {
    if (!(z ? complex : real)) continue;
    for (Kind kind : kKinds)
      for (const Shape& s : shapes(kind))
        rows.push_back(z ? measure<cplx>(kind, s) : measure<double>(kind, s));
  }

  std::printf("%-14s %-18s %-8s %11s %11s %8s\n", "operation", "sizes", "path", "kernel ns",
              "cblas ns", "ratio");
  const char* const path_names[] = {"fixed", "run-time", "blas"};
  for (const Row& r : rows)
    std::printf("%-14s %-18s %-8s %11.1f %11.1f %8.2f\n", r.op().c_str(), r.sizes().c_str(),
                path_names[static_cast<int>(r.path)], r.kernel_ns, r.blas_ns, r.ratio());

  std::printf("\ngoals, %s kernels (ratio = cblas ns / kernel ns):\n",
              isa_name.c_str());
  auto largest = [](const Row& r) { return std::max({r.s[0], r.s[1], r.s[2]}); };
  for (bool z : {false, true})
    for (Kind kind : kKinds)
      for (int bound : {8, 16}) {
        const int goal = bound == 16 ? 1 : z ? 2 : 3;
        goal_line(rows,
                  kind_name(kind, z) + ", sizes up to " + std::to_string(bound) +
                      " >= " + std::to_string(goal) + "x",
                  goal,
                  [&](const Row& r) {
                    return r.kind == kind && r.complex == z && r.fixed() && largest(r) <= bound;
                  });
      }
  // The lines "up to 16" above hold the 1x goals of zgemm with 16 columns
  // and of zgemm_adjoint at every shape.
  goal_line(rows, "zgemm, n = 16 columns, up to 8 rows >= 2x", 2.0, [](const Row& r) {
    return r.kind == Kind::gemm && r.complex && r.fixed() && r.s[2] == 16 && r.s[0] <= 8;
  });
  goal_line(rows, "every fixed shape >= 0.85x the BLAS call it replaces", 0.85,
            [](const Row& r) { return r.fixed(); });
  goal_line(rows, "run-time kernels beyond the tables >= 1x BLAS (else BLAS)", 1.0,
            [](const Row& r) { return r.path == Path::run_time; });
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  const std::pair<const char*, kt::KernelIsa> named[] = {{"sse2", kt::KernelIsa::sse2},
                                                         {"avx2", kt::KernelIsa::avx2},
                                                         {"avx512f", kt::KernelIsa::avx512f}};
  std::vector<kt::KernelIsa> isas;
  bool all = false, real = true, complex = true;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const auto it = std::find_if(std::begin(named), std::end(named),
                                 [&](const auto& n) { return arg == n.first; });
    if (it != std::end(named)) isas.push_back(it->second);
    else if (arg == "all") all = true;
    else if (arg == "real") complex = false;
    else if (arg == "complex") real = false;
    else {
      std::fprintf(stderr, "usage: %s [sse2|avx2|avx512f|all] [real|complex]\n", argv[0]);
      return 2;
    }
  }
  if (all) {
    isas.clear();
    for (const auto& n : named) isas.push_back(n.second);
  } else if (isas.empty()) {
    isas.push_back(kt::best_isa());
  }
  for (kt::KernelIsa isa : isas) {
    if (!kt::use_isa(isa)) {
      std::printf("%s kernels: not run (this CPU lacks them)\n\n",
                  std::string(kt::isa_name(isa)).c_str());
      if (!all) return 1;
      continue;
    }
    run(isa, real, complex);
  }
  return 0;
}
