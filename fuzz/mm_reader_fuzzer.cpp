// Fuzzes the Matrix Market reader through the library's stream entry points, with the readers'
// contract (reader_contract.h): a coordinate file reads as many entries as it declares.
#include "reader_contract.h"

extern const std::string kName;
const std::string kName = "fuzz.mtx";
const char* const kFuzzer = "mm_reader_fuzzer";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return CheckReader(
      data, size, [](const MatrixInfo& info) { return info.storedEntries; }, [](double) {});
}
