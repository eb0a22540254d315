// Times every kernel operation, real and complex, on its fixed-size path
// against the CBLAS call it replaces, for square blocks of 1 to 16 and the
// common atomic block shapes (1, 4, 5, 9 and 13 orbitals), and prints the
// ratios (CBLAS time / BLASKernel time; above 1 means the fixed-size code is
// faster), complex gemm also for those shapes times 16 columns, and complex
// gemm_adjoint at every shape of its fixed-size path against its goal.
//
// Build and run:  cmake --build build/dev --target bench_kernels
//                 build/dev/bench_kernels [sse2] [real|complex]
// The kernels of the widest instruction set the CPU has run, or the two-lane
// ones with the argument sse2; real or complex restricts the operations.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lorix/kernels/blas_kernel.hpp"
#include "lorix/kernels/fixed_kernel_tables.hpp"

using lorix::BLASKernel;

namespace {

// Sizes are read through a volatile so that every call dispatches afresh, as
// in the block products, where they change from block to block.
volatile int g_sizes[3];

// Nanoseconds per call: best of several trials of a calibrated repeat count.
double ns_per_call(const std::function<void()>& call) {
  using clock = std::chrono::steady_clock;
  long reps = 16;
  for (;;) {
    const auto t0 = clock::now();
    for (long r = 0; r < reps; ++r) call();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 2e-3) break;
    reps *= 2;
  }
  double best = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    const auto t0 = clock::now();
    for (long r = 0; r < reps; ++r) call();
    best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count() * 1e9 / reps);
  }
  return best;
}

// The same for two calls, timed in alternating trials so that both see the
// same load of a shared machine.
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

struct Row {
  std::string op;
  int s1, s2, s3;
  bool fixed;
  double kernel_ns, blas_ns;
};

// Small positive values: repeated accumulation stays finite and normal.
std::vector<double> filled(std::size_t count) {
  std::vector<double> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = 1e-6 * static_cast<double>(1 + i % 7);
  return v;
}

// op sizes: gemv/gemv_adjoint (m, n); gemm (m, k, n columns); gemm_adjoint
// (k, m, n columns). n columns = the block's column count in both gemms.
Row measure(const std::string& op, int a, int b) {
  namespace kt = lorix::kernel_tables;
  std::vector<double> A = filled(a * b), x = filled(std::max(a, b) * b),
                      y = filled(std::max(a, b) * b);
  double* pa = A.data();
  double* px = x.data();
  double* py = y.data();
  g_sizes[0] = a;
  g_sizes[1] = b;
  Row row{op, a, b, 0, false, 0, 0};
  std::function<void()> kernel, blas;
  if (op == "gemv" || op == "gemv_adjoint") {
    const bool adj = op == "gemv_adjoint";
    row.fixed = a <= 16 && b <= 16;
    const CBLAS_TRANSPOSE t = adj ? CblasConjTrans : CblasNoTrans;
    kernel = [=] {
      const int m = g_sizes[0], n = g_sizes[1];
      if (adj) BLASKernel::gemv_adjoint(m, n, pa, m, px, py);
      else BLASKernel::gemv(m, n, pa, m, px, py);
    };
    blas = [=] {
      const int m = g_sizes[0], n = g_sizes[1];
      cblas_dgemv(CblasColMajor, t, m, n, 1.0, pa, m, px, 1, 1.0, py, 1);
    };
  } else if (op == "gemm") {  // m = a, k = b, n = b
    row.s3 = b;
    row.fixed = a <= 10 && kt::gemm_has_kernel(b);
    kernel = [=] {
      const int m = g_sizes[0], k = g_sizes[1];
      BLASKernel::gemm(m, k, k, pa, m, px, k, py, m, 1.0);
    };
    blas = [=] {
      const int m = g_sizes[0], k = g_sizes[1];
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, k, k, 1.0, pa, m, px, k, 1.0,
                  py, m);
    };
  } else {  // gemm_adjoint: k = a, m = b, n = b
    row.s3 = b;
    row.fixed = a <= 10 && b <= 10;
    kernel = [=] {
      const int k = g_sizes[0], m = g_sizes[1];
      BLASKernel::gemm_adjoint(k, m, m, pa, k, px, k, py, m);
    };
    blas = [=] {
      const int k = g_sizes[0], m = g_sizes[1];
      cblas_dgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, m, m, k, 1.0, pa, k, px, k, 1.0,
                  py, m);
    };
  }
  row.kernel_ns = ns_per_call(kernel);
  row.blas_ns = ns_per_call(blas);
  return row;
}

