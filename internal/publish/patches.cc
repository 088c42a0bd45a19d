/*
 * Carries out changes to the files an organisation publishes from its home directory. The anchor
 * update holds the set-up lock from before its reads to its end, while the trust-registry change
 * is split in two: a draft read without holding the lock during the questions, then a write that
 * takes the lock with the draft's ticket. Both patch the parsed JSON value, check the size of the
 * resulting text and replace did.json atomically. Once the registry change is on disk, trouble
 * with signing or pushing is reported as a warning and the call still succeeds. The DNS records
 * are derived from did.json, which that path leaves unchanged.
 */
#include "internal/publish/patches.h"

#include <cstdint>

#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/document_file.h"
#include "internal/dns/check.h"
#include "internal/dns/didcore_checks.h"
#include "internal/publish/published_files.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/document_upload.h"
#include "internal/setup/install.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::publish {
namespace {

constexpr mode_t kRecordsFileMode = 0644;  // dns_records.txt, for whoever edits the zone

// A config file that does not load gives its own error, but a failure to load the profile is
// reported as "no active profile" whatever its cause. The empty name passed to LoadProfile means
// no profile is asked for by name.
errors::Result<config::Profile> ActiveProfile(const std::filesystem::path& home) {
  auto loaded = config::Load(home / config::kConfigFileName);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  auto profile = config::LoadProfile(*loaded, "");
  if (!profile) {
    return errors::Fail("no active profile");
  }
  return std::move(*profile);
}

// WarnOfRoom says when did.json, just written with `size` bytes, leaves little room for what may follow.
void WarnOfRoom(std::size_t size, const console::Progress& progress) {
  if (const std::string room = didcore::LowRoomWarning(size); !room.empty()) {
    progress.err << console::Sprintf("  Warning: %s\n", room) << std::flush;
  }
}

}  // namespace

errors::Status UpdateDNSSEC(const AnchorRequest& request, const console::Progress& progress) {
  const std::filesystem::path& home = request.home;
  // did.json is read and written again under the set-up lock: a set-up or rotation meanwhile would otherwise
  // lose its document to this one, or this patch to it.
  auto held = setup::LockAndFinishRotations(home, progress.recovery);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  auto profile = ActiveProfile(home);
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  const std::string domain = dns::DomainFromDID(profile->did);
  progress.out << console::Sprintf("  Fetching DNSSEC anchor for %s...\n", domain) << std::flush;
  // The anchor is fetched before did.json is opened, so a failed lookup ends the call with the
  // document unread and unchanged. The set-up lock stays held while the lookup runs.
  auto anchor = setup::FetchDNSSECAnchor(domain, request.anchor);
  if (!anchor) {
    return std::unexpected(std::move(anchor.error()));
  }
  progress.out << console::Sprintf("  DNSSEC anchor: keyTag=%d, algorithm=%d\n", anchor->key_tag, anchor->algorithm);

  const std::filesystem::path path = home / config::kDocumentFileName;
  auto text = files::ReadFile(path);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto document = ParseDocumentForPatch(*text);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "parsing did.json");
  }
  SetDNSSecAnchor(document->value, *anchor);
  const std::string bytes = DocumentText(document->value);
  // The size is checked on the finished text, not on the old file, because the patch and the new
  // indentation can both change the length. Checking before the write is what makes "left as it
  // was" true.
  if (auto fits = didcore::CheckDocumentSize(bytes.size()); !fits) {
    return errors::FailWrap(std::move(fits.error()), "did.json was left as it was");
  }
  if (auto written = files::WriteFileAtomic(path, bytes, config::kDocumentMode); !written) {
    return errors::FailWrap(std::move(written.error()), "writing did.json");
  }
  progress.out << console::Sprintf("  Updated: %s\n", path);
  WarnOfRoom(bytes.size(), progress);
  progress.out << "  Re-sign did.json with: quorvane-sign --local did.json\n";
  return {};
}

