// Fuzzes the Matrix Market reader through the library's stream entry points, with the readers'
// contract (reader_contract.h): a coordinate file reads as many entries as it declares.
#include "reader_contract.h"

extern const std::string kName;
const std::string kName = "fuzz.mtx";
const char* const kFuzzer = "mm_reader_fuzzer";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = [](const MatrixInfo& info) { return info.storedEntries; };
  CheckReader<double>(data, size, entries, [](double) {});
  CheckReader<Complex>(data, size, entries, [](double) {});
  CheckScalars(data, size);
  return 0;
}