// The complex operations, alpha = beta = 1 as the block products pass them:
// zgemv/zgemv_adjoint (m, n); zgemm_adjoint (k, m, n columns = m).
Row measure_complex(const std::string& op, int a, int b) {
  using cplx = std::complex<double>;
  const std::vector<double> re = filled(2 * a * b * b + 2 * a * b + 2 * b);
  std::vector<cplx> A(a * b), x(std::max(a, b) * b), y(std::max(a, b) * b);
  for (std::size_t i = 0; i < A.size(); ++i) A[i] = cplx(re[2 * i], -re[2 * i + 1]);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = cplx(re[i], re[i + 1]);
  const cplx* pa = A.data();
  const cplx* px = x.data();
  cplx* py = y.data();
  const cplx one(1.0, 0.0);
  g_sizes[0] = a;
  g_sizes[1] = b;
  Row row{op, a, b, 0, false, 0, 0};
  std::function<void()> kernel, blas;
  if (op == "zgemv" || op == "zgemv_adjoint") {
    const bool adj = op == "zgemv_adjoint";
    row.fixed = a <= 16 && b <= 16;
    const CBLAS_TRANSPOSE t = adj ? CblasConjTrans : CblasNoTrans;
    kernel = [=] {
      const int m = g_sizes[0], n = g_sizes[1];
      if (adj) BLASKernel::gemv_adjoint(m, n, pa, m, px, py, one, one);
      else BLASKernel::gemv(m, n, pa, m, px, py, one, one);
    };
    blas = [=] {
      const int m = g_sizes[0], n = g_sizes[1];
      cblas_zgemv(CblasColMajor, t, m, n, &one, pa, m, px, 1, &one, py, 1);
    };
  } else {  // zgemm_adjoint: k = a, m = b, n = b
    row.s3 = b;
    row.fixed = a <= 10 && b <= 10;
    kernel = [=] {
      const int k = g_sizes[0], m = g_sizes[1];
      BLASKernel::gemm_adjoint(k, m, m, pa, k, px, k, py, m, one, one);
    };
    blas = [=] {
      const int k = g_sizes[0], m = g_sizes[1];
      cblas_zgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, m, m, k, &one, pa, k, px, k, &one,
                  py, m);
    };
  }
  row.kernel_ns = ns_per_call(kernel);
  row.blas_ns = ns_per_call(blas);
  return row;
}

const char* size_label(const Row& r, char* buf, std::size_t len) {
  if (r.op == "gemm") std::snprintf(buf, len, "m=%d k=%d n=%d", r.s1, r.s2, r.s3);
  else if (r.op == "gemm_adjoint" || r.op == "zgemm_adjoint")
    std::snprintf(buf, len, "k=%d m=%d n=%d", r.s1, r.s2, r.s3);
  else std::snprintf(buf, len, "m=%d n=%d", r.s1, r.s2);
  return buf;
}

// Small complex values: repeated accumulation stays finite and normal.
std::vector<std::complex<double>> complex_values(int count) {
  std::vector<std::complex<double>> v(count);
  for (int i = 0; i < count; ++i) v[i] = {1e-6 * (1 + i % 7), -1e-6 * (1 + i % 5)};
  return v;
}

