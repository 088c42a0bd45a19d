// The body of POST /verify-attachment: a document in base64 (hashed as it arrives, never held whole), its
// name and its sidecar, bound as the whole body would bind.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/errors/errors.h"
#include "platform/https/https.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"

namespace quorvane::service {

struct VerifyAttachmentRequest {
  std::string filename;
  std::string file_content;
  json::Value signature;
  bool audit = false;
  static constexpr auto JsonFields() {
    using R = VerifyAttachmentRequest;
    return std::tuple{json::Field("filename", &R::filename), json::Field("file_content", &R::file_content),
                      json::Field("signature", &R::signature), json::Field("audit", &R::audit)};
  }
};

// Attachment is such a body as the handler takes it.
struct Attachment {
  VerifyAttachmentRequest request;  // file_content left empty: the document is known by its hash
  std::string sidecar;              // the "signature" member's text as sent; "null" when there is none
  // The SHA-256 (lower-case hex) of the document the binding reads; none when its text is not base64. A
  // failure of the hashing itself is the error.
  errors::Result<std::optional<std::string>> document_hash = std::optional<std::string>();
};

// ReadAttachment reads the body; none when it is longer than the route allows, is not JSON, does not bind
// to the request or its signature is neither an object nor null (the handler's "Invalid JSON").
std::optional<Attachment> ReadAttachment(const https::Request& req);

}  // namespace quorvane::service
