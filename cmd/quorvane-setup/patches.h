// What the organisation publishes about itself, changed without a new installation: the DNSSEC anchor in
// did.json (--update-dnssec), the trust-registry service entry in did.json, signed again and pushed
// (--add-trust-registry), and dns_records.txt written again (--dnsrecords). All three work on the files of
// the home directory; the do* operations return their error and the full-screen menu calls them with its
// own streams, the Run* commands print it.
#pragma once

#include "cmd/quorvane-setup/streams.h"
#include "internal/errors/errors.h"
#include "internal/setup/dns_records.h"

namespace quorvane::setupcli {

// AnchorOptionsFromEnvironment asks QUORVANE_DNS_RESOLVER first when it is set, as the DNS checks of a
// verification do, then the usual resolvers.
setup::AnchorOptions AnchorOptionsFromEnvironment();

// DoUpdateDNSSEC fetches the DNSSEC anchor of the active profile's domain and writes it into did.json as
// dnsSecAnchor, every other member kept as it was. Errors: "no active profile", the anchor's, the read of
// did.json, "parsing did.json: %w", "writing did.json: %w"; did.json is written only at the end.
errors::Status DoUpdateDNSSEC(const Streams& streams,
                              const setup::AnchorOptions& anchor = AnchorOptionsFromEnvironment());

// DoAddTrustRegistry asks for a trust registry's DID and API URL, writes them into did.json as its
// "TrustRegistry" service (replacing an existing one when the user agrees; every other member kept), keeps
// the replaced did.json as did.json.backup, signs did.json again and pushes it. Errors: "no active profile
// '%s' in config", "reading did.json: %w", "parsing did.json: %w", "writing did.json: %w"; a failed
// signing or push is a warning.
errors::Status DoAddTrustRegistry();

// DoDNSRecords writes dns_records.txt again for the active profile's domain: the URI record names the
// domain's own DID and the TLSA record carries the #active Ed25519 key that did.json (which must be that
// DID's document) publishes, whichever profile is active. Errors: "no active profile", "reading did.json:
// %w", "parsing did.json: %w", "<path> is %s, not %s", "<path>: " and ActiveKeyDERHex's, "failed to write
// dns_records.txt" (with cause).
errors::Status DoDNSRecords(const Streams& streams);

// The commands: the operation's error as "Error: %v" and status 1, else status 0.
int RunUpdateDNSSEC();
int RunAddTrustRegistry();
int RunDNSRecords();

}  // namespace quorvane::setupcli
