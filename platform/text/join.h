// Joining texts with a separator between them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvane::text {

// Join puts `sep` between the parts, empty ones included: {"a", "", "b"} with ", " gives "a, , b".
inline std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

}  // namespace quorvane::text