errors::Result<TrustRegistryDraft> DraftTrustRegistry(const std::filesystem::path& home,
                                                       const console::Progress& progress) {
  // The questions come after this; the patch is written only when no set-up held the lock meanwhile.
  auto ticket = config::ObserveSetups(home);
  if (!ticket) {
    return std::unexpected(std::move(ticket.error()));
  }
  // Pending rotations are finished before config.json and did.json are read, since a draft taken
  // earlier could hold the files as they were before the rotation. The same ticket goes into the
  // draft afterwards.
  if (auto finished = setup::FinishRotations(home, *ticket, progress.recovery); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  auto loaded = config::Load(home / config::kConfigFileName);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  // An empty active_profile falls back to a profile that is literally named "active". The resolved
  // name is kept in the draft, because the push later needs it.
  const std::string name = loaded->active_profile.empty() ? std::string("active") : loaded->active_profile;
  const auto found = loaded->profiles.find(name);
  if (found == loaded->profiles.end()) {
    return errors::Failf("no active profile '%s' in config", name);
  }
  config::Profile profile = found->second;

  const std::filesystem::path path = home / config::kDocumentFileName;
  auto text = files::ReadFile(path);
  if (!text) {
    return errors::FailWrap(std::move(text.error()), "reading did.json");
  }
  auto document = ParseDocumentForPatch(*text);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "parsing did.json");
  }
  // The position is looked up in the record but used later on the JSON value. That works because
  // both were parsed from the same text, so entry 2 of one is entry 2 of the other.
  const std::optional<std::size_t> existing = TrustRegistryServiceIndex(document->record);
  return TrustRegistryDraft{.ticket = std::move(*ticket),
                            .home = home,
                            .config = std::move(*loaded),
                            .profile_name = name,
                            .profile = std::move(profile),
                            .path = path,
                            .text = std::move(*text),
                            .document = std::move(*document),
                            .existing = existing};
}

errors::Status PutTrustRegistry(TrustRegistryDraft draft, const TrustRegistryAnswers& answers,
                                const ClientFor& client_for, const console::Progress& progress) {
  // The ticket from the draft is handed over here so that a set-up which ran during the questions
  // makes this fail. Without it, the write below would put a document built from old text over the
  // newer one.
  auto held = config::SetupLock::Take(draft.home, draft.ticket);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  ParsedDocument& document = draft.document;
  PutService(document.value, draft.existing,
             didcore::Service{.id = document.record.id + std::string(didcore::kServiceFragmentTrustRegistry),
                              .type = std::string(didcore::kServiceTypeTrustRegistry),
                              .service_endpoint = answers.registry_did,
                              .api_url = answers.api_url});

  const std::filesystem::path& path = draft.path;
  // These exact bytes are measured, written, signed for by length and parsed again for the push.
  // Build them once, after the last change to the value, or the steps would speak of different
  // documents.
  const std::string bytes = DocumentText(document.value);
  if (auto fits = didcore::CheckDocumentSize(bytes.size()); !fits) {
    return errors::FailWrap(std::move(fits.error()), "did.json was left as it was");
  }
  // The backup takes the text the draft read, and it is made after the size check, so a refused
  // document leaves no new backup. A backup that cannot be written is a warning and the change
  // goes on.
  WriteBackup(path, draft.text, progress);
  if (auto written = files::WriteFileAtomic(path, bytes, config::kDocumentMode); !written) {
    return errors::FailWrap(std::move(written.error()), "writing did.json");
  }
  progress.out << console::Sprintf("  Updated: %s\n", path) << std::flush;
  WarnOfRoom(bytes.size(), progress);

  const config::Profile& profile = draft.profile;
  // The organisation's key signs its document when the home holds it (DNS names it, and verifiers vouch for
  // the document's other keys through this sidecar), else the active profile's.
  auto key = pemio::LoadEd25519PrivateKey(profile.private_key_path);
  // The key and its id are replaced together below. A signature naming the profile's key id but
  // made with the owner's key could not be verified under that id.
  std::string key_id = profile.key_id;
  if (auto owner = setup::DocumentOwnerKey(draft.home, profile.did)) {
    key = std::move(owner->key);
    key_id = std::move(owner->key_id);
  }
  // A profile key that failed to load matters only when no owner key took its place, which is why
  // the result is tested here and not right after loading. From here on did.json is already
  // replaced, so failures are warnings.
  if (!key) {
    progress.err << console::Sprintf("  Warning: loading active key: %v\n", key.error()) << std::flush;
  } else if (auto signed_ok = setup::SignDidJson(path, static_cast<std::int64_t>(bytes.size()),
                                          {.did = profile.did, .key_id = key_id, .private_key = *key});
             !signed_ok) {
    // A signature that could not be made is said with its own cause, else as a sidecar left stale.
    const errors::Error& error = signed_ok.error();
    // The inner cause is shown only when the error carries the step kCreate and has a cause. Any
    // other error, including one without a step, goes to the stale-sidecar warning.
    if (const setup::ResignStep* step = errors::Find<setup::ResignStep>(error);
        step != nullptr && *step == setup::ResignStep::kCreate && error.Cause() != nullptr) {
      progress.err << console::Sprintf("  Warning: vrfy re-sign failed: %v\n", *error.Cause());
    } else {
      progress.err << setup::StaleSidecarWarning(error, vrfy::SidecarPath(path));
    }
    progress.err << std::flush;
  } else {
    progress.out << "  did.json.vrfy re-signed\n";
  }

  if (!draft.config.IsManaged()) {
    progress.out << "  Self-managed: publish did.json to your domain to make the change live\n" << std::flush;
    return {};
  }
  // No publishing identity, a failed parse and a failed push each end with a warning and a success
  // status: the local change is complete by then, and only the remote copy is behind.
  auto publisher = draft.config.PublishIdentity("");
  if (!publisher) {
    progress.err << console::Sprintf("  Warning: not pushed: %v\n", publisher.error()) << std::flush;
    return {};
  }
  // The enrolment client speaks the document record: what it does not know is not sent.
  auto record = didcore::ParseDIDDocument(bytes);
  if (!record) {
    progress.err << console::Sprintf("  Warning: failed to push: %v\n", record.error()) << std::flush;
    return {};
  }
  const setup::DocumentPushed pushed = setup::PushDocument(
      client_for(publisher->identity),
      {.name = draft.profile_name, .customer_id = publisher->identity.customer_id, .document = std::move(*record)});
  if (!pushed.document) {
    progress.err << console::Sprintf("  Warning: failed to push: %v\n", pushed.document.error()) << std::flush;
    return {};
  }
  progress.out << "  Pushed to managed service\n" << std::flush;
  return {};
}

