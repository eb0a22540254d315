#pragma once
// Functions of a symmetric (real) or Hermitian (complex) block matrix,
// evaluated atom by atom on local subgraphs: block row g of f(A) is taken
// from f(S), S the serial submatrix of A on g's neighbourhood (g and every
// block column of its row), computed by a dense eigendecomposition or by
// block Lanczos. The owned atoms go in batches of several atoms per thread
// of the process, within a memory budget for the fetched neighbourhoods;
// each batch fetches its neighbourhoods from their owners in one collective
// call, and its atoms run in one OpenMP region, one atom per thread at a
// time (dynamic schedule). An atom's result does not depend on the batching.
#include <cstddef>
#include <functional>
#include <string>

#include "lorix/matrix/block_spmat.hpp"

namespace lorix {

// f of a real eigenvalue for func_name "inv" (1 / (x + 1e-10)), "sqrt",
// "isqrt" (1 / (sqrt(x) + 1e-10)) or "exp"; for complex matrices the complex
// function at x + 0i. Any other name: runtime error "Unsupported function: "
// followed by the name quoted as Python's ascii() shows it ('isqrt\x00').
template <typename T>
std::function<T(double)> matrix_function_by_name(const std::string& func_name);

// Collective over A's communicator: f(A) on A's block pattern, on a copy of
// A's graph that the result owns. func_name and method ("lanczos" or
// "dense") are checked first and a bad one raises on every rank
// ("Unsupported function: ", "Unknown method: ", each followed by the
// quoted name and the valid names), before anything else happens. A LAPACK failure for any atom
// raises a runtime error naming the atom at the end of the call, on every
// rank; a Lanczos result that did not converge or is not finite is
// recomputed by the dense method.
template <typename T>
BlockSpMat<T> py_graph_matrix_function(const BlockSpMat<T>& A, const std::string& func_name,
                                       const std::string& method, bool verbose);

// The core: result (on A's graph, or on one with the same communicator and
// owned block count) receives the row blocks of f; its values are zeroed
// first. method is "lanczos" or "dense".
// The batch size: at most atoms_per_thread atoms per thread of the process,
// or fewest_atoms where that is more, and neighbourhoods of at most `bytes`
// as dense arrays (N² values each); an atom over the budget goes alone.
// Every batch ends in a collective fetch at which each process waits for
// the slowest, so a process of few threads still takes large batches.
struct BatchLimits {
  int atoms_per_thread = 32;
  std::size_t bytes = std::size_t(256) << 20;
  int fewest_atoms = 256;
};

template <typename T>
void graph_matrix_function(const BlockSpMat<T>& A, BlockSpMat<T>& result, std::function<T(double)> f,
                           std::string method, bool verbose, const BatchLimits& limits = BatchLimits{});

}  // namespace lorix
