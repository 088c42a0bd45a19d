/*
 * Patches did.json in the quorvane home, or derives dns_records.txt from it. The two patches
 * finish pending rotations before they read the configuration, change the parsed JSON tree and
 * write did.json while holding the set-up lock; the DNS records are built from did.json as it
 * stands. The Do functions return the error that stopped them, and the Run functions pass it to
 * Report for printing and the exit status.
 */
#include "cmd/quorvane-setup/patches.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "cmd/quorvane-setup/did_json_patch.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "cmd/quorvane-setup/resign.h"
#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/dns/check.h"
#include "internal/dns/didcore_checks.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/install.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

// Owner writes, everyone reads. It serves did.json, its backup and dns_records.txt, none of which
// holds a private key.
constexpr mode_t kPublishedFileMode = 0644;

errors::Result<config::Profile> ActiveProfile() {
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  // The empty name asks for the active profile. Whatever LoadProfile reports is replaced by one
  // fixed message, while an error in loading the configuration itself is passed on unchanged.
  auto profile = config::LoadProfile(*loaded, "");
  if (!profile) {
    return errors::Fail("no active profile");
  }
  return std::move(*profile);
}

}  // namespace

setup::AnchorOptions AnchorOptionsFromEnvironment() {
  setup::AnchorOptions options;
  // An empty variable counts as unset and leaves first_resolver at its default. The temporary
  // string has to last only for the getenv call, since the pointer that comes back is into the
  // environment.
  if (const char* resolver = std::getenv(std::string(dns::kResolverVariable).c_str());
      resolver != nullptr && *resolver != '\0') {
    options.first_resolver = resolver;
  }
  return options;
}

// The patch is written after the lookup and the parse have both succeeded, so a failure in either
// leaves did.json without it.
errors::Status DoUpdateDNSSEC(const Streams& streams, const setup::AnchorOptions& anchor_options) {
  // did.json is read and written again under the set-up lock: a set-up or rotation meanwhile would otherwise
  // lose its document to this one, or this patch to it.
  auto held = config::SetupLock::Take(config::QuorvaneDir());
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // The Held form fits here because the lock is already taken; DoAddTrustRegistry, which has only
  // a ticket at this point, calls FinishRotations. It must come before ActiveProfile and the
  // reading of did.json, which would otherwise see the state before the rotation was finished.
  if (auto finished = setup::FinishRotationsHeld(config::QuorvaneDir(), streams.out); !finished) {
    return finished;
  }
  auto profile = ActiveProfile();
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  const std::string domain = dns::DomainFromDID(profile->did);
  streams.out << console::Sprintf("  Fetching DNSSEC anchor for %s...\n", domain) << std::flush;
  auto anchor = setup::FetchDNSSECAnchor(domain, anchor_options);
  if (!anchor) {
    return std::unexpected(std::move(anchor.error()));
  }
  streams.out << console::Sprintf("  DNSSEC anchor: keyTag=%d, algorithm=%d\n", anchor->key_tag, anchor->algorithm);

  const std::filesystem::path path = config::QuorvaneDir() / "did.json";
  auto text = files::ReadFile(path);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  // The patch goes into document->value, the JSON tree, so members this program does not know
  // survive the rewrite, and so does a number's spelling such as 1.0.
  auto document = ParseDocumentForPatch(*text);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "parsing did.json");
  }
  SetDNSSecAnchor(document->value, *anchor);
  if (auto written = files::WriteFileAtomic(path, DocumentText(document->value), kPublishedFileMode); !written) {
    return errors::FailWrap(std::move(written.error()), "writing did.json");
  }
  streams.out << console::Sprintf("  Updated: %s\n", path);
  // An existing signature covers the former bytes of did.json, and nothing here signs the new
  // ones, so the user is told to.
  streams.out << "  Re-sign did.json with: quorvane-sign --local did.json\n";
  return {};
}

