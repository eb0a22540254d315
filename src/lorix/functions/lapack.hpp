#pragma once
// The Fortran BLAS and LAPACK routines of the matrix functions, with
// overloads that pick the double or the complex routine. Every argument goes
// by address; the trailing size_t arguments are the hidden lengths of the
// character arguments that routines built by gfortran expect (routines
// written in C ignore them).
#include <complex>
#include <cstddef>
#include <type_traits>

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
void zgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            const std::complex<double>* b, const int* ldb, const std::complex<double>* beta,
            std::complex<double>* c, const int* ldc, std::size_t, std::size_t);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info, std::size_t,
             std::size_t);
void zheevd_(const char* jobz, const char* uplo, const int* n, std::complex<double>* a, const int* lda,
             double* w, std::complex<double>* work, const int* lwork, double* rwork, const int* lrwork,
             int* iwork, const int* liwork, int* info, std::size_t, std::size_t);
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e, double* tau,
             double* work, const int* lwork, int* info, std::size_t);
void zhetrd_(const char* uplo, const int* n, std::complex<double>* a, const int* lda, double* d, double* e,
             std::complex<double>* tau, std::complex<double>* work, const int* lwork, int* info, std::size_t);
void dstedc_(const char* compz, const int* n, double* d, double* e, double* z, const int* ldz, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t);
void dormtr_(const char* side, const char* uplo, const char* trans, const int* m, const int* n, const double* a,
             const int* lda, const double* tau, double* c, const int* ldc, double* work, const int* lwork, int* info,
             std::size_t, std::size_t, std::size_t);
void zunmtr_(const char* side, const char* uplo, const char* trans, const int* m, const int* n,
             const std::complex<double>* a, const int* lda, const std::complex<double>* tau,
             std::complex<double>* c, const int* ldc, std::complex<double>* work, const int* lwork, int* info,
             std::size_t, std::size_t, std::size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
void zpotrf_(const char* uplo, const int* n, std::complex<double>* a, const int* lda, int* info, std::size_t);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb,
            std::size_t, std::size_t, std::size_t, std::size_t);
void ztrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            std::complex<double>* b, const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
             double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
             int* info, std::size_t, std::size_t);
void zgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, std::complex<double>* a,
             const int* lda, double* s, std::complex<double>* u, const int* ldu, std::complex<double>* vt,
             const int* ldvt, std::complex<double>* work, const int* lwork, double* rwork, int* info,
             std::size_t, std::size_t);
}

