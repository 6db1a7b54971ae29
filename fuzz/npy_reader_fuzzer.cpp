// Fuzzes the .npy reader through the library's stream entry points, with the readers' contract
// (reader_contract.h): a file reads its whole shape. The finite doubles read (any bit pattern of a
// float64 file) also pass through the Matrix Market number text: printed with 17 significant
// digits, or as briefly as possible, each must parse back to the same bits.
#include <charconv>

#include "reader_contract.h"
#include "io/text_number.h"

extern const std::string kName;
const std::string kName = "fuzz.npy";
const char* const kFuzzer = "npy_reader_fuzzer";

namespace {

void CheckText(double v) {
  char text[64];
  for (int precision : {17, 0}) {
    const auto r = precision > 0 ? std::to_chars(text, text + sizeof text, v, std::chars_format::general, precision)
                                 : std::to_chars(text, text + sizeof text, v);
    double back = 0.0;
    const std::string token(text, r.ptr);
    if (ParseReal(token, back) != NumberError::None || !SameBits(&back, &v, 1)) Fail("text " + token + " does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = [](const MatrixInfo& info) { return info.rows * info.cols; };
  CheckReader<double>(data, size, entries, CheckText);
  CheckReader<Complex>(data, size, entries, CheckText);
  CheckScalars(data, size);
  return 0;
}
