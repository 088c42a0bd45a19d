/*
 * Sends a profile's document to the enrolment service by one of two routes. A business document
 * goes up as a parsed record and ends there, while a professional's did.json goes up as raw bytes,
 * followed by the sidecar and history read from beside it. The document's own result decides
 * whether the companions are tried.
 */
#include "internal/setup/document_upload.h"

#include "internal/config/key_folder.h"
#include "internal/vrfy/vrfy.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/files.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSidecarName = "did.json.vrfy";
constexpr std::string_view kHistoryName = "did.json.vrfy.log";

FilePushed PushCompanion(const APIClient& client, std::string_view name, std::string_view file, const fs::path& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    return {.state = FilePushed::State::kAbsent};
  }
  if (auto pushed = client.PushUserFile(name, file, *bytes); !pushed) {
    return {.state = FilePushed::State::kFailed, .error = std::move(pushed.error())};
  }
  return {.state = FilePushed::State::kPushed};
}

}  // namespace

DocumentPushed PushDocument(const APIClient& client, const DocumentUpload& upload) {
  DocumentPushed out;
  if (!upload.individual) {
    out.document = client.PushDIDDocument(upload.customer_id, upload.document, upload.name);
    return out;
  }
  out.document = client.PushUserFile(upload.name, config::kDocumentFileName, upload.bytes);
  // Returning here leaves both companions at kNotTried, which a caller can tell from kAbsent and
  // kFailed.
  if (!out.document) {
    return out;
  }
  const fs::path sidecar = vrfy::SidecarPath(upload.path);
  out.sidecar = PushCompanion(client, upload.name, kSidecarName, sidecar);
  // The history's path is derived from the sidecar's path, not from the document's.
  out.history = PushCompanion(client, upload.name, kHistoryName, vrfylog::LogPath(sidecar));
  return out;
}

}  // namespace quorvane::setup
