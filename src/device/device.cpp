// Choosing the device behind the entry points, once.
//
// The choice installs one table of function pointers (dispatch.h) that the entry points call
// through. Until then the table holds trampolines that choose automatically and call again.
// The choice itself takes no lock: callers from several threads hold DeviceMutex() (device.h).
#include "device/device.h"

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <cblas.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "device/device_error.h"
#include "device/dispatch.h"
#include "device/host/host_device.h"

namespace gpugmres {
namespace detail {
namespace {

enum class Chosen { None, Host, Cuda };

Chosen g_chosen = Chosen::None;
std::string g_hostReason;  // why the host device is in use
std::string g_cudaLibraries;
std::optional<CudaBinding> g_binding;  // the one attempt to bind the CUDA device
CudaOnlyTable g_cudaOnly;  // the CUDA device's optional calls, once it is in use

void ChooseAutomatically();

}  // namespace

// Until a device is chosen: trampolines that choose automatically and call the chosen one.
constinit DeviceTable g_table = {
#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) \
  GG_IF_DISPATCHED_##bind(+[] params { return ChooseAutomatically(), g_table.name args; }, )
#include "device/entry_points.def"
};

bool DeviceChosen() { return g_chosen != Chosen::None; }

namespace {

const CudaBinding& Binding() {
  if (!g_binding) g_binding = BindCuda();
  return *g_binding;
}

void UseHost(std::string reason) {
  g_table = HostTable();
  g_hostReason = std::move(reason);
  g_chosen = Chosen::Host;
}

void UseCuda(const CudaBinding& b) {
  g_table = b.table;
  g_cudaLibraries = b.runtime + ", " + b.blas + ", " + b.sparse;
  g_cudaOnly = b.cudaOnly;
  g_chosen = Chosen::Cuda;
}

void ChooseAutomatically() {
  if (g_chosen != Chosen::None) return;
  const CudaBinding& b = Binding();
  if (b.usable) {
    UseCuda(b);
  } else {
    UseHost(b.reason);
  }
}

}  // namespace
}  // namespace detail

DeviceChoice ParseDeviceChoice(const std::string& text) {
  if (text == "auto") return DeviceChoice::Auto;
  if (text == "host") return DeviceChoice::Host;
  if (text == "cuda") return DeviceChoice::Cuda;
  throw std::invalid_argument("unknown device \"" + text + "\" (expected auto, host or cuda)");
}

void SelectDevice(DeviceChoice choice) {
  DeviceLock lock(DeviceMutex());
  using detail::Chosen;
  if (detail::g_chosen != Chosen::None) {
    const bool same = choice == DeviceChoice::Auto ||
                      (choice == DeviceChoice::Host && detail::g_chosen == Chosen::Host) ||
                      (choice == DeviceChoice::Cuda && detail::g_chosen == Chosen::Cuda);
    if (same) return;
    throw std::logic_error(std::string("SelectDevice: the ") + DeviceKindName(CurrentDevice()) +
                           " device is already in use");
  }
  switch (choice) {
    case DeviceChoice::Auto:
      detail::ChooseAutomatically();
      return;
    case DeviceChoice::Host:
      detail::UseHost("host device selected");
      return;
    case DeviceChoice::Cuda: {
      const detail::CudaBinding& b = detail::Binding();
      if (!b.usable) throw DeviceError("the CUDA device is not available: " + b.reason);
      detail::UseCuda(b);
      return;
    }
  }
}

int CudaDeviceCount() {
  DeviceLock lock(DeviceMutex());
  return detail::Binding().deviceCount;
}

void SelectCudaOrdinal(int ordinal) {
  DeviceLock lock(DeviceMutex());
  if (detail::DeviceChosen()) throw std::logic_error("SelectCudaOrdinal: the device is already chosen");
  const detail::CudaBinding& b = detail::Binding();
  if (!b.usable) throw DeviceError("the CUDA device is not available: " + b.reason);
  if (b.cudaOnly.cudaSetDevice == nullptr) {
    throw DeviceError("the CUDA device is not available: " + b.runtime + " lacks cudaSetDevice");
  }
  if (ordinal < 0 || ordinal >= b.deviceCount) {
    throw DeviceError("CUDA device " + std::to_string(ordinal) + " does not exist (" + std::to_string(b.deviceCount) +
                      " device(s))");
  }
  const cudaError_t err = b.cudaOnly.cudaSetDevice(ordinal);
  if (err != cudaSuccess) {
    throw DeviceError("cudaSetDevice(" + std::to_string(ordinal) + ") returned " + std::to_string(err));
  }
}

DeviceKind CurrentDevice() {
  DeviceLock lock(DeviceMutex());
  detail::ChooseAutomatically();
  return detail::g_chosen == detail::Chosen::Cuda ? DeviceKind::Cuda : DeviceKind::Host;
}

std::optional<DeviceKind> ChosenDevice() {
  DeviceLock lock(DeviceMutex());
  switch (detail::g_chosen) {
    case detail::Chosen::Host: return DeviceKind::Host;
    case detail::Chosen::Cuda: return DeviceKind::Cuda;
    case detail::Chosen::None: break;
  }
  return std::nullopt;
}

const char* DeviceKindName(DeviceKind kind) { return kind == DeviceKind::Cuda ? "cuda" : "host"; }

std::string DeviceDescription() {
  DeviceLock lock(DeviceMutex());
  if (CurrentDevice() == DeviceKind::Cuda) return "cuda (" + detail::g_cudaLibraries + ")";
  return "host (" + detail::g_hostReason + ")";
}

std::string CudaUnavailableReason() {
  DeviceLock lock(DeviceMutex());
  switch (detail::g_chosen) {
    case detail::Chosen::Cuda: return "";
    case detail::Chosen::Host: return detail::g_hostReason;
    case detail::Chosen::None: break;
  }
  // Nothing chosen yet: say what an automatic choice would find, without choosing.
  const detail::CudaBinding& b = detail::Binding();
  return b.usable ? "" : b.reason;
}

namespace {
// A field of /proc/meminfo in bytes; 0 when it cannot be read.
std::size_t MemInfo(const char* field) {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      kb = std::strtoull(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb * 1024;
}
}  // namespace

std::size_t HostAddressSpaceAvailable() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // The process's mapped size now, the first field of /proc/self/statm, in pages.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return SIZE_MAX;
  unsigned long long pages = 0;
  const bool read = std::fscanf(f, "%llu", &pages) == 1;
  std::fclose(f);
  if (!read) return SIZE_MAX;
  const unsigned long long mapped = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > mapped ? static_cast<std::size_t>(limit.rlim_cur - mapped) : 0;
}

std::size_t HostBlasReserveBytes(int threads) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kBuffer = 129 * kMiB;   // OpenBLAS's BUFFER_SIZE with its margin, as it maps it
  constexpr std::size_t kProgram = 16 * kMiB;   // what the program maps before its own data
  return static_cast<std::size_t>(std::max(threads, 1)) * kBuffer + kProgram;
}

