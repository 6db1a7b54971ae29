/*
 * Picks this process's device: the node-local rank, found through a shared-memory split of comm,
 * spreads the ranks over the machine's GPUs round-robin, and the host is used when none exist.
 */
#include "mpi/rank_device.h"

namespace gpugmres {

std::string SelectRankDevice(MPI_Comm comm, DeviceChoice choice) {
  MPI_Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  int local = 0;
  MPI_Comm_rank(node, &local);
  MPI_Comm_free(&node);

  if (choice == DeviceChoice::Host) {
    SelectDevice(DeviceChoice::Host);
    return DeviceDescription();
  }
  const int count = CudaDeviceCount();
  if (count <= 0) {
    SelectDevice(choice);  // Auto: the host device; Cuda: DeviceError with the reason
    return DeviceDescription();
  }
  // For example, node-local rank 5 with 4 GPUs gets ordinal 1.
  const int ordinal = local % count;
  SelectCudaOrdinal(ordinal);
  SelectDevice(DeviceChoice::Cuda);
  return "cuda device " + std::to_string(ordinal) + " of " + std::to_string(count) + " " +
         DeviceDescription().substr(5);
}

}  // namespace gpugmres
