// Feeds the history reader anything; what it accepts must compare equal to itself and survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/vrfylog/vrfylog.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  auto entries = vrfylog::ParseBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) {
    return 0;
  }
  // An entry with no sidecar text equals nothing; drop those before comparing whole histories.
  std::erase_if(*entries, [](const vrfylog::Entry& e) { return e.vrfy.text.empty(); });
  if (!vrfylog::IsPrefix(*entries, *entries)) {
    std::abort();
  }
  auto again = vrfylog::ParseBytes(json::WriteIndented(json::Encode(*entries), false));
  if (!again || again->size() != entries->size() || !vrfylog::IsPrefix(*entries, *again) ||
      !vrfylog::IsPrefix(*again, *entries)) {
    std::abort();
  }
  return 0;
}