errors::Status WriteDNSRecords(const std::filesystem::path& home, const console::Progress& progress) {
  auto profile = ActiveProfile(home);
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  // The records corroborate the domain's own DID: the URI record names it, and the TLSA record must carry the
  // key its document publishes as #active, the one a verifier compares, whichever profile is active.
  const std::string domain = dns::DomainFromDID(profile->did);
  // For the domain example.com this is did:web:example.com. It is built from the domain and not
  // taken from the profile, whose own DID may be a different one on that domain.
  const std::string domain_did = "did:web:" + domain;
  const std::filesystem::path document_path = home / config::kDocumentFileName;
  auto text = files::ReadFile(document_path);
  if (!text) {
    return errors::FailWrap(std::move(text.error()), "reading did.json");
  }
  auto document = didcore::ParseDIDDocument(*text);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "parsing did.json");
  }
  // The id must match exactly before the key is taken. Otherwise the records would name the
  // domain's DID while carrying the #active key of some other DID's document.
  if (document->id != domain_did) {
    return errors::Failf("%s is %s, not %s", document_path, document->id, domain_did);
  }
  auto hex = dns::ActiveKeyDERHex(*document);
  if (!hex) {
    return errors::FailWrap(std::move(hex.error()), document_path.native());
  }
  const std::string records = setup::BuildDNSRecords(domain, domain_did, *hex);
  const std::filesystem::path path = home / setup::kDNSRecordsFileName;
  // The file is replaced as a whole, so an editor's additions to dns_records.txt do not survive.
  // All reading and key extraction is done by now, so an earlier failure leaves the old file in
  // place.
  if (auto written = files::WriteFileAtomic(path, records, kRecordsFileMode); !written) {
    return errors::FailWrap(std::move(written.error()), "failed to write dns_records.txt");
  }
  progress.out << console::Sprintf("  DNS records saved: %s\n", path);
  return {};
}

}  // namespace quorvane::publish
