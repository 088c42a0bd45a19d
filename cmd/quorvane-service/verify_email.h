// The part of POST /verify-email that reads the request: the sender check, the signer's domain and the
// signed headers against the displayed ones, all judged before any DID is resolved.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvane-service/headers.h"
#include "cmd/quorvane-service/json_body.h"
#include "cmd/quorvane-service/verdict.h"

namespace quorvane::service {

// EmailRequestCheck is the reply so far and what the signature check that may follow needs.
struct EmailRequestCheck {
  Reply reply;
  std::string did;  // the signer the sidecar names; "" for none
  bool spoofed = false;
  bool audit = false;  // the body's own "audit" member
  std::vector<HeaderMismatch> mismatches;

  // Settled holds when no verdict follows: a sender who is not the signer, or no signer at all.
  bool Settled() const { return spoofed || did.empty(); }
};

// CheckEmailRequest binds a body to the request; none when it is not one ("Invalid JSON").
std::optional<EmailRequestCheck> CheckEmailRequest(const JsonBody& body);

}  // namespace quorvane::service
