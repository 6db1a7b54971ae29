// A seam for tests of the writers' failure paths: the system call that writes an OutputFile's
// bytes can be replaced, to fail a chosen write or to interrupt the program in the middle of one.
// Internal: programs never call it, and it is not installed (the headers of src/io/testing stay
// behind).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace gpugmres::io::testing {

// Has ::write's contract: the bytes written, or -1 with errno set.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Every OutputFile write goes through `call` from now on; nullptr restores ::write.
void SetWriteCall(WriteCall call);

}  // namespace gpugmres::io::testing
