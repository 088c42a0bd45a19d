// Publishing a rotated or re-encoded DID document: the upload to the enrolment service for an enrolled
// profile, and the deploy address of a self-hosted one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/didcore/document.h"

namespace quorvane::keytool {

// PushProfileDID uploads the document (`bytes` as written at `document_path`) when the profile belongs to an
// enrolled identity, and says nothing otherwise. An individual profile's document goes to its user space
// together with its sidecar and history; any other to the business's account. A failed upload is a warning
// with the way to push again later; it never changes the exit status.
void PushProfileDID(const config::Config& config, const config::Profile& profile, std::string_view profile_name,
                    const didcore::DIDDocument& doc, std::string_view bytes,
                    const std::filesystem::path& document_path);

}  // namespace quorvane::keytool
