#include <cstddef>

#include "platform/http/http.h"
#include "platform/text/strings.h"

namespace quorvane::http {
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) {
      return &h.value;
    }
  }
  return nullptr;
}

std::string_view Response::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value == nullptr ? std::string_view() : std::string_view(*value);
}

}  // namespace quorvane::http