namespace lorix::lapack {

using cplx = std::complex<double>;

// Spare columns to allocate after a matrix handed to the eigensolvers and
// the SVD: the AVX2 and AVX-512 zgemv kernels of OpenBLAS 0.3.21, which their
// reductions to tridiagonal and bidiagonal form call, read (and then discard)
// values past the last column, and crash when that lies outside the
// allocation (for orders from about 200 on).
constexpr std::size_t kSpareColumns = 1;

// The operation letter of the adjoint: transpose for real, conjugate
// transpose for complex values.
template <typename T>
constexpr char adjoint_op() {
  return std::is_same<T, double>::value ? 'T' : 'C';
}

// C = alpha op(A) op(B) + beta C.
inline void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b,
                 int ldb, double beta, double* c, int ldc) {
  dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemm(char ta, char tb, int m, int n, int k, cplx alpha, const cplx* a, int lda, const cplx* b, int ldb,
                 cplx beta, cplx* c, int ldc) {
  zgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// Eigenvalues and eigenvectors ("V", upper triangle) of a symmetric or
// Hermitian matrix; lengths of -1 make it a workspace query. rwork is unused
// for double.
inline int heevd(int n, double* a, int lda, double* w, double* work, int lwork, double* /*rwork*/, int /*lrwork*/,
                 int* iwork, int liwork) {
  int info = 0;
  dsyevd_("V", "U", &n, a, &lda, w, work, &lwork, iwork, &liwork, &info, 1, 1);
  return info;
}
inline int heevd(int n, cplx* a, int lda, double* w, cplx* work, int lwork, double* rwork, int lrwork, int* iwork,
                 int liwork) {
  int info = 0;
  zheevd_("V", "U", &n, a, &lda, w, work, &lwork, rwork, &lrwork, iwork, &liwork, &info, 1, 1);
  return info;
}

// Reduction of a symmetric or Hermitian matrix (upper triangle) to real
// tridiagonal form d, e; the reflectors stay in a and tau. lwork = -1 is a
// workspace query.
inline int hetrd(int n, double* a, int lda, double* d, double* e, double* tau, double* work, int lwork) {
  int info = 0;
  dsytrd_("U", &n, a, &lda, d, e, tau, work, &lwork, &info, 1);
  return info;
}
inline int hetrd(int n, cplx* a, int lda, double* d, double* e, cplx* tau, cplx* work, int lwork) {
  int info = 0;
  zhetrd_("U", &n, a, &lda, d, e, tau, work, &lwork, &info, 1);
  return info;
}

// Eigenvalues (into d) and eigenvectors (z, from the identity) of a real
// symmetric tridiagonal matrix by divide and conquer.
inline int stedc(int n, double* d, double* e, double* z, int ldz, double* work, int lwork, int* iwork, int liwork) {
  int info = 0;
  dstedc_("I", &n, d, e, z, &ldz, work, &lwork, iwork, &liwork, &info, 1);
  return info;
}

// c = op(Q) c with Q the product of hetrd's reflectors (trans 'N', or the
// adjoint letter).
inline int ormtr(char trans, int m, int n, const double* a, int lda, const double* tau, double* c, int ldc,
                 double* work, int lwork) {
  int info = 0;
  dormtr_("L", "U", &trans, &m, &n, a, &lda, tau, c, &ldc, work, &lwork, &info, 1, 1, 1);
  return info;
}
inline int ormtr(char trans, int m, int n, const cplx* a, int lda, const cplx* tau, cplx* c, int ldc, cplx* work,
                 int lwork) {
  int info = 0;
  zunmtr_("L", "U", &trans, &m, &n, a, &lda, tau, c, &ldc, work, &lwork, &info, 1, 1, 1);
  return info;
}

// Cholesky factor in the upper triangle; returns info.
inline int potrf(char uplo, int n, double* a, int lda) {
  int info = 0;
  dpotrf_(&uplo, &n, a, &lda, &info, 1);
  return info;
}
inline int potrf(char uplo, int n, cplx* a, int lda) {
  int info = 0;
  zpotrf_(&uplo, &n, a, &lda, &info, 1);
  return info;
}

inline void trsm(char side, char uplo, char ta, char diag, int m, int n, double alpha, const double* a, int lda,
                 double* b, int ldb) {
  dtrsm_(&side, &uplo, &ta, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
inline void trsm(char side, char uplo, char ta, char diag, int m, int n, cplx alpha, const cplx* a, int lda, cplx* b,
                 int ldb) {
  ztrsm_(&side, &uplo, &ta, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}

// Singular value decomposition; lwork = -1 is a workspace query. rwork
// (5 min(m, n) values) is unused for double.
inline int gesvd(char jobu, char jobvt, int m, int n, double* a, int lda, double* s, double* u, int ldu, double* vt,
                 int ldvt, double* work, int lwork, double* /*rwork*/) {
  int info = 0;
  dgesvd_(&jobu, &jobvt, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, &info, 1, 1);
  return info;
}
inline int gesvd(char jobu, char jobvt, int m, int n, cplx* a, int lda, double* s, cplx* u, int ldu, cplx* vt,
                 int ldvt, cplx* work, int lwork, double* rwork) {
  int info = 0;
  zgesvd_(&jobu, &jobvt, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, rwork, &info, 1, 1);
  return info;
}

// A workspace size returned by a query (the real part for complex values),
// truncated to int.
inline int work_size(double v) { return static_cast<int>(v); }
inline int work_size(const cplx& v) { return static_cast<int>(v.real()); }

}  // namespace lorix::lapack
