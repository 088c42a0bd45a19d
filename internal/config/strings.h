// Small text helpers of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::config::internal {

// TrimSpace removes ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);
// ToLowerASCII lowers A to Z and leaves every other byte.
std::string ToLowerASCII(std::string_view s);
// Join puts `sep` between the parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// ReplaceAll replaces every occurrence of `from` (not empty) by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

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
