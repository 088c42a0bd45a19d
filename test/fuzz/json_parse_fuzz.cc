// Feeds the JSON reader anything; whatever it accepts must write and read back to the same canonical text,
// and reading every string value apart from the parser (as the reader reads long ones) must give the same
// value or the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = quorvane::json::Parse(in);
  auto cut = quorvane::json::detail::ParseCutting(in, 1);
  if (!v) {
    if (cut || cut.error().Text() != v.error().Text()) {
      std::abort();
    }
    return 0;
  }
  if (!cut || quorvane::json::WriteCanonical(*cut) != quorvane::json::WriteCanonical(*v)) {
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
