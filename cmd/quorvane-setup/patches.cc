#include "cmd/quorvane-setup/patches.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/dns/check.h"
#include "internal/publish/patches.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
setup::AnchorOptions AnchorOptionsFromEnvironment() {
  setup::AnchorOptions options;
  if (const char* resolver = std::getenv(std::string(dns::kResolverVariable).c_str());
      resolver != nullptr && *resolver != '\0') {
    options.first_resolver = resolver;
  }
  return options;
}

errors::Status DoUpdateDNSSEC(const Streams& streams, const setup::AnchorOptions& anchor_options) {
  return publish::UpdateDNSSEC({.home = config::QuorvaneDir(), .anchor = anchor_options}, {streams.out, streams.err});
}

errors::Status DoAddTrustRegistry() {
  auto draft = publish::DraftTrustRegistry(config::QuorvaneDir(), {std::cout, std::cerr});
  if (!draft) {
    return std::unexpected(std::move(draft.error()));
  }
  if (draft->existing) {
    const didcore::Service& entry = draft->document.record.service[*draft->existing];
    std::cout << "  Existing Trust Registry service found:\n"
              << console::Sprintf("    endpoint: %s\n", entry.service_endpoint);
    if (!entry.api_url.empty()) {
      std::cout << console::Sprintf("    apiUrl:   %s\n", entry.api_url);
    }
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
  return publish::PutTrustRegistry(std::move(*draft), {.registry_did = std::move(*registry), .api_url = api_url},
                                   IdentityClient, {std::cout, std::cerr});
}

errors::Status DoDNSRecords(const Streams& streams) {
  return publish::WriteDNSRecords(config::QuorvaneDir(), {streams.out, streams.err});
}

namespace {

int Report(const errors::Status& done) {
  std::cout << std::flush;
  return done ? 0 : ReportError(done.error());
}

}  // namespace

int RunUpdateDNSSEC() { return Report(DoUpdateDNSSEC(StandardStreams())); }
int RunAddTrustRegistry() { return Report(DoAddTrustRegistry()); }
int RunDNSRecords() { return Report(DoDNSRecords(StandardStreams())); }

}  // namespace quorvane::setupcli
