#include "cmd/quorvane-service/json_body.h"

#include "platform/json/raw.h"
#include "platform/json/reader.h"

namespace quorvane::service {

std::optional<std::string_view> JsonBody::Lifted() const {
  if (!lifted) {
    return std::nullopt;
  }
  return std::string_view(text).substr(lifted->first, lifted->second);
}

std::optional<JsonBody> ReadJsonBody(const https::Request& req, std::string_view lift) {
  auto text = req.ReadBody();
  if (!text) {
    return std::nullopt;
  }
  std::optional<std::pair<std::size_t, std::size_t>> lifted;
  std::optional<std::string_view> content;
  if (!lift.empty()) {
    if (auto member = json::RawMember(*text, lift)) {
      content = json::PlainStringContent(*member);
    }
  }
  errors::Result<json::Value> value = [&] {
    if (!content) {
      return json::Parse(*text);
    }
    // The same text with the literal emptied: its content can change nothing else about the document.
    const std::size_t at = static_cast<std::size_t>(content->data() - text->data());
    lifted.emplace(at, content->size());
    std::string rest;
    rest.reserve(text->size() - content->size());
    rest.append(*text, 0, at).append(*text, at + content->size());
    return json::Parse(rest);
  }();
  if (!value) {
    return std::nullopt;
  }
  return JsonBody{std::move(*text), std::move(*value), lifted};
}

std::string_view SidecarText(const JsonBody& body) { return json::RawMember(body.text, "signature").value_or("null"); }

const json::Value* SidecarPayload(const json::Value& signature) {
  const json::Value* payload = signature.is_object() ? signature.Find("payload") : nullptr;
  return payload != nullptr && payload->is_object() ? payload : nullptr;
}

}  // namespace quorvane::service
