/*
 * Builds the messages of device errors: a failed call names its entry point and the library status
 * by name and number, and an allocation also gives the bytes asked for. DeviceMemoryError checks
 * the chosen device when it is constructed, so on the host device its message speaks of host
 * memory and leaves out the library status. Entry, status and bytes are stored as given on either
 * device. CheckStatus turns a failed status into one of these exceptions, with memory failures
 * becoming DeviceMemoryError.
 */
#include "device/device_error.h"

#include <utility>

#include "device/device.h"

namespace gpugmres {
namespace {

template <typename Status>
std::string Failed(Status status) {
  // Appends the status's name and its integer value, as in " failed with
  // CUSPARSE_STATUS_EXECUTION_FAILED (6)".
  return " failed with " + std::string(StatusName(status)) + " (" + std::to_string(static_cast<int>(status)) + ")";
}

}  // namespace

DeviceError::DeviceError(std::string entry, cublasStatus_t status)
    : std::runtime_error(entry + Failed(status)), entry_(std::move(entry)), status_(status) {}

DeviceError::DeviceError(std::string entry, cublasStatus_t status, std::size_t bytes)
    : std::runtime_error(entry + " of " + std::to_string(bytes) + " bytes" + Failed(status)),
      entry_(std::move(entry)),
      status_(status),
      bytes_(bytes) {}

DeviceError::DeviceError(std::string entry, cusparseStatus_t status)
    : std::runtime_error(entry + Failed(status)), entry_(std::move(entry)), sparseStatus_(status) {}

DeviceError::DeviceError(const std::string& message) : std::runtime_error(message) {}

DeviceError::DeviceError(const std::string& message, std::string entry, cublasStatus_t status, std::size_t bytes)
    : std::runtime_error(message), entry_(std::move(entry)), status_(status), bytes_(bytes) {}

DeviceError::DeviceError(const std::string& message, std::string entry, cusparseStatus_t status)
    : std::runtime_error(message), entry_(std::move(entry)), sparseStatus_(status) {}

namespace {
// The host device's memory is the host's own: its failures say so, without a library's status.
bool OnHost() { return ChosenDevice() == DeviceKind::Host; }

std::string AllocationMessage(const std::string& entry, cublasStatus_t status, std::size_t bytes) {
  if (OnHost()) {
    const std::string what = bytes == 0 ? "host memory" : std::to_string(bytes) + " bytes of host memory";
    return "host device: " + entry + " could not allocate " + what;
  }
  // bytes == 0 means the size is unknown (CheckStatus passes 0), so the count is left out on both
  // devices rather than reported as "0 bytes".
  return bytes == 0 ? entry + Failed(status) : entry + " of " + std::to_string(bytes) + " bytes" + Failed(status);
}
}  // namespace

DeviceMemoryError::DeviceMemoryError(std::string entry, cublasStatus_t status, std::size_t bytes)
    : DeviceError(AllocationMessage(entry, status, bytes), entry, status, bytes) {}

DeviceMemoryError::DeviceMemoryError(std::string entry, cusparseStatus_t status)
    : DeviceError(OnHost() ? "host device: " + entry + " could not allocate host memory" : entry + Failed(status),
                  entry, status) {}

// Has no entry point, but records CUBLAS_STATUS_ALLOC_FAILED so that status() still marks it as a
// memory failure.
DeviceMemoryError::DeviceMemoryError(const std::string& message, std::size_t bytes)
    : DeviceError(message, "", CUBLAS_STATUS_ALLOC_FAILED, bytes) {}

void CheckStatus(const char* entry, cublasStatus_t status) {
  // The status does not carry the size of the failed allocation, so 0 is passed and the message
  // omits it.
  if (status == CUBLAS_STATUS_ALLOC_FAILED) throw DeviceMemoryError(entry, status, 0);
  if (status != CUBLAS_STATUS_SUCCESS) throw DeviceError(entry, status);
}

void CheckStatus(const char* entry, cusparseStatus_t status) {
  if (status == CUSPARSE_STATUS_ALLOC_FAILED) throw DeviceMemoryError(entry, status);
  if (status != CUSPARSE_STATUS_SUCCESS) throw DeviceError(entry, status);
}

}  // namespace gpugmres
