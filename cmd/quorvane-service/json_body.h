// Request bodies of the JSON routes: read within the route's limit, parsed, and bound to the route's record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/https/https.h"
#include "platform/json/base64_members.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"

namespace quorvane::service {

// JsonBody is a body as received and as parsed; the text is kept for members that travel on unchanged.
struct JsonBody {
  std::string text;
  json::Value value;
};

// ReadJsonBody gives the body, or none when it is longer than the route allows or is not JSON.
std::optional<JsonBody> ReadJsonBody(const https::Request& req);

// UploadBody is a body whose top-level member `file_content` holds a document in base64. The document is
// decoded and hashed while the body comes in and is never held whole: `value` is the rest of the request (its
// text with each string of that member replaced by a placeholder), which binds as the whole body would. When
// the body repeats the member (keys that differ in case, or the same key again), each spelling's last string
// is hashed apart, and the one the binding reads is the one that counts.
struct UploadBody {
  json::Value value;    // the body as parsed, each string of the member a placeholder
  std::string sidecar;  // what SidecarText gives of the body
  std::vector<json::Base64String> slots;          // the last string of each spelling of the member
  std::vector<errors::Result<std::string>> hashes;  // and its hash, by the same slot

  // DocumentHash gives the SHA-256 (lower-case hex) of the document that `bound`, the member as the binding
  // read it, stands for; none when its text is not base64. A failure of the hashing itself is the error.
  errors::Result<std::optional<std::string>> DocumentHash(std::string_view bound) const;
};

// ReadUploadBody reads such a body; none when it is longer than the route allows or is not JSON, exactly
// as ReadJsonBody would say of it. Room for the skeleton is reserved up front as the client declared the
// body's length, so that a body whose other members are large is not copied again and again as it grows,
// and the reader then takes the skeleton over: a long name in it becomes its value without a copy.
std::optional<UploadBody> ReadUploadBody(const https::Request& req);

// SidecarText is the text of the body's "signature" member exactly as it was sent (the sidecar a client
// passes on); "null" when there is none, as an absent object would be written.
std::string_view SidecarText(const JsonBody& body);

// SidecarPayload is the `payload` object of a sidecar sent as the body's "signature" member; null when
// the sidecar is not an object or its payload is not one.
const json::Value* SidecarPayload(const json::Value& signature);

// DecodeJsonBody binds a parsed body to `T`; none when its shape is not T's (an object whose members have
// the types of T's fields; unknown members are ignored, null leaves a field empty).
template <class T>
std::optional<T> DecodeJsonBody(const json::Value& body) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  auto decoded = json::Decode<T>(body);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}
template <class T>
std::optional<T> DecodeJsonBody(const JsonBody& body) {
  return DecodeJsonBody<T>(body.value);
}

}  // namespace quorvane::service
