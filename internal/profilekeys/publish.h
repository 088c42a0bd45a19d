// Publishing a rotated or re-encoded DID document: the upload to the enrolment service for an enrolled
// profile, and the deploy address of a self-hosted one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/console/progress.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"

namespace quorvane::profilekeys {

// PushProfileDID uploads the document (`bytes` as written at `document_path`) when the profile belongs to an
// enrolled identity, and says nothing otherwise. An individual profile's document goes to its user space
// together with its sidecar and history; any other to the business's account. A failed upload is a warning
// with the way to push again later (on `progress`); it never fails the command. Its one error is an
// environment that cannot be settled, which ends the command.
errors::Status PushProfileDID(const config::Config& config, const config::Profile& profile,
                              std::string_view profile_name, const didcore::DIDDocument& doc, std::string_view bytes,
                              const std::filesystem::path& document_path, const console::Progress& progress);

}  // namespace quorvane::profilekeys