// Complex gemm, C (m x 16) = beta·C + alpha·A·B with A of m x k, against
// cblas_zgemm, as the complex product with a multivector calls it. Prints the
// smallest ratio up to 8 rows (goal: at least 2) and over all (goal: at least
// 1; 13 rows is off the table and measures the dispatch).
void complex_gemm_benchmark() {
  using cplx = std::complex<double>;
  const int atomic[] = {1, 4, 5, 9, 13};
  const int n = 16;
  const cplx alpha(1.0, 0.0), beta(1.0, 0.0);
  std::printf("\ncomplex gemm, n = %d columns (ratio = cblas_zgemm ns / kernel ns)\n", n);
  std::printf("%-18s %-6s %11s %11s %8s\n", "sizes", "path", "kernel ns", "zgemm ns", "ratio");
  double worst_small = 1e30, worst_all = 1e30;
  for (int m : atomic)
    for (int k : atomic) {
      std::vector<cplx> A = complex_values(m * k), B = complex_values(k * n),
                        C = complex_values(m * n);
      const cplx* pa = A.data();
      const cplx* pb = B.data();
      cplx* pc = C.data();
      g_sizes[0] = m;
      g_sizes[1] = k;
      const auto [kernel_ns, blas_ns] = ns_per_call_pair(
          [=] {
            const int mm = g_sizes[0], kk = g_sizes[1];
            BLASKernel::gemm(mm, n, kk, pa, mm, pb, kk, pc, mm, alpha, beta);
          },
          [=] {
            const int mm = g_sizes[0], kk = g_sizes[1];
            cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, mm, n, kk, &alpha, pa, mm, pb,
                        kk, &beta, pc, mm);
          });
      const double ratio = blas_ns / kernel_ns;
      if (m <= 8) worst_small = std::min(worst_small, ratio);
      worst_all = std::min(worst_all, ratio);
      char label[64];
      std::snprintf(label, sizeof label, "m=%d k=%d n=%d", m, k, n);
      std::printf("%-18s %-6s %11.1f %11.1f %8.2f\n", label, m <= 10 ? "fixed" : "blas",
                  kernel_ns, blas_ns, ratio);
    }
  std::printf("smallest ratio (goal: >= 2 up to 8 rows, >= 1 everywhere): %.2f up to 8 rows, "
              "%.2f over all\n",
              worst_small, worst_all);
}

// Complex gemm_adjoint, C (m x n) = beta·C + alpha·Aᴴ·B with A of k x m, at
// every shape of its fixed-size path (k, m in 1..10), with n = m columns
// and with the 16 of the multivector products, alpha = beta = 1 as those
// pass them; against cblas_zgemm in alternating trials. Goal: at least as
// fast everywhere.
void complex_gemm_adjoint_goal() {
  using cplx = std::complex<double>;
  const cplx one(1.0, 0.0);
  double worst = 1e30;
  char worst_at[64] = "";
  int below = 0, shapes = 0;
  std::printf("\ncomplex gemm_adjoint on the fixed-size path, n = m and n = 16 columns"
              " (ratio = cblas_zgemm ns / kernel ns)\n");
  std::printf("%-18s %11s %11s %8s\n", "sizes", "kernel ns", "zgemm ns", "ratio");
  for (int columns : {0, 16})
    for (int k = 1; k <= 10; ++k)
      for (int m = 1; m <= 10; ++m) {
        const int n = columns > 0 ? columns : m;
        std::vector<cplx> A = complex_values(k * m), B = complex_values(k * n),
                          C = complex_values(m * n);
        const cplx* pa = A.data();
        const cplx* pb = B.data();
        cplx* pc = C.data();
        g_sizes[0] = k;
        g_sizes[1] = m;
        g_sizes[2] = n;
        const auto [kernel_ns, blas_ns] = ns_per_call_pair(
            [=] {
              const int kk = g_sizes[0], mm = g_sizes[1], nn = g_sizes[2];
              BLASKernel::gemm_adjoint(kk, nn, mm, pa, kk, pb, kk, pc, mm, one, one);
            },
            [=] {
              const int kk = g_sizes[0], mm = g_sizes[1], nn = g_sizes[2];
              cblas_zgemm(CblasColMajor, CblasConjTrans, CblasNoTrans, mm, nn, kk, &one, pa, kk,
                          pb, kk, &one, pc, mm);
            });
        const double ratio = blas_ns / kernel_ns;
        char label[64];
        std::snprintf(label, sizeof label, "k=%d m=%d n=%d", k, m, n);
        std::printf("%-18s %11.1f %11.1f %8.2f\n", label, kernel_ns, blas_ns, ratio);
        ++shapes;
        below += ratio < 1.0;
        if (ratio < worst) {
          worst = ratio;
          std::snprintf(worst_at, sizeof worst_at, "%s", label);
        }
      }
  std::printf("goal: complex gemm_adjoint >= 1x cblas_zgemm at every fixed shape: %s "
              "(smallest ratio %.2f at %s; %d of %d shapes below 1)\n",
              below == 0 ? "met" : "missed", worst, worst_at, below, shapes);
}

}  // namespace

