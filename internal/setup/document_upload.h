// The one upload of a profile's DID document to the enrolment service. A business document (or a published
// department document) goes to the business's account as a document record; a professional's did.json goes
// to the user's space as it lies on disk, followed by its sidecar and history.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"

namespace quorvane::setup {

// DocumentUpload is one profile's document as it goes up.
struct DocumentUpload {
  std::string name;              // the name it goes up under: the profile's, "public/<name>" or "active"
  bool individual = false;       // a professional's files for the user's space, else a business document
  std::string customer_id;       // business: the account the document goes to
  didcore::DIDDocument document;  // business: the document record (what the record does not know is not sent)
  std::string bytes;             // individual: did.json as it lies on disk
  std::filesystem::path path;    // individual: where did.json lies; its sidecar and history lie beside it
};

// FilePushed is what became of one companion file of a professional's did.json.
struct FilePushed {
  enum class State { kNotTried, kAbsent, kPushed, kFailed };
  State state = State::kNotTried;
  std::optional<errors::Error> error;  // kFailed: the upload's error
};

// DocumentPushed is the outcome of PushDocument: the document's upload, then (individual, and only after
// the document went up) the sidecar's and the history's; a companion that cannot be read is kAbsent.
struct DocumentPushed {
  errors::Status document;
  FilePushed sidecar;
  FilePushed history;
};

// PushDocument uploads `upload` with `client`. It is the one way a profile's document reaches the service.
DocumentPushed PushDocument(const APIClient& client, const DocumentUpload& upload);

}  // namespace quorvane::setup