// An error up to the writing of did.json fails the command. After that the change stands on disk,
// so trouble with signing or pushing is printed as a warning and the result is still success.
errors::Status DoAddTrustRegistry() {
  // The questions come first; the patch is written only when no set-up held the lock meanwhile.
  auto ticket = config::ObserveSetups(config::QuorvaneDir());
  if (!ticket) {
    return std::unexpected(std::move(ticket.error()));
  }
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), *ticket, std::cout); !finished) {
    return finished;
  }
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  // A configuration that names no active profile falls back to the profile called "active". The
  // name is also handed to the push at the end.
  const std::string name = loaded->active_profile.empty() ? std::string("active") : loaded->active_profile;
  const auto found = loaded->profiles.find(name);
  if (found == loaded->profiles.end()) {
    return errors::Failf("no active profile '%s' in config", name);
  }
  // A reference into loaded, read again for signing after the questions, so loaded must not be
  // changed or reassigned in between.
  const config::Profile& profile = found->second;

  const std::filesystem::path path = config::QuorvaneDir() / "did.json";
  auto text = files::ReadFile(path);
  if (!text) {
    return errors::FailWrap(std::move(text.error()), "reading did.json");
  }
  auto document = ParseDocumentForPatch(*text);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "parsing did.json");
  }
  // The index is found in the typed record but applied by PutService to the JSON tree, so both
  // must list the services in the same order.
  const std::optional<std::size_t> existing = TrustRegistryServiceIndex(document->record);
  if (existing) {
    const didcore::Service& entry = document->record.service[*existing];
    std::cout << "  Existing Trust Registry service found:\n"
              << console::Sprintf("    endpoint: %s\n", entry.service_endpoint);
    if (!entry.api_url.empty()) {
      std::cout << console::Sprintf("    apiUrl:   %s\n", entry.api_url);
    }
    // Declining is a normal end with status 0. It comes before the lock, the backup and the patch,
    // so did.json keeps its bytes.
    if (!ConfirmAction("  Replace it?")) {
      std::cout << "  Cancelled.\n" << std::flush;
      return {};
    }
  }
  auto registry = AskRequired("  Trust Registry DID: ");
  if (!registry) {
    return std::unexpected(std::move(registry.error()));
  }
  const std::string api_url = Ask("  Trust Registry API URL (optional): ");
  // The lock is not held while the user types. Taking it with the ticket fails if another set-up
  // held it meanwhile, which is what makes the configuration and document read above still good to
  // write from. held lives until the function returns, so signing and pushing happen under the
  // lock too.
  auto held = config::SetupLock::Take(config::QuorvaneDir(), *ticket);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // Without an index the entry is appended, with one it takes that entry's place, id included: an
  // old "#old-registry" becomes "#trustregistry". An empty api_url leaves apiUrl out.
  PutService(document->value, existing,
             didcore::Service{.id = document->record.id + std::string(didcore::kServiceFragmentTrustRegistry),
                              .type = std::string(didcore::kServiceTypeTrustRegistry),
                              .service_endpoint = *registry,
                              .api_url = api_url});

  // += extends the file name to did.json.backup, where /= would make a path below did.json. The
  // backup gets the text as it was read and replaces the one from an earlier run; its result is
  // dropped, so a failure here does not stop the patch.
  std::filesystem::path backup = path;
  backup += ".backup";
  (void)files::WriteFileAtomic(backup, *text, kPublishedFileMode);
  const std::string bytes = DocumentText(document->value);
  if (auto written = files::WriteFileAtomic(path, bytes, kPublishedFileMode); !written) {
    return errors::FailWrap(std::move(written.error()), "writing did.json");
  }
  std::cout << console::Sprintf("  Updated: %s\n", path) << std::flush;

  // key stays in scope through the whole chain, so the signing branch can use it. The size passed
  // there is that of the bytes just written.
  if (auto key = pemio::LoadEd25519PrivateKey(profile.private_key_path); !key) {
    std::cerr << console::Sprintf("  Warning: loading active key: %v\n", key.error()) << std::flush;
  } else if (auto signed_ok = SignDidJson(path, static_cast<std::int64_t>(bytes.size()),
                                          {.did = profile.did, .key_id = profile.key_id, .private_key = *key});
             !signed_ok) {
    const errors::Error& error = signed_ok.error();
    // When the signature could not be created, the underlying cause says more than the wrapper and
    // is printed alone. Other failures go to StaleSidecarWarning together with the sidecar's path.
    if (const ResignStep* step = errors::Find<ResignStep>(error);
        step != nullptr && *step == ResignStep::kCreate && error.Cause() != nullptr) {
      std::cerr << console::Sprintf("  Warning: vrfy re-sign failed: %v\n", *error.Cause());
    } else {
      std::cerr << StaleSidecarWarning(error, vrfy::SidecarPath(path));
    }
    std::cerr << std::flush;
  } else {
    std::cout << "  did.json.vrfy re-signed\n";
  }

  if (!loaded->IsManaged()) {
    std::cout << "  Self-managed: publish did.json to your domain to make the change live\n" << std::flush;
    return {};
  }
  // Without an identity to publish under, the local change still stands, hence a warning and
  // success.
  auto publisher = loaded->PublishIdentity("");
  if (!publisher) {
    std::cerr << console::Sprintf("  Warning: not pushed: %v\n", publisher.error()) << std::flush;
    return {};
  }
  // The enrolment client speaks the document record: what it does not know is not sent.
  auto record = didcore::ParseDIDDocument(bytes);
  // The record is parsed afresh from bytes because PutService was given only document->value;
  // document->record still has the old service list.
  if (!record) {
    std::cerr << console::Sprintf("  Warning: failed to push: %v\n", record.error()) << std::flush;
    return {};
  }
  if (auto pushed = IdentityClient(publisher->identity).PushDIDDocument(publisher->identity.customer_id, *record, name);
      !pushed) {
    std::cerr << console::Sprintf("  Warning: failed to push: %v\n", pushed.error()) << std::flush;
    return {};
  }
  std::cout << "  Pushed to managed service\n" << std::flush;
  return {};
}

