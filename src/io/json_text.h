// JSON text for the reports the programs write.
#pragma once

#include <string>

namespace gpugmres::io {

// s as a JSON string literal, quotes included: quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& s);

}  // namespace gpugmres::io
