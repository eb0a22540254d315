/*
 * Holds the checks that keep ranks in step before an exchange, and the random fill of the vectors.
 * check_storage_matches_graph finds a problem locally, and agree_on_layout turns one rank's
 * finding, or a differing column count, into an exception on all ranks.
 */
#include "lorix/vector/vector_support.hpp"

#include <random>
#include <stdexcept>

namespace lorix {

namespace {

// Left without a general body, so only the scalar types specialised below can be drawn.
template <typename T>
T normal_draw(std::mt19937& gen, std::normal_distribution<double>& dist);
template <>
double normal_draw<double>(std::mt19937& gen, std::normal_distribution<double>& dist) {
  return dist(gen);
}
template <>
std::complex<double> normal_draw<std::complex<double>>(std::mt19937& gen, std::normal_distribution<double>& dist) {
  const double imag = dist(gen);
  const double real = dist(gen);
  return {real, imag};
}

}  // namespace

template <typename T>
void fill_random_normal(T* values, std::int64_t n) {
  // Seeding happens on each call, so a caller has no seed to set for a repeatable run.
  std::random_device device("default");
  std::mt19937 gen(device());
  std::normal_distribution<double> dist(0.0, 1.0);
  for (std::int64_t i = 0; i < n; ++i) values[i] = normal_draw<T>(gen, dist);
}
template void fill_random_normal<double>(double*, std::int64_t);
template void fill_random_normal<std::complex<double>>(std::complex<double>*, std::int64_t);

const DistGraph& require_built_graph(const std::shared_ptr<DistGraph>& graph, const char* who) {
  if (!graph) throw std::invalid_argument(std::string(who) + ": graph is null");
  if (!graph->is_built()) throw std::runtime_error("Graph not constructed");
  return *graph;
}

void agree_on_layout(const DistGraph& graph, int k, ErrorKind kind, const std::string& message) {
  if (graph.is_serial()) {
    agree_on_error(graph.comm, 1, kind, message);  // no MPI call
    return;
  }
  require_mpi_for(graph.comm, graph.size);
  // Reducing k and -k with MPI_MAX yields the largest and the negated smallest count in one call:
  // counts 2 and 3 give 3 and -2, and 3 differs from 2.
  int flags[3] = {kind != ErrorKind::None ? 1 : 0, k, -k};
  MPI_Allreduce(MPI_IN_PLACE, flags, 3, MPI_INT, MPI_MAX, graph.comm);
  // The flag is the reduced one, so either all ranks enter this second agreement or none does.
  if (flags[0] != 0) agree_on_error(graph.comm, graph.size, kind, message);
  if (flags[1] != -flags[2])
    throw std::runtime_error("The number of vectors differs across ranks (from " + std::to_string(-flags[2]) +
                             " to " + std::to_string(flags[1]) + "); collective calls need the same count");
}

void check_storage_matches_graph(const DistGraph& graph, std::int64_t owned, std::int64_t local,
                                 const char* who) {
  if (!graph.is_built()) throw std::runtime_error(std::string(who) + ": Graph not constructed");
  if (owned != graph.owned_scalars() || local != graph.local_scalars())
    throw std::runtime_error(std::string(who) + ": storage of " + std::to_string(owned) + " owned and " +
                             std::to_string(local - owned) + " ghost rows does not match the graph's " +
                             std::to_string(graph.owned_scalars()) + " owned and " +
                             std::to_string(graph.local_scalars() - graph.owned_scalars()) +
                             " ghost rows (was the graph rebuilt after this object was made?)");
}

}  // namespace lorix
