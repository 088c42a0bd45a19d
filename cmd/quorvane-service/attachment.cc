#include "cmd/quorvane-service/attachment.h"

#include <utility>

#include "cmd/quorvane-service/json_body.h"
#include "platform/text/strings.h"

namespace quorvane::service {
namespace {

constexpr std::string_view kNameMember = "filename";

// TakeName moves the file name out of the body as the binding would read it into `filename`: of the
// members whose key matches (without regard to case), in order, the last string; null leaves what came
// before. The name may be most of the body, and a copy would double what the request holds. False when
// such a member is neither a string nor null, which the binding refuses.
bool TakeName(json::Value& body, std::string& name) {
  if (!body.is_object()) {
    return true;  // the binding refuses it, for that
  }
  for (auto& [key, value] : body.members()) {
    if (key != kNameMember && !text::EqualFoldASCII(key, kNameMember)) {
      continue;
    }
    if (value.is_string()) {
      name = value.TakeText();
    } else if (!value.is_null()) {
      return false;
    }
    value = json::Value();  // read here, not again by the binding
  }
  return true;
}

}  // namespace

std::optional<Attachment> ReadAttachment(const https::Request& req) {
  auto upload = ReadUploadBody(req);
  if (!upload) {
    return std::nullopt;
  }
  std::string name;
  if (!TakeName(upload->value, name)) {
    return std::nullopt;
  }
  auto request = DecodeJsonBody<VerifyAttachmentRequest>(upload->value);
  if (!request || !(request->signature.is_object() || request->signature.is_null())) {
    return std::nullopt;
  }
  request->filename = std::move(name);
  auto hash = upload->DocumentHash(request->file_content);
  request->file_content.clear();
  return Attachment{.request = std::move(*request),
                    .sidecar = std::move(upload->sidecar),
                    .document_hash = std::move(hash)};
}

}  // namespace quorvane::service
