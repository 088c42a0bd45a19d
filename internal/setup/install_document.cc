// The installation's DID document: built fresh or extended, written where its key type puts it, signed.
#include <system_error>

#include "internal/config/key_folder.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/install.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

namespace quorvane::setup {
namespace {

bool PublishedUnderPublic(std::string_view key_type) {
  return key_type == kKeyTypeInternal || key_type == kKeyTypePersonal || key_type == kKeyTypeMember ||
         key_type == kKeyTypeShared;
}

}  // namespace

bool HasOwnDocumentFolder(std::string_view did) { return did.contains(":public:") || did.contains(":user:"); }

std::filesystem::path Setup::DocumentPath() const {
  if (info.key_type == kKeyTypeIndividual && !info.uuid.empty()) {
    const std::filesystem::path dir = td / "user" / info.uuid;
    (void)files::MkdirAll(dir, kKeyDirMode);  // a failure shows when the document is written
    return dir / config::kDocumentFileName;
  }
  if (PublishedUnderPublic(info.key_type) && info.profile_id != "active") {
    const std::filesystem::path dir = td / "public" / info.profile_id;
    (void)files::MkdirAll(dir, kKeyDirMode);
    if (HasOwnDocumentFolder(info.did)) {
      return dir / config::kDocumentFileName;
    }
  }
  return td / config::kDocumentFileName;
}

errors::Status Setup::CreateDIDDocument() {
  const std::string base = BaseKeyID();
  didcore::DIDDocument doc;
  if (info.is_new_did) {
    Log("  Building fresh DID document...");
    std::optional<didcore::DNSSecAnchor> found;
    if (info.has_dnssec) {
      Log("  Fetching DNSSEC anchor...");
      auto fetched = FetchDNSSECAnchor(info.domain, anchor);
      if (!fetched) {
        Log("  Warning: DNSSEC anchor fetch failed: %v", fetched.error());
      } else {
        Log("  DNSSEC anchor fetched (keyTag: %d)", fetched->key_tag);
        found = std::move(*fetched);
      }
    }
    doc = didcore::BuildDIDDocument({
        .did = info.did,
        .public_key_multibase = signing_key_multibase,
        .encrypt_key_multibase = encrypt_key_multibase,
        .key_id = base,
        .encrypt_key_id = base + "-encrypt",
        .controller = info.controller.empty() ? info.did : info.controller,
        .trust_registry_endpoint = info.trust_registry_did,
        .trust_registry_api_url = info.trust_registry_api,
        .dns_sec_anchor = found,
        .pq_key_multibase = pq_key_multibase,
        .pq_key_id = pq_key_multibase.empty() ? "" : base + "-pq",
    });
  } else {
    Log("  Adding key to existing DID document...");
    if (!info.existing_did_doc) {
      return errors::Fail("adding keys to an existing DID document needs that document");
    }
    auto added = didcore::AppendKeys(*info.existing_did_doc, {.public_key_multibase = signing_key_multibase,
                                      .encrypt_key_multibase = encrypt_key_multibase, .key_id = base,
                                      .encrypt_key_id = base + "-encrypt", .pq_key_multibase = pq_key_multibase,
                                      .pq_key_id = pq_key_multibase.empty() ? "" : base + "-pq",
                                      .controller = info.existing_did_doc->id});
    if (!added) {
      return std::unexpected(std::move(added.error()));
    }
    doc = std::move(*added);
  }

  auto bytes = didcore::DocumentFileBytes(doc);
  if (!bytes) {  // an addition is refused before it begins (CheckBeforeAnything) with what can be done
    return errors::FailWrap(std::move(bytes.error()), "failed to write did.json");
  }
  const std::filesystem::path path = DocumentPath();
  auto write_path = WritePath(path);
  if (!write_path) {
    return errors::FailWrap(std::move(write_path.error()), "failed to write did.json");
  }
  if (auto written = files::WriteFileAtomic(*write_path, *bytes, config::kDocumentMode); !written) {
    return errors::FailWrap(std::move(written.error()), "failed to write did.json");
  }
  if (auto noted = Wrote(*write_path, path); !noted) {
    return noted;
  }
  // A staged document is in place only once the addition is: until then it is not "saved" there.
  Log(staged_ == nullptr ? "  DID document saved: %s" : "  DID document staged for %s", path.native());
  if (const std::string room = didcore::LowRoomWarning(bytes->size()); !room.empty()) {
    Log("  Warning: %s", room);
  }
  did_doc = std::move(doc);
  did_path = *write_path;  // signed where it was written; Install names the final place once it is there

  if (auto signed_ok = AutoSignDID(); !signed_ok) {
    Log("  Warning: auto-sign failed: %v", signed_ok.error());
  } else {
    if (signing_priv_key) {
      if (auto noted = Wrote(vrfy::SidecarPath(*write_path), vrfy::SidecarPath(path)); !noted) {
        return noted;
      }
    }
    Log("  did.json.vrfy signed");
  }
  if (staged_ == nullptr) {
    did_path = path;
  }
  return {};
}

errors::Status Setup::AutoSignDID() {
  if (!signing_priv_key || did_path.empty()) {
    return {};
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(did_path, ec);
  if (ec) {
    return errors::Fail(errors::PathError("stat", did_path.native(), ec.value()));
  }
  vrfy::CreateOptions keys{.did = info.did,
                           .key_id = BaseKeyID(),
                           .private_key = signing_priv_key,
                           .file_name = std::string(config::kDocumentFileName),
                           .mime_type = "application/json"};
  if (!info.is_new_did && info.key_type != kKeyTypeOrg && info.key_type != kKeyTypeIndividual) {
    // The organisation signs its document, whoever added keys to it: verifiers vouch for those keys
    // through this sidecar under the organisation's key, the one DNS names.
    if (auto owner = DocumentOwnerKey(td, info.did)) {
      keys.key_id = std::move(owner->key_id);
      keys.private_key = std::move(owner->key);
    }
  }
  auto signed_ok = SignDidJson(did_path, static_cast<std::int64_t>(size), std::move(keys));
  if (!signed_ok) {
    return errors::Fail(StepCause(signed_ok.error()));
  }
  return {};
}

}  // namespace quorvane::setup
