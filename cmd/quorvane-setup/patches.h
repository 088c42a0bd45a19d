// What the organisation publishes about itself, changed without a new installation: the DNSSEC anchor in
// did.json (--update-dnssec), the trust-registry service entry in did.json, signed again and pushed
// (--add-trust-registry), and dns_records.txt written again (--dnsrecords). The workflows are publish's;
// the Do* operations run them on the home directory and return their error, the full-screen menu calls
// them with its own streams, the Run* commands print it.
#pragma once

#include "cmd/quorvane-setup/streams.h"
#include "platform/errors/errors.h"
#include "internal/setup/dns_records.h"

namespace quorvane::setupcli {

// AnchorOptionsFromEnvironment asks QUORVANE_DNS_RESOLVER first when it is set, as the DNS checks of a
// verification do, then the usual resolvers.
setup::AnchorOptions AnchorOptionsFromEnvironment();

// DoUpdateDNSSEC is publish::UpdateDNSSEC: the DNSSEC anchor of the active profile's domain written into
// did.json as dnsSecAnchor, every other member kept as it was.
errors::Status DoUpdateDNSSEC(const Streams& streams,
                              const setup::AnchorOptions& anchor = AnchorOptionsFromEnvironment());

// DoAddTrustRegistry asks for a trust registry's DID and API URL between publish::DraftTrustRegistry and
// publish::PutTrustRegistry, which write them into did.json as its "TrustRegistry" service (replacing an
// existing one when the user agrees), sign did.json again and push it.
errors::Status DoAddTrustRegistry();

// DoDNSRecords is publish::WriteDNSRecords: dns_records.txt written again for the active profile's domain.
errors::Status DoDNSRecords(const Streams& streams);

// The commands: the operation's error as "Error: %v" and status 1, else status 0.
int RunUpdateDNSSEC();
int RunAddTrustRegistry();
int RunDNSRecords();

}  // namespace quorvane::setupcli
