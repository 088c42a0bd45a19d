// What one run of quorvane-sign was asked to do, as its flags, arguments and environment say.
#pragma once

#include <string>

#include "internal/signer/signer.h"

namespace quorvane::sign {

inline constexpr std::string_view kProgram = "quorvane-sign";
inline constexpr std::string_view kVersion = "1.2.0";

struct Request {
  std::string document;  // the path as given
  std::string profile;   // empty: the active profile, or the one the user picks
  std::string reason;
  std::string location;
  bool local = false;              // skip the check that the key is published
  bool no_timestamp = false;
  bool require_timestamp = false;  // --tsa
  bool tui = false;
  bool no_tui = false;
  bool verbose = false;
  std::string if_exists = "ask";  // "ask", "replace" or "keep"
  signer::Metadata metadata;      // from QUORVANE_METADATA
};

}  // namespace quorvane::sign
