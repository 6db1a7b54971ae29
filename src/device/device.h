// Which device stands behind the entry points of cuda_api.h.
//
// The choice is made once, before the first call: automatically (the CUDA device when its
// runtime loads and reports at least one device, with cuBLAS and cuSPARSE loaded and bound; the
// host device otherwise) or explicitly with SelectDevice. Programs report the device in use and, when the
// CUDA device was not chosen, why.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace gpugmres {

enum class DeviceKind { Host, Cuda };
enum class DeviceChoice { Auto, Host, Cuda };

// Parses "auto", "host" or "cuda"; throws std::invalid_argument for anything else.
DeviceChoice ParseDeviceChoice(const std::string& text);

// Chooses the device. Must come before the first entry-point call; a second call, or a call
// after the device was chosen automatically, throws std::logic_error unless it names the
// device already in use (DeviceChoice::Auto names whichever is in use). DeviceChoice::Cuda
// throws DeviceError when no usable CUDA device is there, with the reason in its message
// ("the CUDA device is not available: <reason>"); nothing is chosen then. The CUDA binding is
// attempted at most once per process; its libraries are never unloaded. Takes DeviceMutex(), like
// every function here that reads or makes the choice.
void SelectDevice(DeviceChoice choice);

// How many CUDA devices the runtime reports (0 without a runtime or a device). Binds the CUDA
// device at most once, like the automatic choice, but does not choose.
int CudaDeviceCount();

// Makes GPU `ordinal` (0 .. CudaDeviceCount()-1) the current device of the CUDA runtime
// (cudaSetDevice), so that one process per GPU can share a machine. Must come before the device
// is chosen, that is before SelectDevice and the first entry-point call; throws std::logic_error
// after, and DeviceError when no usable CUDA device is there, the runtime lacks cudaSetDevice or
// the call fails. Chooses nothing itself.
void SelectCudaOrdinal(int ordinal);

// The device in use; chooses automatically when nothing was chosen yet.
DeviceKind CurrentDevice();

// The device in use, or none when nothing was chosen yet; unlike CurrentDevice it never chooses.
std::optional<DeviceKind> ChosenDevice();

// "host" or "cuda".
const char* DeviceKindName(DeviceKind kind);

// One line for people: "cuda (libcudart.so.13, libcublas.so.13, libcusparse.so.12)" or
// "host (libcudart.so.13 loaded; cudaGetDeviceCount returned 35)". Chooses automatically when
// nothing was chosen yet.
std::string DeviceDescription();

// Why the CUDA device is not in use ("" when it is): the first step of the binding that failed,
// or "host device selected" when the host device was chosen explicitly. When nothing was chosen
// yet it says what an automatic choice would find, without choosing.
std::string CudaUnavailableReason();

// Device memory free now and in all, in bytes. On the CUDA device: cudaMemGetInfo (both 0 when the
// runtime lacks it or it fails: unknown). On the host device: its capacity less what is live,
// bounded by the memory the machine has available (MemAvailable) and in all (MemTotal), and by
// the room left under the process's address-space limit (HostAddressSpaceAvailable).
// Chooses automatically when nothing was chosen yet.
struct DeviceMemory {
  std::size_t free = 0;
  std::size_t total = 0;
  bool known() const { return total != 0; }
};
DeviceMemory QueryDeviceMemory();

// The host's memory available to a new allocation (MemAvailable) and in all (MemTotal), in
// bytes; 0 when it cannot be read. On the host device this is also where device memory lives.
std::size_t HostMemoryAvailable();
// The room left under the process's address-space limit (RLIMIT_AS, ulimit -v) for new
// mappings: the limit less the size mapped now; SIZE_MAX without a limit or when unreadable.
std::size_t HostAddressSpaceAvailable();
std::size_t HostMemoryTotal();

// OpenBLAS maps a work buffer of 129 MiB (BUFFER_SIZE, 128 MiB, with its margin) for each of its
// threads: a worker thread as it starts, when the library loads, and the calling thread at its
// first call that needs one (dtrsv, dgemv beyond a small size). When the mapping fails it retries
// for ever: under an address-space limit (ulimit -v) too small for them the first solve would spin
// at full load, or the program would hang at its exit waiting for a spinning worker. On the host
// device under such a limit this checks, before any BLAS call, that the buffers of the
// openblas_get_num_threads() threads not mapped yet (a worker's may be about to be) and 16 MiB for
// the program can still be mapped, and has OpenBLAS map the calling thread's buffer now, ahead of
// the program's own memory, once every worker holds its own (a worker that started later would
// take the calling thread's). Throws DeviceMemoryError naming the limit and what is needed when they
// do not fit. Without a limit it only has the calling thread's buffer mapped; on the CUDA device,
// or once it has succeeded, it does nothing. Chooses automatically when nothing was chosen yet;
// call it after the thread count is set.
void ReserveHostBlasBuffers();
// The address space ReserveHostBlasBuffers asks to be free for `threads` buffers not mapped yet, in bytes.
std::size_t HostBlasReserveBytes(int threads);
// True after ReserveHostBlasBuffers refused with more than one thread: a worker thread may be
// retrying its buffer's mapping for ever, and OpenBLAS's exit handler would wait for it. A program
// then ends with std::_Exit, its output flushed.
bool HostBlasWorkersStuck();

// The one lock of the device layer's process-wide state (the device choice, the handle, the
// error state, the host device's registry and counters). The layers above hold it for the whole
// of each operation (a solve, a product), so concurrent operations from several threads run one
// after the other; it is recursive, so an operation started from inside another one (a solver's
// progress callback, say) on the same thread does not deadlock.
std::recursive_mutex& DeviceMutex();
using DeviceLock = std::lock_guard<std::recursive_mutex>;

// Threads the host device runs its routines and sparse products on (OpenBLAS's count and the
// product's own pool follow it); threads >= 1, std::invalid_argument otherwise. It changes nothing
// on the CUDA device and does not choose a device. Programs set it here, never through OpenBLAS
// directly, so that the device layer stays the one owner of the count.
void SetHostThreads(int threads);
// The count the host device uses now (at least 1).
int HostThreads();

// Waits until the device has finished all work issued so far (for timing). No-op on the host and
// when nothing was chosen yet (no work was issued); it does not choose.
void DeviceSynchronize();

}  // namespace gpugmres
