#include "internal/didcore/document_file.h"

#include "platform/text/format.h"

namespace quorvane::didcore {

errors::Status CheckDocumentSize(std::size_t size) {
  if (size <= kMaxDocumentBytes) {
    return {};
  }
  return errors::Fail(errors::Typed(
      DocumentTooLarge{.size = size},
      text::Sprintf("did.json would be %d bytes, more than the %d bytes (1 MiB) a verifier reads of a DID document",
                    size, kMaxDocumentBytes)));
}

errors::Result<std::string> DocumentFileBytes(const DIDDocument& doc) {
  std::string bytes = MarshalDIDDocument(doc, /*indent=*/true) + "\n";
  if (auto fits = CheckDocumentSize(bytes.size()); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  return bytes;
}

std::string LowRoomWarning(std::size_t size) {
  if (size > kMaxDocumentBytes || kMaxDocumentBytes - size >= kMaxDocumentBytes / 10) {
    return "";
  }
  return text::Sprintf("did.json is now %d bytes; only %d of the %d bytes (1 MiB) a verifier reads of a DID "
                       "document are left",
                       size, kMaxDocumentBytes - size, kMaxDocumentBytes);
}

std::string DocumentContents(const DIDDocument& doc) {
  return text::Sprintf("%d keys and %d retired ones in its key history", Items(doc.verification_method).size(),
                       doc.key_history.size());
}

}  // namespace quorvane::didcore
