// Small text chores that many packages have: trimming, joining, replacing, ASCII case, the last element of
// a path.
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
// The blanks of a line of text: space and tab (a line end is none). They are what HTTP allows around a field's
// value and what a line of PEM may trail.
inline constexpr std::string_view kBlanks = " \t";
// TrimBlanks removes blanks from both ends; TrimTrailingBlanks from the end alone.
std::string_view TrimBlanks(std::string_view s);
std::string_view TrimTrailingBlanks(std::string_view s);
// TrimTrailingSlashes removes every "/" at the end, as of a base URL before paths are put after it ("a//"
// gives "a", "/" gives "").
std::string_view TrimTrailingSlashes(std::string_view s);
// ToLowerASCII lowers A to Z and leaves every other byte.
std::string ToLowerASCII(std::string_view s);
// ToUpperASCII raises a to z and leaves every other byte.
std::string ToUpperASCII(std::string_view s);
// EqualFoldASCII compares two texts with A to Z taken as a to z; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Join puts `sep` between the parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);
// JoinSkippingLeadingEmpty is Join that puts `sep` before a part only once the text so far is not empty:
// empty parts at the start leave no separator behind (["", "b"] gives "b", ["a", "", "b"] gives "a, , b").
std::string JoinSkippingLeadingEmpty(const std::vector<std::string>& parts, std::string_view sep);
// The last element of a path, in the four readings callers rely on:
// BaseName: "/" and "\" both separate, trailing separators are ignored ("a\b/" gives "b", "/" gives "").
std::string_view BaseName(std::string_view path);
// SlashBaseName: only "/" separates, trailing slashes are ignored, the root stays itself ("a/b/" gives "b",
// "/" gives "/").
std::string_view SlashBaseName(std::string_view path);
// AfterLastSeparator: what follows the last "/" or "\" ("a/" gives "").
std::string_view AfterLastSeparator(std::string_view path);
// AfterLastSlash: what follows the last "/", a file name as the system reads a path ("a/" gives "").
std::string_view AfterLastSlash(std::string_view path);
// ReplaceAll replaces every occurrence of `from` (not empty) by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace quorvane::text
