#include "internal/setup/document_sidecar.h"

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/pemio/keyfile.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::setup {

errors::Result<vrfy::VrfyDocument> SignDidJson(const std::filesystem::path& did_json, std::int64_t size,
                                               vrfy::CreateOptions keys) {
  auto hash = crypto::HashFile(did_json);
  if (!hash) {
    return std::unexpected(errors::TypedWrap(ResignStep::kHash, std::move(hash.error()), "hashing did.json"));
  }
  keys.document_hash = std::move(*hash);
  keys.file_size = size;
  keys.timestamp = text::Time::Now().UTC().FormatRFC3339Micro();
  auto sidecar = vrfy::Create(keys);
  if (!sidecar) {
    return std::unexpected(errors::TypedWrap(ResignStep::kCreate, std::move(sidecar.error()), "signing did.json"));
  }
  if (auto written = vrfy::Write(*sidecar, vrfy::SidecarPath(did_json)); !written) {
    return std::unexpected(
        errors::TypedWrap(ResignStep::kWrite, std::move(written.error()), "writing did.json.vrfy"));
  }
  return sidecar;
}

std::optional<OwnerKey> DocumentOwnerKey(const std::filesystem::path& home, std::string_view did) {
  const std::filesystem::path path = home / std::string(config::kConfigFileName);
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    return std::nullopt;
  }
  auto cfg = config::LoadBytes(*bytes, path);
  if (!cfg) {
    return std::nullopt;
  }
  for (const auto& [name, p] : cfg->profiles) {  // in name order
    if (p.did != did || p.key_type == "individual" || (p.key_type != "org" && p.key_id != "active")) {
      continue;
    }
    if (auto key = pemio::LoadEd25519PrivateKey(p.private_key_path)) {
      return OwnerKey{.key_id = p.key_id, .key = *std::move(key)};
    }
  }
  return std::nullopt;
}

const errors::Error& StepCause(const errors::Error& error) {
  if (error.Detail<ResignStep>() != nullptr && error.Cause() != nullptr) {
    return *error.Cause();
  }
  return error;
}

std::string StaleSidecarWarning(const errors::Error& error, const std::filesystem::path& sidecar) {
  return console::Sprintf("  Warning: could not re-sign did.json: %v \u2014 %s left stale\n", error, sidecar);
}

}  // namespace quorvane::setup
