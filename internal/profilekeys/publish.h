// Publishing a rotated or re-encoded DID document: the upload to the enrolment service for an enrolled
// profile, and the deploy address of a self-hosted one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/didcore/document.h"
#include "internal/errors/errors.h"
#include "internal/profilekeys/progress.h"

namespace quorvane::profilekeys {

// DIDWebURL gives the https URL a did:web document is deployed to ("did:web:h%3A8443:a:b" gives
// "https://h:8443/a/b/did.json", "did:web:h" gives "https://h/.well-known/did.json"), or empty for any other
// DID and for an empty host. Path parts are used as they stand.
std::string DIDWebURL(std::string_view did);

// PushProfileDID uploads the document (`bytes` as written at `document_path`) when the profile belongs to an
// enrolled identity, and says nothing otherwise. An individual profile's document goes to its user space
// together with its sidecar and history; any other to the business's account. A failed upload is a warning
// with the way to push again later (on `progress`); it never fails the command. Its one error is an
// environment that cannot be settled, which ends the command.
errors::Status PushProfileDID(const config::Config& config, const config::Profile& profile,
                              std::string_view profile_name, const didcore::DIDDocument& doc, std::string_view bytes,
                              const std::filesystem::path& document_path, Progress& progress);

}  // namespace quorvane::profilekeys
