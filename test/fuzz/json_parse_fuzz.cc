// Feeds the JSON reader anything; whatever it accepts must write and read back to the same canonical text,
// and reading every string value apart from the parser (as the reader reads long ones), also from the text's
// own buffer taken over, must give the same value or the same message. Written in pieces, a value is the
// text written whole, of the size counted beforehand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = quorvane::json::Parse(in);
  auto cut = quorvane::json::detail::ParseCutting(in, 1);
  auto taken = quorvane::json::detail::ParseTakingCutting(std::string(in), 1);
  if (!v) {
    if (cut || cut.error().Text() != v.error().Text()) {
      std::abort();
    }
    if (taken || taken.error().Text() != v.error().Text()) {
      std::abort();
    }
    return 0;
  }
  if (!cut || quorvane::json::WriteCanonical(*cut) != quorvane::json::WriteCanonical(*v)) {
    std::abort();
  }
  if (!taken || quorvane::json::WriteCanonical(*taken) != quorvane::json::WriteCanonical(*v)) {
    std::abort();
  }
  const quorvane::json::WriteOptions compact{};
  const std::string whole = quorvane::json::Write(*v, compact);
  std::string pieces;
  if (!quorvane::json::WriteInPieces(*v, compact, [&pieces](std::string_view piece) {
        pieces.append(piece);
        return true;
      }) ||
      pieces != whole || quorvane::json::WrittenSize(*v, compact) != whole.size()) {
    std::abort();
  }
  std::string canonical = quorvane::json::WriteCanonical(*v);
  auto again = quorvane::json::Parse(canonical);
  if (!again || quorvane::json::WriteCanonical(*again) != canonical) {
    std::abort();
  }
  auto indented = quorvane::json::Parse(quorvane::json::WriteIndented(*v));
  if (!indented || quorvane::json::WriteCanonical(*indented) != canonical) {
    std::abort();
  }
  return 0;
}
