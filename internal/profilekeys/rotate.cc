// The rotation carried out: the staging (the history entry, the copies of the old keys, the new keys, the
// document and its sidecar), the commit that puts it all in place in one step, and the upload.
#include "internal/profilekeys/rotate.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <utility>

#include "internal/console/safe_text.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/keyset/key_set.h"
#include "internal/profilekeys/headed_error.h"
#include "internal/profilekeys/publish.h"
#include "internal/profilekeys/rotated_document.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/staged_rotation.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::profilekeys {
namespace {

namespace fs = std::filesystem;

// What the staging made, for the commit and the upload.
struct Staged {
  didcore::DIDDocument doc;
  std::string bytes;
  fs::path archive;  // where the old keys' copies go, as the stamp found it free
};

// The staging of one rotation: its folder, the plan it carries out, and where the document's files lie.
class Stager {
 public:
  Stager(setup::StagedRotation& staged, RotationPlan& plan, const console::Progress& progress)
      : staged_(staged),
        plan_(plan),
        progress_(progress),
        doc_path_(plan.document.path),
        sidecar_path_(vrfy::SidecarPath(doc_path_)),
        history_path_(vrfylog::LogPath(sidecar_path_)) {}

  errors::Result<Staged> Run() {
    // did.json and its sidecars are staged on their own file system, which need not be the key folder's.
    auto doc_stage = staged_.FolderFor(doc_path_.parent_path());
    if (!doc_stage) {
      return errors::Fail(console::Sprintf("%v (nothing changed)", doc_stage.error()));
    }
    doc_stage_ = *std::move(doc_stage);
    if (auto history = StageHistory(); !history) {
      return std::unexpected(std::move(history.error()));
    }
    const text::Time now = text::Time::Now();
    auto archive = staged_.StageKeyArchive(plan_.key_folder, plan_.old_keys, setup::KeyArchiveStamp(now));
    if (!archive) {
      return HeadedError("Error creating archive", std::move(archive.error()), "creating archive");
    }
    progress_.out << console::Sprintf("  Archived old keys to: %s\n", *archive) << std::flush;
    Staged out{.archive = *std::move(archive)};
    if (auto keys = StageNewKeys(now, out.doc); !keys) {
      return std::unexpected(std::move(keys.error()));
    }
    auto bytes = SerializeDocument(out.doc);
    if (!bytes) {  // found before the question already (PlanRotation), unless the new keys are longer still
      return errors::Fail(console::Sprintf("%v (nothing changed)", bytes.error()));
    }
    out.bytes = *std::move(bytes);
    auto staged_doc = staged_.StageFile(doc_path_, out.bytes, config::kDocumentMode);
    if (!staged_doc) {
      return std::unexpected(std::move(staged_doc.error()));
    }
    if (auto signed_ok = StageSidecar(*staged_doc, out.bytes); !signed_ok) {
      return std::unexpected(std::move(signed_ok.error()));
    }
    return out;
  }

 private:
  std::function<void()> Wrote() {
    return [this] { staged_.Wrote(); };
  }
  fs::path InHome(const fs::path& p) const { return p.lexically_relative(plan_.context.home); }

  // StageHistory puts the outgoing sidecar into the staged history log.
  errors::Status StageHistory() {
    auto entry = vrfylog::Archive(sidecar_path_, plan_.reason, doc_stage_ / history_path_.filename());
    if (!entry) {
      return std::unexpected(std::move(entry.error()));
    }
    if (!*entry) {
      progress_.out << "  No existing did.json.vrfy \u2014 nothing to archive (first rotation)\n";
      return {};
    }
    staged_.Wrote();
    if (auto noted = staged_.Replace(history_path_.filename(), InHome(history_path_)); !noted) {
      return noted;
    }
    progress_.out << console::Sprintf("  Archived outgoing .vrfy to history log (entry #%d, reason: %s)\n",
                                      (*entry)->entry_index, plan_.reason);
    return {};
  }

