// Feeds the JSON reader anything; whatever it accepts must write and read back to the same canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = quorvane::json::Parse(in);
  if (!v) {
    return 0;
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
