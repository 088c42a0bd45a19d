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

// DoDNSRecords writes dns_records.txt again from the active profile's DID and its signing.pub. Errors: "no
// active profile", "loading public key: %w", the key text's, "failed to write dns_records.txt" (with cause).
errors::Status DoDNSRecords(const Streams& streams);

}  // namespace quorvane::setupcli
