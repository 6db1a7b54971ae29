// A seam for tests of the readers: a hook run between the two passes of a two-pass read (the CSR
// reader's counting and placing passes, fast or exact), so that a test can change the file in the
// middle of its reading. Internal: programs never call it, and it is not installed (the headers of
// src/io/testing stay behind).
#pragma once

#include <string>

namespace gpugmres::io::testing {

// Called with the name of the file being read.
using PassHook = void (*)(const std::string& name);

// Every two-pass read calls `hook` between its passes from now on; nullptr for none.
void SetBetweenPasses(PassHook hook);

}  // namespace gpugmres::io::testing
