// The re-encode command: the same keys in the standard multibase form. Nothing changes before the
// confirmation; after it the order is history entry, kept previous document, document, sidecar, upload.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvane-keytool/keytool.h"
#include "cmd/quorvane-keytool/profile_files.h"
#include "cmd/quorvane-keytool/publish.h"
#include "internal/config/lock.h"
#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/keys.h"
#include "internal/didcore/resolve.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/staged_rotation.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/text/format.h"

namespace quorvane::keytool {

namespace fs = std::filesystem;

int RunReencode(std::string_view profile_name, bool yes) {
  // What the checks below read must still be there once confirmed: another set-up meanwhile stops this one.
  auto ticket = config::ObserveSetups(config::QuorvaneDir());
  if (!ticket) {
    return PrintError(ticket.error().Text());
  }
  // A pending rotation rewrites the document read below: it is put in place (or cleared) first.
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), *ticket, std::cout); !finished) {
    return PrintError(finished.error().Text());
  }
  std::optional<ProfileContext> ctx = LoadProfileContext(profile_name);
  if (!ctx) {
    return 1;
  }
  const fs::path& home = ctx->home;
  const std::string& name = ctx->name;
  const config::Profile& profile = ctx->profile;

  const fs::path doc_path = DocumentPath(home, name, profile);
  if (!OwnsDocument(profile)) {
    console::PrintErrorText(
        console::Sprintf("profile '%s' does not own %s \u2014 re-encode the organisation's own profile\n"
                         "       (or run `quorvane-setup reconcile-did` for a managed business)",
                         name, home / kDocumentName));
    return 1;
  }
  std::optional<OwnDocument> own = ReadOwnDocument(doc_path, name, profile);
  if (!own) {
    return 1;
  }
  didcore::DIDDocument doc = own->doc;
  const int n = didcore::NormalizeKeyEncodings(&doc);
  std::cout << console::Sprintf("Re-encode keys: profile '%s'\n  DID:  %s\n  File: %s\n", name, doc.id, doc_path);
  if (n == 0) {
    std::cout << "  Every key is already in the standard multibase form. Nothing to do.\n" << std::flush;
    return 0;
  }
  std::cout << console::Sprintf(
                   "  %d key value(s) will be rewritten in the standard form (z6Mk\u2026, z6LS\u2026). "
                   "The keys do not change.\n",
                   n)
            << std::flush;

  auto key = pemio::LoadEd25519PrivateKey(profile.private_key_path);
  if (!key) {
    return PrintError(console::Sprintf("could not load the signing key: %v (nothing changed)", key.error()));
  }
  std::vector<std::uint8_t> pq_key =
      LoadPQKey(profile, "  Warning: PQ key not loaded, did.json.vrfy will be v2: %v\n");
  const WipeOnExit wipe{pq_key};

  if (!yes && !Confirm("\nProceed? [y/N] ")) {
    return 0;
  }
  auto held = config::SetupLock::Take(home, *ticket);
  if (!held) {
    return PrintError(held.error().Text());
  }

  const fs::path sidecar_path = vrfy::SidecarPath(doc_path);
  auto entry = vrfylog::Archive(sidecar_path, vrfylog::kReasonPolicyChange);
  if (!entry) {
    return PrintError(entry.error().Text());
  }
  if (*entry) {
    std::cout << console::Sprintf("  Archived outgoing .vrfy to history log (entry #%d, reason: %s)\n",
                                  (*entry)->entry_index, vrfylog::kReasonPolicyChange);
  }
  fs::path kept = doc_path;
  kept += ".pre-reencode";
  if (WriteDocument(kept, own->bytes)) {
    std::cout << console::Sprintf("  Previous document kept as %s\n", kept);
  }
  const std::string bytes = SerializeDocument(doc);
  if (auto written = WriteDocument(doc_path, bytes); !written) {
    return PrintError(written.error().Text());
  }
  std::cout << "  did.json re-encoded\n" << std::flush;

  auto sidecar = MakeDocumentSidecar(profile, *key, pq_key, doc_path, bytes.size());
  if (!sidecar) {
    return PrintError(console::Sprintf("failed to re-sign did.json: %v", sidecar.error()));
  }
  if (auto written = vrfy::Write(*sidecar, sidecar_path); !written) {
    return PrintError(written.error().Text());
  }
  std::cout << console::Sprintf("  did.json.vrfy re-signed (v%s)\n", sidecar->version) << std::flush;

  PushProfileDID(ctx->config, profile, name, doc, bytes, doc_path);
  if (ctx->config.IdentityFor(profile) == nullptr) {
    if (const std::string url = didcore::DIDToURL(profile.did).value_or(""); !url.empty()) {
      std::cout << console::Sprintf("\n  Self-hosted DID: deploy did.json + did.json.vrfy + did.json.vrfy.log to %s\n",
                                    url)
                << std::flush;
    }
  }
  return 0;
}

}  // namespace quorvane::keytool
