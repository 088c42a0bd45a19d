// Feeds the sidecar reader anything; whatever it accepts must write and read back to the same sidecar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/vrfy/vrfy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  auto doc = vrfy::ParseBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) {
    return 0;
  }
  if (doc->notice.empty()) {
    doc->notice = vrfy::DefaultNotice();  // what Write adds
  }
  auto again = vrfy::ParseBytes(vrfy::Marshal(*doc));
  if (!again || !(*again == *doc)) {
    std::abort();
  }
  return 0;
}