errors::Status DoDNSRecords(const Streams& streams) {
  auto profile = ActiveProfile();
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  // The records corroborate the domain's own DID: the URI record names it, and the TLSA record must carry the
  // key its document publishes as #active, the one a verifier compares, whichever profile is active.
  const std::string domain = dns::DomainFromDID(profile->did);
  // For an active profile with did:web:signed.test the domain is signed.test and this gives
  // did:web:signed.test, the id that did.json must carry below.
  const std::string domain_did = "did:web:" + domain;
  const std::filesystem::path document_path = config::QuorvaneDir() / "did.json";
  auto text = files::ReadFile(document_path);
  if (!text) {
    return errors::FailWrap(std::move(text.error()), "reading did.json");
  }
  auto document = didcore::ParseDIDDocument(*text);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "parsing did.json");
  }
  // A did.json for another DID would put that identity's key into this domain's TLSA record, so it
  // is refused before anything is written.
  if (document->id != domain_did) {
    return errors::Failf("%s is %s, not %s", document_path, document->id, domain_did);
  }
  // The key comes from the document and not from the profile, so an active department does not put
  // its own key into the records.
  auto hex = dns::ActiveKeyDERHex(*document);
  if (!hex) {
    return errors::FailWrap(std::move(hex.error()), document_path.native());
  }
  const std::string records = setup::BuildDNSRecords(domain, domain_did, *hex);
  const std::filesystem::path path = config::QuorvaneDir() / setup::kDNSRecordsFileName;
  if (auto written = files::WriteFileAtomic(path, records, kPublishedFileMode); !written) {
    return errors::FailWrap(std::move(written.error()), "failed to write dns_records.txt");
  }
  streams.out << console::Sprintf("  DNS records saved: %s\n", path);
  return {};
}

namespace {

// Standard output is flushed first so that progress lines appear before the error on standard
// error. DoAddTrustRegistry relies on this flush after its last "re-signed" line if nothing later
// flushes.
int Report(const errors::Status& done) {
  std::cout << std::flush;
  return done ? 0 : ReportError(done.error());
}

}  // namespace

int RunUpdateDNSSEC() { return Report(DoUpdateDNSSEC(StandardStreams())); }
int RunAddTrustRegistry() { return Report(DoAddTrustRegistry()); }
int RunDNSRecords() { return Report(DoDNSRecords(StandardStreams())); }

}  // namespace quorvane::setupcli
