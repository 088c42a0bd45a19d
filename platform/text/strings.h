// Small text chores that many packages have: trimming, joining, replacing, ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

// IsSpaceASCII is true for blank, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// TrimSpace removes ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);
// ToLowerASCII lowers A to Z and leaves every other byte.
std::string ToLowerASCII(std::string_view s);
// ToUpperASCII raises a to z and leaves every other byte.
std::string ToUpperASCII(std::string_view s);
// Join puts `sep` between the parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);
// ReplaceAll replaces every occurrence of `from` (not empty) by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace quorvane::text
