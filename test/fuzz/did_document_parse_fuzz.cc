// Feeds the DID document reader anything; whatever it accepts must write and read back to the same document,
// and the key operations must not break on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/didcore/document.h"
#include "internal/didcore/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  auto doc = didcore::ParseDIDDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) {
    return 0;
  }
  for (bool indent : {false, true}) {
    auto again = didcore::ParseDIDDocument(didcore::MarshalDIDDocument(*doc, indent));
    if (!again || !(*again == *doc)) {
      std::abort();
    }
  }
  for (const auto& vm : didcore::Items(doc->verification_method)) {
    std::string_view id = didcore::FragmentFromID(vm.id);
    (void)didcore::FindKeyForTimestamp(*doc, id, vm.created);
    auto retired = didcore::MoveKeysToHistory(*doc, {"#" + std::string(id)}, "2030-01-01T00:00:00Z");
    if (!retired) {
      std::abort();
    }
    // Retiring moves methods and loses none.
    std::size_t before = didcore::Items(doc->verification_method).size() + doc->key_history.size();
    std::size_t after = didcore::Items(retired->verification_method).size() + retired->key_history.size();
    if (before != after) {
      std::abort();
    }
    for (const auto& left : didcore::Items(retired->verification_method)) {
      if (left.id.find('#') != std::string::npos && didcore::FragmentFromID(left.id) == id) {
        std::abort();
      }
    }
  }
  didcore::DIDDocument normalized = *doc;
  int changed = didcore::NormalizeKeyEncodings(&normalized);
  if (changed < 0 || didcore::NormalizeKeyEncodings(&normalized) != 0) {
    std::abort();  // a second pass finds nothing left to rewrite
  }
  return 0;
}