  // StageNewKeys makes the new pairs in the staging folder and gives the document with the old keys in its
  // history and the new ones in place.
  errors::Status StageNewKeys(const text::Time& now, didcore::DIDDocument& doc) {
    const config::Profile& profile = plan_.context.profile;
    const keyset::KeyFileSink sink = keyset::InFolder(staged_.Folder(), Wrote());
    auto ed = keyset::WriteSigningPair(sink);
    if (!ed) {
      return std::unexpected(std::move(ed.error().error));
    }
    auto x = keyset::WriteEncryptionPair(sink);
    if (!x) {
      return std::unexpected(std::move(x.error().error));
    }
    std::vector<config::KeyFile> made = {config::kSigningKey, config::kSigningPublic, config::kEncryptionKey,
                                         config::kEncryptionPublic};
    progress_.out << "  New keys generated\n"
                  << console::Sprintf("    Signing multibase:    %s\n", ed->public_multibase)
                  << console::Sprintf("    Encryption multibase: %s\n", x->public_multibase) << std::flush;

    doc = std::move(plan_.document.doc);
    const std::string controller = ControllerOf(doc, profile.key_id);
    if (auto moved = didcore::MoveKeysToHistory(doc, RetiredFragments(profile), now.UTC().FormatRFC3339()); moved) {
      doc = std::move(*moved);
      progress_.out << "  Old keys moved to keyHistory\n";
    } else {
      progress_.err << console::Sprintf("Warning: %v\n", moved.error()) << std::flush;
    }

    std::optional<keygen::MLDSA44KeyPair> pq;
    if (!profile.pq_key_id.empty()) {
      auto generated = keyset::WritePQPair(sink);
      if (!generated) {
        if (generated.error().step == keyset::KeyStep::kGenerate) {
          return HeadedError("Error generating PQ key", std::move(generated.error().error), "generating PQ key");
        }
        return std::unexpected(std::move(generated.error().error));
      }
      pq = std::move(*generated);
      made.insert(made.end(), {config::kPQKey, config::kPQPublic});
      progress_.out << console::Sprintf("    PQ Sign multibase:    %s\n", pq->public_multibase);
    }
    for (const config::KeyFile& file : made) {
      if (auto noted = staged_.Replace(std::string(file.name), InHome(plan_.key_folder / file.name)); !noted) {
        return noted;
      }
    }

    auto appended = didcore::AppendKeys(
        doc, NewKeySet(profile,
                       {.signing = ed->public_multibase,
                        .encryption = x->public_multibase,
                        .pq = pq ? pq->public_multibase : ""},
                       controller));
    if (!appended) {
      return HeadedError("Error appending keys", std::move(appended.error()), "appending keys");
    }
    doc = std::move(*appended);
    progress_.out << "  New keys added to did.json\n";
    // A department's rotation leaves every method but its own as it was; the organisation's rewrites the
    // older encodings as a re-encode would.
    if (const int n = plan_.owner ? didcore::NormalizeKeyEncodings(&doc) : 0; n > 0) {
      progress_.out << console::Sprintf("  %d older key(s) re-encoded in the standard multibase form\n", n);
    }
    progress_.out << std::flush;
    if (plan_.owner) {  // the owner signs with its new keys: the ones its paths name once the rotation is in place
      plan_.signer_key = std::move(ed->private_key);
      plan_.signer_pq = pq ? WipedBytes(std::move(pq->private_key)) : WipedBytes();
    }
    return {};
  }

  // StageSidecar signs the staged document into its staged sidecar: a signature that cannot be made is a
  // warning (the rotation goes on without a new sidecar), one that cannot be written a failure.
  errors::Status StageSidecar(const fs::path& staged_doc, const std::string& bytes) {
    auto sidecar = setup::SignDidJson(staged_doc, static_cast<std::int64_t>(bytes.size()),
                                      DocumentKeys(plan_.signer.profile, *plan_.signer_key, plan_.signer_pq.bytes));
    if (!sidecar) {
      const errors::Error& cause = setup::StepCause(sidecar.error());
      if (const auto* step = errors::Find<setup::ResignStep>(sidecar.error());
          step != nullptr && *step == setup::ResignStep::kWrite) {
        return errors::Fail(cause);
      }
      progress_.err << console::Sprintf("  Warning: failed to re-sign did.json.vrfy: %v\n", cause) << std::flush;
      return {};
    }
    staged_.Wrote();
    if (auto noted = staged_.Replace(sidecar_path_.filename(), InHome(sidecar_path_)); !noted) {
      return noted;
    }
    progress_.out << console::Sprintf("  did.json.vrfy re-signed (v%s)\n", sidecar->version) << std::flush;
    return {};
  }

  setup::StagedRotation& staged_;
  RotationPlan& plan_;
  const console::Progress& progress_;
  const fs::path doc_path_;
  const fs::path sidecar_path_;
  const fs::path history_path_;
  fs::path doc_stage_;
};

// Commit puts the staged rotation in place, once the set-up lock is known to still keep every other writer
// out, and gives where the old keys' archive went.
errors::Result<fs::path> Commit(setup::StagedRotation& staged, config::SetupLock& held) {
  // Staging takes a while: the set-up lock must still keep every other writer out before anything moves.
  if (auto still = held.Recheck(); !still) {
    return std::unexpected(std::move(still.error()));
  }
  auto placed = staged.Commit();
  if (!placed) {
    if (!staged.JournalWritten()) {
      return errors::Fail(console::Sprintf("%v (nothing changed)", placed.error()));
    }
    return errors::Fail(
        console::Sprintf("%v; the rotation stays staged in %s and the next rotation or "
                         "quorvane-check finishes it",
                         placed.error(), staged.Folder()));
  }
  return placed;
}

}  // namespace

errors::Result<RotateSummary> Rotate(RotationPlan plan, const console::Progress& progress) {
  const fs::path& home = plan.context.home;
  auto held = config::SetupLock::Take(home, plan.ticket);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  auto staged = setup::StagedRotation::Begin(home, plan.context.name);
  if (!staged) {
    return std::unexpected(std::move(staged.error()));
  }
  auto made = Stager(*staged, plan, progress).Run();
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  auto placed = Commit(*staged, *held);
  if (!placed) {
    return std::unexpected(std::move(placed.error()));
  }
  if (*placed != made->archive) {
    progress.out << console::Sprintf("  Archived old keys to: %s\n", *placed) << std::flush;
  }
  if (const std::string room = didcore::LowRoomWarning(made->bytes.size()); !room.empty()) {
    progress.err << console::Sprintf("  Warning: %s\n", room) << std::flush;
  }
  if (auto pushed = PushProfileDID(plan.context.config, plan.signer.profile, plan.signer.name, made->doc,
                                   made->bytes, plan.document.path, progress);
      !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return RotateSummary{.did = plan.context.profile.did,
                       .archive = *std::move(placed),
                       .document = plan.document.path};
}

}  // namespace quorvane::profilekeys