int main(int argc, char** argv) {
  namespace kt = lorix::kernel_tables;
  openblas_set_num_threads(1);
  bool sse2 = false, real = true, complex = true;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    sse2 = sse2 || arg == "sse2";
    if (arg == "real") complex = false;
    if (arg == "complex") real = false;
  }
  const kt::KernelIsa isa = sse2 ? kt::KernelIsa::sse2 : kt::best_isa();
  kt::use_isa(isa);
  // Timings mean little on a busy machine: the load average says how busy.
  double load[1] = {-1.0};
  getloadavg(load, 1);
  std::printf("kernels: %s; load average %.2f at the start (figures need it below 1)\n\n",
              kt::isa_name(isa), load[0]);
  const char* ops[] = {"gemv", "gemv_adjoint", "gemm", "gemm_adjoint"};
  const int atomic[] = {1, 4, 5, 9, 13};
  std::vector<Row> rows;
  for (const char* op : ops) {
    if (!real) break;
    for (int s = 1; s <= 16; ++s) rows.push_back(measure(op, s, s));
    for (int a : atomic)
      for (int b : atomic)
        if (a != b) rows.push_back(measure(op, a, b));
  }

  const char* complex_ops[] = {"zgemv", "zgemv_adjoint", "zgemm_adjoint"};
  for (const char* op : complex_ops) {
    if (!complex) break;
    for (int s = 1; s <= 16; ++s) rows.push_back(measure_complex(op, s, s));
    for (int a : atomic)
      for (int b : atomic)
        if (a != b) rows.push_back(measure_complex(op, a, b));
  }

  std::printf("%-13s %-18s %-6s %11s %11s %8s\n", "operation", "sizes", "path", "kernel ns",
              "cblas ns", "ratio");
  for (const Row& r : rows) {
    char label[64];
    std::printf("%-13s %-18s %-6s %11.1f %11.1f %8.2f\n", r.op.c_str(),
                size_label(r, label, sizeof label), r.fixed ? "fixed" : "blas", r.kernel_ns,
                r.blas_ns, r.blas_ns / r.kernel_ns);
  }

  // Per operation: the smallest ratio on the fixed-size path, for blocks whose
  // sizes are all up to 8 (goal: at least 3 for the real operations, 2 for
  // the complex ones) and up to 16 (goal: at least 1).
  std::printf("\nsmallest ratio on the fixed-size path (goal: >= 3 real, >= 2 complex up to 8;"
              " >= 1 up to 16)\n");
  std::vector<const char*> all_ops(std::begin(ops), std::end(ops));
  all_ops.insert(all_ops.end(), std::begin(complex_ops), std::end(complex_ops));
  for (const char* op : all_ops)
    for (int bound : {8, 16}) {
      const Row* worst = nullptr;
      for (const Row& r : rows)
        if (r.op == op && r.fixed && std::max({r.s1, r.s2, r.s3}) <= bound &&
            (!worst || r.blas_ns / r.kernel_ns < worst->blas_ns / worst->kernel_ns))
          worst = &r;
      if (!worst) continue;
      char label[64];
      std::printf("  %-13s up to %2d: %6.2f at %s\n", op, bound, worst->blas_ns / worst->kernel_ns,
                  size_label(*worst, label, sizeof label));
    }
  if (complex) {
    complex_gemm_benchmark();
    complex_gemm_adjoint_goal();
  }
  return 0;
}
