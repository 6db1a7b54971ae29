// MPI for the length of a program: MPI_Init_thread on construction, MPI_Finalize on destruction.
#pragma once

#include <mpi.h>

namespace gpugmres {

class MpiSession {
 public:
  // Initialises MPI asking for `required` thread support (MPI_THREAD_FUNNELED by default: only
  // the main thread calls MPI). When MPI is already initialised it does nothing and leaves the
  // finalisation to whoever initialised it. Throws std::runtime_error when MPI provides less
  // than `required`.
  MpiSession(int* argc, char*** argv, int required = MPI_THREAD_FUNNELED);
  // MPI_Finalize when this session initialised MPI. Partitions and other communicators must be
  // gone by then.
  ~MpiSession();
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;

  int Rank() const { return rank_; }    // in MPI_COMM_WORLD
  int Ranks() const { return ranks_; }  // the size of MPI_COMM_WORLD
  int ThreadLevel() const { return provided_; }

 private:
  bool owns_ = false;
  int provided_ = MPI_THREAD_SINGLE;
  int rank_ = 0;
  int ranks_ = 1;
};

}  // namespace gpugmres
