// Re-encoding's order: nothing changes before the confirmation; after it, history entry, kept previous
// document, document, sidecar, upload.
#include "internal/profilekeys/reencode.h"

#include <cstdint>
#include <ostream>
#include <utility>

#include "internal/console/safe_text.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/didcore/resolve.h"
#include "internal/pemio/keyfile.h"
#include "internal/profilekeys/publish.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/rotation_recovery.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/text/format.h"

namespace quorvane::profilekeys {

namespace fs = std::filesystem;

// Gathers and checks all that Reencode needs, in an order where each refusal comes before this
// workflow has written anything of its own. The ticket is taken first, so that it covers every
// later read.
errors::Result<ReencodePlan> PlanReencode(const ReencodeRequest& request, const console::Progress& progress) {
  // What the checks below read must still be there once confirmed: another set-up meanwhile stops this one.
  auto ticket = config::ObserveSetups(request.home);
  if (!ticket) {
    return std::unexpected(std::move(ticket.error()));
  }
  // A pending rotation rewrites the document read below: it is put in place (or cleared) first.
  if (auto finished = setup::FinishRotations(request.home, *ticket, progress.recovery); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  auto context = LoadProfileContext(request.home, request.profile);
  if (!context) {
    return std::unexpected(std::move(context.error()));
  }
  const fs::path& home = context->home;
  const std::string& name = context->name;
  const config::Profile& profile = context->profile;

  const fs::path doc_path = DocumentPath(home, name, profile);
  // Checked before the document is read: a department's profile shares the home's did.json but
  // must not re-sign it.
  if (!OwnsDocument(profile)) {
    return errors::Fail(
        console::Sprintf("profile '%s' does not own %s \u2014 re-encode the organisation's own profile\n"
                         "       (or run `quorvane-setup reconcile-did` for a managed business)",
                         name, home / config::kDocumentFileName));
  }
  auto own = ReadOwnDocument(doc_path, name, profile);
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  // Works on a copy, because the plan needs both forms: the document as read, to be kept as the
  // previous one, and the encoded one, to be written.
  didcore::DIDDocument doc = own->doc;
  const int n = didcore::NormalizeKeyEncodings(&doc);
  progress.out << console::Sprintf("Re-encode keys: profile '%s'\n  DID:  %s\n  File: %s\n", name, doc.id, doc_path);
  // The names home, name and profile refer into the context that is moved away here, so the lines
  // below must go through plan.context.
  ReencodePlan plan{.ticket = *std::move(ticket),
                    .context = *std::move(context),
                    .document = *std::move(own),
                    .encoded = std::move(doc),
                    .rewritten = n};
  // This plan goes back without a key. Reencode must not be given it, since it uses the signing
  // key without testing for one.
  if (n == 0) {
    progress.out << "  Every key is already in the standard multibase form. Nothing to do.\n" << std::flush;
    return plan;
  }
  progress.out << console::Sprintf(
                      "  %d key value(s) will be rewritten in the standard form (z6Mk\u2026, z6LS\u2026). "
                      "The keys do not change.\n",
                      n)
               << std::flush;

  // The standard texts can be longer than the older ones: a document they would take past what verifiers
  // read is not rewritten.
  if (auto fits = didcore::DocumentFileBytes(plan.encoded); !fits) {
    return errors::Fail(console::Sprintf("profile '%s' cannot be re-encoded: %v (nothing changed)", plan.context.name,
                                         fits.error()));
  }
  // Loaded before the confirmation, so that a missing or unreadable signing key is found while the
  // old document and its signature still match.
  auto key = pemio::LoadEd25519PrivateKey(plan.context.profile.private_key_path);
  if (!key) {
    return errors::Fail(console::Sprintf("could not load the signing key: %v (nothing changed)", key.error()));
  }
  plan.key = std::move(*key);
  // A PQ key that does not load is only a warning: the bytes stay empty and the document is signed
  // without it.
  plan.pq_key =
      LoadPQKey(plan.context.profile, "  Warning: PQ key not loaded, did.json.vrfy will be v2: %v\n", progress.err);
  return plan;
}

// Takes the plan by value and uses up its keys, which are cleared when it goes. From the first
// write on, an error returns at once and nothing written before it is undone here.
errors::Result<ReencodeSummary> Reencode(ReencodePlan plan, const console::Progress& progress) {
  const fs::path& home = plan.context.home;
  const std::string& name = plan.context.name;
  const config::Profile& profile = plan.context.profile;
  const fs::path& doc_path = plan.document.path;
  // Fails when the home no longer matches the plan's ticket. The lock is held to the end of the
  // function, the upload included.
  auto held = config::SetupLock::Take(home, plan.ticket);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }

  const fs::path sidecar_path = vrfy::SidecarPath(doc_path);
  // Must come before the signing below, which replaces the sidecar at this path. The entry is
  // empty when there was no sidecar to archive.
  auto entry = vrfylog::Archive(sidecar_path, vrfylog::kReasonPolicyChange);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  if (*entry) {
    progress.out << console::Sprintf("  Archived outgoing .vrfy to history log (entry #%d, reason: %s)\n",
                                     (*entry)->entry_index, vrfylog::kReasonPolicyChange);
  }
  fs::path kept = doc_path;
  kept += ".pre-reencode";
  // Writes the bytes exactly as they were read, not a new serialization, so the kept copy still
  // fits the signature that went into the history.
  if (WriteDocument(kept, plan.document.bytes)) {
    progress.out << console::Sprintf("  Previous document kept as %s\n", kept);
  }
  auto serialized = SerializeDocument(plan.encoded);  // its size was checked before the question
  if (!serialized) {
    return std::unexpected(std::move(serialized.error()));
  }
  // The same bytes are written, measured for the signature and uploaded, so that the three cannot
  // differ.
  const std::string bytes = *std::move(serialized);
  if (auto written = WriteDocument(doc_path, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  progress.out << "  did.json re-encoded\n" << std::flush;

  // Signs the file on disk, so the new document has to be written first.
  auto sidecar = setup::SignDidJson(doc_path, static_cast<std::int64_t>(bytes.size()),
                                    DocumentKeys(profile, *plan.key, plan.pq_key.bytes));
  if (!sidecar) {
    const errors::Error& cause = setup::StepCause(sidecar.error());
    // An error from writing the sidecar is passed on in its own words; one from an earlier step is
    // worded as a failure to re-sign.
    if (const auto* step = errors::Find<setup::ResignStep>(sidecar.error());
        step != nullptr && *step == setup::ResignStep::kWrite) {
      return errors::Fail(cause);
    }
    return errors::Fail(console::Sprintf("failed to re-sign did.json: %v", cause));
  }
  progress.out << console::Sprintf("  did.json.vrfy re-signed (v%s)\n", sidecar->version) << std::flush;

  // Failed uploads are warnings inside the call. An error here means the environment could not be
  // settled, and by then the new document and sidecar are already in place.
  if (auto pushed = PushProfileDID(plan.context.config, profile, name, plan.encoded, bytes, doc_path, progress);
      !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  ReencodeSummary summary;
  // Only a profile without an identity deploys its document itself. A DID that has no web address
  // leaves the text empty.
  if (plan.context.config.IdentityFor(profile) == nullptr) {
    summary.deploy_url = didcore::DIDToURL(profile.did).value_or("");
  }
  return summary;
}

}  // namespace quorvane::profilekeys
