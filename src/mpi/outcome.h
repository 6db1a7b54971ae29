// The end of a distributed solve for a program: who reports a failure, and with which code.
#pragma once

#include <exception>
#include <ostream>

#include "mpi/mpi_partition.h"

namespace gpugmres {

// Every rank calls it once after the solve, whether the solve returned (error null) or threw
// (the exception it caught), so that it can never leave a rank waiting. One collective decides
// who tells: the lowest rank whose error is its own, anything but a PeerFailure, writes
// "rank r: <message>" and a newline to `out`; every other rank writes nothing. An error that all
// ranks raised alike (one found on summed values) is so told once, by rank 0. Returns the code
// every rank agrees on, for the exit status: 0 when no rank failed, kFailureInput when the
// teller's error is a std::invalid_argument, kFailureDevice otherwise.
int AgreeOnOutcome(MpiPartition& partition, std::exception_ptr error, std::ostream& out);

}  // namespace gpugmres
