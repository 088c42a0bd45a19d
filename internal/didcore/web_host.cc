/*
 * Drops the prefix where present, then cuts the text at its first colon.
 */
#include "internal/didcore/web_host.h"

namespace quorvane::didcore {

std::string WebHost(std::string_view did, OtherText other) {
  if (did.starts_with(kWebPrefix)) {
    did.remove_prefix(kWebPrefix.size());
  } else if (other == OtherText::kNoHost) {
    return "";
  }
  // Without a colon, find gives npos and substr keeps everything.
  return std::string(did.substr(0, did.find(':')));
}

}  // namespace quorvane::didcore
