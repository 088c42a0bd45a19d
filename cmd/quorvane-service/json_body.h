// Request bodies of the JSON routes: read within the route's limit, parsed, and bound to the route's record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https/https.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"

namespace quorvane::service {

// JsonBody is a body as received and as parsed; the text is kept for members that travel on unchanged.
struct JsonBody {
  std::string text;
  json::Value value;
  // Where the content of the lifted member lies in `text` (see ReadJsonBody).
  std::optional<std::pair<std::size_t, std::size_t>> lifted;

  // Lifted gives the lifted member's content, none when it was parsed with the rest.
  std::optional<std::string_view> Lifted() const;
};

// ReadJsonBody gives the body, or none when it is longer than the route allows or is not JSON.
//
// `lift` names a top-level member holding most of the body (an uploaded document's base64). When the
// binding would read that member from a string literal of plain ASCII (no escape, no control character),
// the literal is not parsed: `value` holds "" in its place and Lifted() its content as it stands in the
// text, which is exactly what parsing would give. The rest of the body is parsed and checked as always.
std::optional<JsonBody> ReadJsonBody(const https::Request& req, std::string_view lift = {});

// SidecarText is the text of the body's "signature" member exactly as it was sent (the sidecar a client
// passes on); "null" when there is none, as an absent object would be written.
std::string_view SidecarText(const JsonBody& body);

// SidecarPayload is the `payload` object of a sidecar sent as the body's "signature" member; null when
// the sidecar is not an object or its payload is not one.
const json::Value* SidecarPayload(const json::Value& signature);

// DecodeJsonBody binds a parsed body to `T`; none when its shape is not T's (an object whose members have
// the types of T's fields; unknown members are ignored, null leaves a field empty).
template <class T>
std::optional<T> DecodeJsonBody(const JsonBody& body) {
  if (!body.value.is_object()) {
    return std::nullopt;
  }
  auto decoded = json::Decode<T>(body.value);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace quorvane::service
