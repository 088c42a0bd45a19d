// Feeds the multibase key decoder hostile text. The first byte picks the key kind (unknown kinds included),
// the rest is the text. Whatever decodes must have the kind's exact size and survive the standard form;
// whatever base58btc accepts must write back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/multibase/base58.h"
#include "internal/multibase/multibase.h"

namespace mb = quorvane::multibase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto kind = static_cast<mb::Kind>(data[0] % 5);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto key = mb::DecodeKey(kind, text)) {
    if (key->size() != mb::KeySize(kind) || key->empty()) {
      std::abort();
    }
    const std::string standard = mb::EncodeKey(kind, *key);
    auto again = mb::DecodeKey(kind, standard);
    if (!again || *again != *key || !mb::SameKey(kind, text, standard)) {
      std::abort();
    }
  }

  if (auto bytes = mb::DecodeBase58(text)) {
    if (mb::EncodeBase58(*bytes) != text) {
      std::abort();
    }
  }
  return 0;
}
