// Where a document signed here is verified. The suite has no verifying command of its own: the local
// service's attachment check verifies a document with its sidecar (the README gives the request). Every
// program that points the user at a verification names it in these words.
#pragma once

#include <string>
#include <string_view>

#include "internal/console/safe_text.h"

namespace quorvane::console {

inline constexpr std::string_view kVerifier = "quorvane-service's POST /verify-attachment";
// kVerifierRoute is the short form where a screen has little room.
inline constexpr std::string_view kVerifierRoute = "POST /verify-attachment";

// VerifyHint says how `document` is verified: "send <document> and its .vrfy to quorvane-service's POST
// /verify-attachment", the name shown as outside text.
inline std::string VerifyHint(std::string_view document) {
  return Sprintf("send %s and its .vrfy to %s", document, kVerifier);
}

}  // namespace quorvane::console
