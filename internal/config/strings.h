// Small text helpers of this package; the general ones live in platform/text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/strings.h"

namespace quorvane::config::internal {

using text::Join;
using text::ReplaceAll;
using text::ToLowerASCII;
using text::TrimSpace;

// SortedKeys gives the keys of a map, which std::map already keeps sorted.
template <class Map>
std::vector<std::string> SortedKeys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) {
    keys.push_back(key);
  }
  return keys;
}

}  // namespace quorvane::config::internal