namespace {
bool g_blasWorkersStuck = false;

// OpenBLAS's buffers mapped now: anonymous mappings of its buffer's size (128 MiB and its margin),
// from /proc/self/maps.
int BlasBuffersMapped() {
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return 0;
  int count = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long begin = 0, end = 0, inode = 0;
    char path[256] = "";
    if (std::sscanf(line, "%llx-%llx %*s %*s %*s %llu %255s", &begin, &end, &inode, path) < 3) continue;
    const unsigned long long size = end - begin;
    if (inode == 0 && path[0] == '\0' && size >= (128ULL << 20) && size <= (130ULL << 20)) ++count;
  }
  std::fclose(f);
  return count;
}
}  // namespace

bool HostBlasWorkersStuck() { return g_blasWorkersStuck; }

void ReserveHostBlasBuffers() {
  DeviceLock lock(DeviceMutex());
  static bool reserved = false;
  if (reserved || CurrentDevice() != DeviceKind::Host) return;
  rlimit limit{};
  const bool limited = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  const int threads = std::max(1, openblas_get_num_threads());
  // The workers' buffers already mapped need no room; one that is not may be about to be.
  const int workersMapped = std::min(BlasBuffersMapped(), threads - 1);
  const std::size_t need = HostBlasReserveBytes(threads - workersMapped);
  // A mapping that reserves address space only: no page is touched or committed.
  void* probe = limited ? mmap(nullptr, need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) : nullptr;
  if (probe == MAP_FAILED) {
    const std::size_t room = HostAddressSpaceAvailable();
    constexpr double kMiB = 1024.0 * 1024.0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "host device: the address-space limit (ulimit -v) of %.0f MiB leaves %.0f MiB free, too little for "
                  "OpenBLAS's work buffers on %d thread%s (%.0f MiB more); raise the limit by at least %.0f MiB%s",
                  static_cast<double>(limit.rlim_cur) / kMiB, static_cast<double>(room) / kMiB, threads,
                  threads == 1 ? "" : "s", static_cast<double>(need) / kMiB,
                  static_cast<double>(need > room ? need - room : 0) / kMiB,
                  threads > 1 ? " or use fewer threads (OPENBLAS_NUM_THREADS=1)" : "");
    g_blasWorkersStuck = threads > 1;
    throw DeviceMemoryError(text, need);
  }
  if (probe != nullptr) munmap(probe, need);
  // Without a limit too: a limit set later (a library's caller may lower its own) then finds the
  // buffer already there.
  // OpenBLAS's workers take their buffers from the same table as the calling thread as they
  // start, and a worker that starts after the calling thread's buffer was mapped and released
  // takes that one: the solve's first call would then map another, when the program's own data
  // may have taken the room (an endless retry). y = A*x with A of 128*threads x 128, large enough
  // to be split among every thread, has each worker started (and holding its buffer) first.
  const std::size_t rows = 128 * static_cast<std::size_t>(threads), cols = 128;
  const std::vector<double> a(rows * cols, 0.0), v(cols, 0.0);
  std::vector<double> y(rows, 0.0);
  cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(cols), 1.0, a.data(),
              static_cast<int>(rows), v.data(), 1, 0.0, y.data(), 1);
  // x = T^-1 x for a 1 x 1 T: OpenBLAS maps the calling thread's buffer now and keeps it for
  // later calls.
  const double t = 1.0;
  double x = 1.0;
  cblas_dtrsv(CblasColMajor, CblasUpper, CblasNoTrans, CblasNonUnit, 1, &t, 1, &x, 1);
  reserved = true;
}

