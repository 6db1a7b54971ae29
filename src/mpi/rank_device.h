// One device per rank: the processes of a machine share out its GPUs.
#pragma once

#include <mpi.h>

#include <string>

#include "device/device.h"

namespace gpugmres {

// Chooses this process's device; call it before the first device call. Collective over comm
// (it asks for the rank within the machine, the node-local rank).
// - Auto: on a machine with GPUs, GPU (node-local rank) modulo (their count), so that the ranks
//   of one machine spread over its GPUs round-robin; without one, the host device.
// - Cuda: the same GPU, or DeviceError when the machine has none.
// - Host: the host device.
// Throws DeviceError when the rank's GPU cannot be made current (SelectCudaOrdinal, device.h).
// Returns the choice in one line: "cuda device 1 of 4 (libcudart.so.13, ...)" or "host (...)".
std::string SelectRankDevice(MPI_Comm comm, DeviceChoice choice = DeviceChoice::Auto);

}  // namespace gpugmres
