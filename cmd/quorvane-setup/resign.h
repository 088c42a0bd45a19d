// did.json signed again into did.json.vrfy after a command changed it, with the keys its caller loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::setupcli {

// ResignStep names the step of SignDidJson that failed, found with errors::Find<ResignStep> in its error.
enum class ResignStep { kHash, kCreate, kWrite };

// SignDidJson signs the did.json at `did_json` as written (its SHA-256 and the `size` bytes written) into
// the sidecar beside it, with `keys` (DID, key id, private key and optionally the ML-DSA-44 key; nothing
// else) and the present time. Until it succeeds the earlier sidecar stays as it was.
errors::Status SignDidJson(const std::filesystem::path& did_json, std::int64_t size, vrfy::CreateOptions keys);

// StaleSidecarWarning is the line that says a sidecar could not be made again and still describes the
// previous did.json: "  Warning: could not re-sign did.json: %v — %s left stale\n".
std::string StaleSidecarWarning(const errors::Error& error, const std::filesystem::path& sidecar);

}  // namespace quorvane::setupcli
