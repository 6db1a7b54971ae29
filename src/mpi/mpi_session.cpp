/*
 * Starts MPI at the requested thread level unless it already runs, records the world rank and
 * size, and finalises only what it started.
 */
#include "mpi/mpi_session.h"

#include <stdexcept>
#include <string>

namespace gpugmres {

MpiSession::MpiSession(int* argc, char*** argv, int required) {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (initialized) {
    MPI_Query_thread(&provided_);
  } else {
    MPI_Init_thread(argc, argv, required, &provided_);
    owns_ = true;
  }
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks_);
  if (provided_ < required) {
    // The destructor never runs after a throwing constructor, so MPI started here is finalised
    // before the throw.
    if (owns_) MPI_Finalize();
    throw std::runtime_error("MPI provides thread level " + std::to_string(provided_) + ", less than the " +
                             std::to_string(required) + " required");
  }
}

MpiSession::~MpiSession() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (owns_ && !finalized) MPI_Finalize();
}

}  // namespace gpugmres
