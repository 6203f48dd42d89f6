// Property: KORVizValidateStream answers every byte string without reading
// outside it, and its answer is consistent: true exactly when the report says
// no fault, the same with and without a report, a fault offset inside the
// buffer (or at its end), and an accepted stream is one stream exactly, so
// that one byte less is missing the trailing byte and one byte more is a
// trailing byte too many.
#include <KORVizStreamCheck.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A failed property aborts, which libFuzzer reports as a finding with the
// input that caused it.
void Require(bool property) {
  if (!property)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, one byte of slack at the end for the extended
  // check below: AddressSanitizer then catches any read past `size`.
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[size + 1]);
  if (size != 0)
    std::memcpy(bytes.get(), data, size);
  std::unique_ptr<unsigned char[]> exact(new unsigned char[size == 0 ? 1 : size]);
  if (size != 0)
    std::memcpy(exact.get(), data, size);

  KORVizStreamReport report{KORVizStreamFault::TrailingBytes, 12345};
  const bool accepted = KORVizValidateStream(exact.get(), size, &report);
  Require(accepted == KORVizValidateStream(exact.get(), size, nullptr));
  Require(accepted == (report.fault == KORVizStreamFault::NoFault));
  Require(KORVizStreamFaultName(report.fault) != nullptr);
  Require(report.fault != KORVizStreamFault::NullStream &&
          report.fault != KORVizStreamFault::StreamTooLong);
  Require(report.offset <= size);
  if (report.fault == KORVizStreamFault::BadMagic)
    Require(report.offset < 3 && report.offset < size);
  if (report.fault == KORVizStreamFault::TooShortForHeader)
    Require(report.offset == size && size < 24);
  if (!accepted)
    return 0;

  Require(report.offset == 0 && size >= 25);
  KORVizStreamReport shorter{};
  Require(!KORVizValidateStream(exact.get(), size - 1, &shorter));
  Require(shorter.fault == KORVizStreamFault::MissingTrailingByte && shorter.offset == size - 1);
  bytes[size] = 0;
  KORVizStreamReport longer{};
  Require(!KORVizValidateStream(bytes.get(), size + 1, &longer));
  Require(longer.fault == KORVizStreamFault::TrailingBytes && longer.offset == size);
  return 0;
}
