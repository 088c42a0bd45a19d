// The rotation's checks: everything that can refuse comes before the confirmation and changes nothing.
#include "internal/profilekeys/rotate.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ostream>
#include <utility>

#include "internal/console/safe_text.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/profilekeys/headed_error.h"
#include "internal/profilekeys/rotated_document.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/rotation_recovery.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::profilekeys {
namespace {

namespace fs = std::filesystem;

// CheckKeyPaths refuses a profile whose keys config.json keeps outside its key folder: the new keys are
// written there, and the document would be signed with whatever key the profile's path names. A key file
// that is a link (or has another name, a hard link) is refused as well: the rotation renames the new file
// over that name, and the path config.json names would go on leading to the old key.
errors::Status CheckKeyPaths(const config::Profile& profile, std::string_view name, const fs::path& folder) {
  const struct {
    std::string_view what;
    const std::string& path;
    config::KeyFile file;
    bool required;
  } kPaths[] = {
      {"signing key", profile.private_key_path, config::kSigningKey, true},
      {"encryption key", profile.encrypt_key_path, config::kEncryptionKey, true},
      {"ML-DSA-44 key", profile.pq_private_key_path, config::kPQKey, false},
  };
  for (const auto& p : kPaths) {
    if (!p.required && p.path.empty()) {
      continue;
    }
    const fs::path want = folder / p.file.name;
    struct stat st{};
    if (!p.path.empty() && ::lstat(want.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // Renaming the new file over the name replaces the link itself; what it led to is left as it was.
      std::error_code ec;
      const fs::path target = fs::read_symlink(want, ec);
      const std::string led = ec ? std::string("where it leads") : target.native();
      const std::string still = files::SameFile(p.path, led)
                                    ? console::Sprintf(", where config.json (%s) would go on leading, so the profile "
                                                       "would sign with the old key",
                                                       p.path)
                                    : std::string();
      return errors::Fail(console::Sprintf(
          "profile '%s' keeps its %s in %s through a link to %s; a rotation would put the new key file in the "
          "link's place and leave the old key at %s%s (nothing changed)",
          name, p.what, want, led, led, console::Own{still}));
    }
    if (!p.path.empty() && ::lstat(want.c_str(), &st) == 0 && st.st_nlink > 1) {
      const std::string named = files::SameFile(p.path, want.native()) && p.path != want.native()
                                    ? console::Sprintf(" (config.json names %s)", p.path)
                                    : std::string();
      return errors::Fail(console::Sprintf(
          "profile '%s' keeps its %s in %s through a second name (a hard link)%s; a rotation would give %s the "
          "new key while the other name went on holding the old one (nothing changed)",
          name, p.what, want, console::Own{named}, want));
    }
    if (p.path.empty() || !files::SameFile(p.path, want.native())) {
      return errors::Fail(console::Sprintf(
          "profile '%s' keeps its %s at %s, not %s; a rotation writes the new keys into %s "
          "only (nothing changed)",
          name, p.what, p.path.empty() ? std::string("(none)") : p.path, want, folder));
    }
  }
  return {};
}

// CheckArchivePlace refuses a key folder whose archive place cannot take the old keys' copies in one rename:
// something else than a folder there, or a folder on another file system than the key folder.
errors::Status CheckArchivePlace(const fs::path& key_folder) {
  const fs::path place = key_folder / setup::kKeyArchiveDir;
  struct stat folder_st{};
  struct stat place_st{};
  if (::stat(key_folder.c_str(), &folder_st) != 0) {
    return errors::Fail(errors::PathError("stat", key_folder.native(), errno));
  }
  if (::stat(place.c_str(), &place_st) != 0) {
    const int code = errno;
    if (code == ENOENT && ::lstat(place.c_str(), &place_st) != 0) {
      return {};  // made by the rotation
    }
    return errors::Fail(console::Sprintf("%s, where a rotation keeps the old keys, cannot be used: %v (nothing changed)",
                                         place, errors::PathError("stat", place.native(), code)));
  }
  if (!S_ISDIR(place_st.st_mode)) {
    return errors::Fail(console::Sprintf(
        "%s, where a rotation keeps the old keys, is not a folder; move it away and rotate "
        "again (nothing changed)",
        place));
  }
  if (place_st.st_dev != folder_st.st_dev) {
    return errors::Fail(console::Sprintf(
        "%s, where a rotation keeps the old keys, is on another file system than %s; the copies "
        "are moved there in one step, so keep it beside the keys (nothing changed)",
        place, key_folder));
  }
  return {};
}

// ReadOldKeys reads every key file of the set that exists. One that exists and cannot be read fails.
errors::Result<std::vector<setup::KeyFileCopy>> ReadOldKeys(const fs::path& folder) {
  std::array<std::string_view, config::kKeyFiles.size()> names;
  std::ranges::transform(config::kKeyFiles, names.begin(), &config::KeyFile::name);
  return setup::ReadKeyFiles(folder, names);
}

// OrganisationOf finds the profile that owns did.json of the home directory for a profile that publishes its
// keys there (a department of the organisation's DID): the active profile when it is that one, else the
// first by name.
std::optional<DocumentSigner> OrganisationOf(const config::Config& config, const config::Profile& profile) {
  const auto owner = [&](const config::Profile& p) {
    return p.did == profile.did && p.key_type != "individual" && OwnsDocument(p);
  };
  if (auto active = config.profiles.find(config.active_profile);
      active != config.profiles.end() && owner(active->second)) {
    return DocumentSigner{active->first, active->second};
  }
  for (const auto& [name, p] : config.profiles) {  // in name order
    if (owner(p)) {
      return DocumentSigner{name, p};
    }
  }
  return std::nullopt;
}

// LoadSigner finds who signs the document for a profile that does not own it: its organisation.
errors::Status LoadSigner(RotationPlan& plan) {
  const std::string& name = plan.context.name;
  const config::Profile& profile = plan.context.profile;
  std::optional<DocumentSigner> org = OrganisationOf(plan.context.config, profile);
  if (!org) {
    return errors::Fail(
        console::Sprintf("profile '%s' publishes its keys in %s, which the organisation's profile "
                         "signs, and no profile here is the organisation's (key type \"org\" or key "
                         "id \"active\" with the DID %s; nothing changed)",
                         name, plan.document.path, profile.did));
  }
  plan.signer = *std::move(org);
  return {};
}

// LoadSignerKeys loads the organisation's keys, which sign a department's rotated document, and says who signs.
errors::Status LoadSignerKeys(RotationPlan& plan, const console::Progress& progress) {
  auto key = pemio::LoadEd25519PrivateKey(plan.signer.profile.private_key_path);
  if (!key) {
    return errors::Fail(console::Sprintf("could not load the signing key of profile '%s': %v (nothing changed)",
                                         plan.signer.name, key.error()));
  }
  plan.signer_key = std::move(*key);
  plan.signer_pq = LoadPQKey(plan.signer.profile, "  Warning: PQ key not loaded, vrfy will be v2: %v\n", progress.err);
  progress.out << console::Sprintf("  Signer: profile '%s' (#%s), whose document holds these keys\n", plan.signer.name,
                                   plan.signer.profile.key_id)
               << std::flush;
  return {};
}

// CheckRotatedSize refuses a rotation whose document would grow past what verifiers read of a DID document,
// sized with new keys as long as any the rotation can make.
errors::Status CheckRotatedSize(const RotationPlan& plan) {
  const config::Profile& profile = plan.context.profile;
  didcore::DIDDocument doc = plan.document.doc;
  const std::string controller = ControllerOf(doc, profile.key_id);
  if (auto moved = didcore::MoveKeysToHistory(doc, RetiredFragments(profile), text::Time::Now().UTC().FormatRFC3339());
      moved) {
    doc = *std::move(moved);
  }
  using multibase::Kind;
  auto rotated = didcore::AppendKeys(
      doc, NewKeySet(profile,
                     {.signing = multibase::LongestKeyText(Kind::kEd25519),
                      .encryption = multibase::LongestKeyText(Kind::kX25519),
                      .pq = profile.pq_key_id.empty() ? "" : multibase::LongestKeyText(Kind::kMLDSA44)},
                     controller));
  if (!rotated) {
    return {};  // the rotation itself says why the keys cannot be appended
  }
  if (plan.owner) {
    didcore::NormalizeKeyEncodings(&*rotated);
  }
  auto fits = didcore::DocumentFileBytes(*rotated);
  if (fits) {
    return {};
  }
  return errors::FailLinesf(
      "%s\n%s",
      errors::EscapedLine(text::Sprintf("profile '%s' cannot be rotated: %v (nothing changed)", plan.context.name,
                                           fits.error())),
      errors::EscapedLine(text::Sprintf(
          "  did.json holds %s, where each rotation keeps the old keys so that older signatures still verify; "
          "move profiles to a DID document of their own, or first take out of it the keys no longer in use",
          didcore::DocumentContents(plan.document.doc))));
}

// WarnOfHistorySize says before the question when the rotation takes the document's history near or past what
// a pull takes of it: other machines' pulls would then refuse it.
void WarnOfHistorySize(const RotationPlan& plan, const console::Progress& progress) {
  const fs::path sidecar = vrfy::SidecarPath(plan.document.path);
  auto size = vrfylog::GrownSize(sidecar, plan.reason);
  if (!size || !*size) {
    return;  // the rotation itself says why the history cannot grow, or makes none
  }
  const std::size_t limit = didcore::kMaxPulledBytes;
  const fs::path history = vrfylog::LogPath(sidecar);
  if (**size > limit) {
    progress.err << console::Sprintf(
        "  Warning: this rotation takes %s to %d bytes, more than the %d bytes (2 MiB) a pull takes of it: "
        "quorvane-setup --pull on other machines will refuse it\n",
        history, **size, limit);
  } else if (limit - **size < limit / 10) {
    progress.err << console::Sprintf(
        "  Warning: this rotation takes %s to %d bytes; only %d of the %d bytes (2 MiB) a pull takes of it are "
        "left\n",
        history, **size, limit - **size, limit);
  }
  progress.err << std::flush;
}

}  // namespace

errors::Result<RotationPlan> PlanRotation(const RotateRequest& request, const console::Progress& progress) {
  if (!vrfylog::ValidReason(request.reason)) {
    return errors::Fail(console::Sprintf("invalid --rotation-reason '%s'\nValid values: %s",
                                         console::Safe(request.reason), vrfylog::JoinReasons(" | ")));
  }
  // What the checks below read must still be there once confirmed: another set-up meanwhile stops this one.
  auto ticket = config::ObserveSetups(request.home);
  if (!ticket) {
    return std::unexpected(std::move(ticket.error()));
  }
  auto context = LoadProfileContext(request.home, request.profile);
  if (!context) {
    return std::unexpected(std::move(context.error()));
  }
  const std::string& name = context->name;
  const config::Profile& profile = context->profile;
  progress.out << console::Sprintf("Key Rotation: profile '%s'\n", name)
               << console::Sprintf("  DID:    %s\n", profile.did) << console::Sprintf("  Key ID: %s\n", profile.key_id)
               << console::Sprintf("  Reason: %s\n", request.reason) << std::flush;
  // What rotations that ended midway left is finished or cleared under the set-up lock taken with the ticket
  // (which then stands for that hold); one still under way stops this one, which would work on files that
  // are about to change.
  if (auto finished = setup::FinishRotations(context->home, *ticket, progress.recovery); !finished) {
    return std::unexpected(std::move(finished.error()));
  }

  // The document must be of the profile's DID: a department with a DID of its own has no document here.
  auto own = ReadOwnDocument(DocumentPath(context->home, name, profile), name, profile);
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  const bool owner = OwnsDocument(profile);
  RotationPlan plan{.ticket = *std::move(ticket),
                    .context = *std::move(context),
                    .reason = request.reason,
                    .document = *std::move(own),
                    .owner = owner};
  plan.signer = {plan.context.name, plan.context.profile};
  // A department's keys in the organisation's document are signed for by the organisation.
  if (!plan.owner) {
    if (auto found = LoadSigner(plan); !found) {
      return std::unexpected(std::move(found.error()));
    }
  }
  // A document its sidecar does not sign was changed outside the suite: signed now, it would pass as ours.
  if (auto signs = setup::CheckHomeSidecar(plan.context.home, plan.context.config,
                                           DocumentPath(plan.context.home, plan.context.name, plan.context.profile));
      !signs) {
    return std::unexpected(std::move(signs.error()));
  }
  plan.key_folder = config::KeyFolder(plan.context.home, plan.context.name);
  if (auto inside = CheckKeyPaths(plan.context.profile, plan.context.name, plan.key_folder); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  if (auto place = CheckArchivePlace(plan.key_folder); !place) {
    return std::unexpected(std::move(place.error()));
  }
  if (auto fits = CheckRotatedSize(plan); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  auto old_keys = ReadOldKeys(plan.key_folder);
  if (!old_keys) {
    return HeadedError("Error creating archive", std::move(old_keys.error()), "reading the old keys");
  }
  plan.old_keys = *std::move(old_keys);
  if (!plan.owner) {
    if (auto loaded = LoadSignerKeys(plan, progress); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
  }
  WarnOfHistorySize(plan, progress);
  return plan;
}

}  // namespace quorvane::profilekeys
