// What the organisation publishes about itself, changed without a new installation: the DNSSEC anchor in
// did.json, the trust-registry service entry in did.json (signed again and pushed), and dns_records.txt
// written again. All of them work on the files of the home directory and leave every other member of
// did.json as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "platform/errors/errors.h"
#include "internal/publish/context.h"
#include "internal/publish/did_json_patch.h"
#include "internal/setup/dns_records.h"

namespace quorvane::publish {

struct AnchorRequest {
  std::filesystem::path home;
  setup::AnchorOptions anchor;  // the resolvers asked
};

// UpdateDNSSEC fetches the DNSSEC anchor of the active profile's domain and writes it into did.json as
// dnsSecAnchor, under the set-up lock. Errors: "no active profile", the anchor's, the read of did.json,
// "parsing did.json: %w", "writing did.json: %w"; did.json is written only at the end.
errors::Status UpdateDNSSEC(const AnchorRequest& request, const console::Progress& progress);

// WriteDNSRecords writes dns_records.txt again for the active profile's domain: the URI record names the
// domain's own DID and the TLSA record carries the #active Ed25519 key that did.json (which must be that
// DID's document) publishes, whichever profile is active. Errors: "no active profile", "reading did.json:
// %w", "parsing did.json: %w", "<path> is %s, not %s", "<path>: " and ActiveKeyDERHex's, "failed to write
// dns_records.txt" (with cause).
errors::Status WriteDNSRecords(const std::filesystem::path& home, const console::Progress& progress);

// TrustRegistryDraft is what the trust-registry patch reads before its questions: the active profile, the
// did.json it changes and the service entry it would replace. It holds the ticket of the set-ups seen then.
struct TrustRegistryDraft {
  config::SetupTicket ticket;
  std::filesystem::path home;
  config::Config config;
  std::string profile_name;
  config::Profile profile;
  std::filesystem::path path;  // did.json
  std::string text;            // did.json as read
  ParsedDocument document;
  std::optional<std::size_t> existing;  // the trust-registry entry in `service`, when there is one
};

// DraftTrustRegistry observes the set-ups, finishes a pending rotation, and reads config.json and did.json.
// Errors: "no active profile '%s' in config", "reading did.json: %w", "parsing did.json: %w".
errors::Result<TrustRegistryDraft> DraftTrustRegistry(const std::filesystem::path& home,
                                                       const console::Progress& progress);

struct TrustRegistryAnswers {
  std::string registry_did;
  std::string api_url;  // may be empty
};

// PutTrustRegistry writes the answers into did.json as its "TrustRegistry" service, in place of the draft's
// entry when it has one, once no set-up held the lock since the draft; keeps the replaced did.json as
// did.json.backup, signs did.json again and, for a managed installation, pushes it. Errors: the lock's,
// "writing did.json: %w"; a failed signing or push is a warning.
errors::Status PutTrustRegistry(TrustRegistryDraft draft, const TrustRegistryAnswers& answers,
                                const ClientFor& client_for, const console::Progress& progress);

}  // namespace quorvane::publish