std::size_t HostMemoryAvailable() { return MemInfo("MemAvailable"); }
std::size_t HostMemoryTotal() { return MemInfo("MemTotal"); }

DeviceMemory QueryDeviceMemory() {
  DeviceLock lock(DeviceMutex());
  DeviceMemory m;
  if (CurrentDevice() == DeviceKind::Cuda) {
    std::size_t free = 0, total = 0;
    const auto memGetInfo = detail::g_cudaOnly.cudaMemGetInfo;
    if (memGetInfo != nullptr && memGetInfo(&free, &total) == cudaSuccess) {
      m.free = free;
      m.total = total;
    }
    return m;
  }
  const std::size_t capacity = hostdev::Capacity();
  const std::size_t live = hostdev::LiveBytes();
  // Reading /proc/meminfo costs about 10 us, more than a small solve itself: the host's figures
  // are read at most every 50 ms (a solve's check needs them roughly, not to the byte).
  // A test may pin them instead (hostdev::PinHostMemory).
  std::size_t available = 0, physical = 0;
  if (!hostdev::PinnedHostMemory(&available, &physical)) {
    static std::chrono::steady_clock::time_point read;
    static std::size_t hostAvailable = 0, hostPhysical = 0;
    const auto now = std::chrono::steady_clock::now();
    if (hostPhysical == 0 || now - read > std::chrono::milliseconds(50)) {
      hostAvailable = HostMemoryAvailable();
      hostPhysical = HostMemoryTotal();
      read = now;
    }
    available = hostAvailable;
    physical = hostPhysical;
  }
  m.total = std::min(capacity, physical != 0 ? physical : capacity);
  m.free = std::min(capacity > live ? capacity - live : 0, available != 0 ? available : m.total);
  // Under an address-space limit (ulimit -v) the room left in it bounds every new block; read
  // afresh each time, since the process's own mappings change from call to call.
  m.free = std::min(m.free, HostAddressSpaceAvailable());
  return m;
}

std::recursive_mutex& DeviceMutex() {
  static std::recursive_mutex m;
  return m;
}

void DeviceSynchronize() {
  if (detail::g_chosen == detail::Chosen::Cuda && detail::g_cudaOnly.cudaDeviceSynchronize != nullptr) {
    detail::g_cudaOnly.cudaDeviceSynchronize();
  }
}

// OpenBLAS's own count is the one store: the host device's routines read it, and its sparse
// product sizes its pool from it.
void SetHostThreads(int threads) {
  if (threads < 1) throw std::invalid_argument("host threads: " + std::to_string(threads) + " is not >= 1");
  DeviceLock lock(DeviceMutex());
  openblas_set_num_threads(threads);
}

int HostThreads() { return std::max(1, openblas_get_num_threads()); }

}  // namespace gpugmres
