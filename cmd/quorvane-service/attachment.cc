#include "cmd/quorvane-service/attachment.h"

#include <utility>

#include "cmd/quorvane-service/json_body.h"

namespace quorvane::service {

std::optional<Attachment> ReadAttachment(const https::Request& req) {
  auto upload = ReadUploadBody(req);
  auto request = upload ? DecodeJsonBody<VerifyAttachmentRequest>(upload->body) : std::nullopt;
  if (!request || !(request->signature.is_object() || request->signature.is_null())) {
    return std::nullopt;
  }
  auto hash = upload->DocumentHash(request->file_content);
  request->file_content.clear();
  return Attachment{.request = std::move(*request),
                    .sidecar = std::string(SidecarText(upload->body)),
                    .document_hash = std::move(hash)};
}

}  // namespace quorvane::service
