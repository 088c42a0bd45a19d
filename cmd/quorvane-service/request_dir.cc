/*
 * Compares the last dot with the last separator: in "dir.d/README" dot 3 precedes slash 5, so no
 * extension.
 */
#include "cmd/quorvane-service/request_dir.h"

namespace quorvane::service {

std::string_view FileExtension(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  return name.substr(dot);
}

}  // namespace quorvane::service
