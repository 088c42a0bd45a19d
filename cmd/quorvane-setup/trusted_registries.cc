/*
 * Adds, lists and removes entries in the trust_registries list of config.json, and probes a
 * registry once its entry is saved. An addition goes from a load of the file through the questions
 * to setup::PutTrustedRegistry, then to the live check, whose result is only printed. The command
 * functions turn an error into an exit status, while the offer made during an installation turns
 * it into a warning. Both ways of adding finish pending rotations before they load the file, so
 * the questions are answered against what that step left behind.
 */
#include "cmd/quorvane-setup/trusted_registries.h"

#include <iostream>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/console/safe_text.h"
#include "internal/setup/rotation_recovery.h"
#include "internal/setup/trust_registries.h"
#include "internal/trustregistry/trustregistry.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

constexpr std::string_view kAdded = "Added";
constexpr std::string_view kUpdated = "Updated";

// The DID is compared byte for byte and the first match wins. The pointer leads into `config`, so
// it holds only while that object lives and its list is unchanged; null means there is no entry
// for the DID.
const config::TrustRegistryRef* FindEntry(const config::Config& config, std::string_view did) {
  for (const config::TrustRegistryRef& entry : config.trust_registries) {
    if (entry.did == did) {
      return &entry;
    }
  }
  return nullptr;
}

// PromptTrustedRegistry asks for the rest of a new entry for `did`.
errors::Result<config::TrustRegistryRef> PromptTrustedRegistry(std::string_view did) {
  // Built from the DID alone: when an entry is being replaced, its old name, endpoint and token
  // are not offered as defaults, and a blank token answer leaves the new entry without one.
  config::TrustRegistryRef entry{.did = std::string(did)};
  entry.name = Ask("  Display name (optional): ");
  if (did.starts_with("did:web:")) {
    // A scratch entry with nothing but the DID, so that the prompt shows the endpoint a blank
    // answer will lead to.
    const config::TrustRegistryRef derived{.did = std::string(did)};
    std::cout << console::Sprintf("  Endpoint (derived): %s\n", derived.ResolveEndpoint());
    entry.endpoint = Ask("  Override endpoint (optional, blank to keep derived): ");
  } else {
    std::cout << "  This DID method does not imply a host, so an endpoint is required.\n";
    // Without a did:web DID there is nothing to fall back on, so a failed answer ends the addition
    // here, before anything is written.
    auto endpoint = AskRequired("  Endpoint URL: ");
    if (!endpoint) {
      return std::unexpected(std::move(endpoint.error()));
    }
    entry.endpoint = std::move(*endpoint);
  }
  std::cout << "\n  A private registry requires a query token (trq_…) from the\n"
               "  registry owner's dashboard. Leave blank for a public registry.\n";
  entry.query_token = Ask("  Query token (optional): ");
  return entry;
}

// SaveTrustedRegistry puts `entry` into config.json (setup::PutTrustedRegistry) and says what it did.
errors::Status SaveTrustedRegistry(const std::filesystem::path& path, const config::TrustRegistryRef& entry,
                                   std::string_view verb) {
  // A failed write returns before any output, so neither the success lines nor the live check
  // follow it.
  if (auto saved = setup::PutTrustedRegistry(path, entry); !saved) {
    return saved;
  }
  std::cout << console::Sprintf("\n  ✓ %s %s\n", verb, entry.did)
            << console::Sprintf("    endpoint: %s\n", entry.ResolveEndpoint())
            << console::Sprintf("    token:    %s\n", TokenDisplay(entry.query_token))
            << console::Sprintf("    config:   %s\n", path) << std::flush;
  // The check runs after the save and returns nothing: an unreachable registry or a rejected token
  // leaves the entry in place and the status a success.
  VerifyTrustedRegistry(entry);
  std::cout << "\n  Run 'quorvane-check' to re-validate all configured registries.\n" << std::flush;
  return {};
}

}  // namespace

std::string TokenDisplay(std::string_view token) {
  return token.empty() ? std::string("(none — public registry)") : MaskToken(token);
}

errors::Status AddTrustedRegistryInteractive(const config::Config& config, const std::filesystem::path& path) {
  auto did = AskRequired("  Trust Registry DID: ");
  if (!did) {
    return std::unexpected(std::move(did.error()));
  }
  // Only the prefix is tested: "did:web:example.com" goes on, while "example.com" is turned down
  // before any further question.
  if (!did->starts_with("did:")) {
    return errors::Failf("'%s' is not a DID", *did);
  }
  // A non-empty result names the identity that manages this DID. Such an entry is refused here,
  // ahead of the replace question, so the user is not led through prompts for a change that cannot
  // be made.
  if (std::string managing = config.ManagedTrustRegistry(*did); !managing.empty()) {
    return std::unexpected(setup::ManagedTrustRegistryError(*did, managing));
  }
  // The verb only words the success message; it follows what `config` held when it was loaded.
  std::string_view verb = kAdded;
  if (const config::TrustRegistryRef* held = FindEntry(config, *did)) {
    std::cout << console::Sprintf("  Already configured: %s (token: %s)\n", *did, TokenDisplay(held->query_token));
    if (!ConfirmAction("  Replace it?")) {
      std::cout << "  Cancelled.\n" << std::flush;
      // Declining counts as success, so RunAddTrustedRegistry exits with 0 and
      // OfferTrustedRegistry prints no warning.
      return {};
    }
    verb = kUpdated;
  }
  auto entry = PromptTrustedRegistry(*did);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  return SaveTrustedRegistry(path, *entry, verb);
}

errors::Status DoAddTrustedRegistry() {
  // config.json is rewritten: a pending rotation or addition is finished (or cleared) first.
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), std::cout); !finished) {
    return finished;
  }
  const std::filesystem::path path = config::ConfigPath();
  // This load must stay below FinishRotations: a configuration read earlier could lack what that
  // step wrote, and the duplicate and managed checks would then work on old entries.
  auto loaded = config::Load(path);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  const std::string rule = Rule(50, kSingleRule);
  std::cout << rule << "\n  Add a trusted trust registry\n" << rule << "\n"
            << "  Registries listed here are consulted when verifying\n"
               "  signatures, in addition to any a signer advertises.\n\n";
  return AddTrustedRegistryInteractive(*loaded, path);
}

int RunAddTrustedRegistry() {
  if (auto added = DoAddTrustedRegistry(); !added) {
    return ReportError(added.error());
  }
  return 0;
}

// Works on the installation in `home` and builds the file's path from it instead of asking
// config::ConfigPath(). The question comes first, so a "no" leaves without touching the file or
// finishing a rotation.
void OfferTrustedRegistry(const std::filesystem::path& home) {
  std::cout << "\n  Trusted registries are consulted by the local service's verifications (quorvane-service's\n"
               "  /verify-attachment, /verify-email, /verify-did) to decide whether a signer is a trusted\n"
               "  party. Add one now, or later with --add-trusted-registry.\n";
  if (!ConfirmAction("  Add a trust registry your verifier should trust?")) {
    return;
  }
  // config.json is rewritten, the set-up lock released before the question: a rotation pending meanwhile is
  // finished (or cleared) first.
  if (auto finished = setup::FinishRotations(home, std::cout); !finished) {
    std::cerr << console::Sprintf("  Warning: trusted registry not added: %v\n", finished.error()) << std::flush;
    return;
  }
  const std::filesystem::path path = home / config::kConfigFileName;
  auto loaded = config::Load(path);
  if (!loaded) {
    std::cerr << console::Sprintf("  Warning: %v\n", loaded.error()) << std::flush;
    return;
  }
  if (auto added = AddTrustedRegistryInteractive(*loaded, path); !added) {
    std::cerr << console::Sprintf("  Warning: trusted registry not added: %v\n", added.error()) << std::flush;
  }
}

// Sends one authorization query and sorts the answer by error flag, protocol and whether the entry
// has a token. The order of the branches matters: an error under "trqp/2.0" means a registry did
// answer, so it has to be picked out before the general error case reports the endpoint as
// unreachable.
void VerifyTrustedRegistry(const config::TrustRegistryRef& entry) {
  const std::string endpoint = entry.ResolveEndpoint();
  if (endpoint.empty()) {
    std::cout << "\n  ⚠ No endpoint could be determined — this entry will be skipped.\n" << std::flush;
    return;
  }
  std::cout << "\n  Checking the registry responds... " << std::flush;
  const trustregistry::Client client = trustregistry::NewClientWithToken(endpoint, entry.query_token);
  const trustregistry::AuthResult answer = client.QueryAuthorization(entry.did, kProbeEntity);
  const bool token = !entry.query_token.empty();
  // The same refusal is worded by what was sent. With a token it reads "token rejected", without
  // one "private", which tells the user whether to copy the token again or to supply one.
  if (answer.is_error && answer.protocol == "trqp/2.0") {
    if (token) {
      std::cout << "token rejected ✗\n"
                   "  Re-copy the token from the dashboard; rotating tokens invalidates the old one.\n";
    } else {
      std::cout << "private ✗\n  This registry is private — re-run and supply its query token.\n";
    }
  } else if (answer.is_error) {
    std::cout << "unreachable ✗\n" << console::Sprintf("  No trust registry answered at %s\n", endpoint);
  } else if (answer.protocol == "legacy") {
    std::cout << "ok (legacy protocol) ⚠\n";
  } else if (token) {
    std::cout << "ok — private, token accepted ✓\n";
  } else {
    std::cout << "ok — public ✓\n";
  }
  std::cout << std::flush;
}

// Only reads the file, so unlike adding and removing it does not finish pending rotations first.
// An empty list is a normal result with status 0.
int RunListTrustedRegistries() {
  const std::filesystem::path path = config::ConfigPath();
  auto loaded = config::Load(path);
  if (!loaded) {
    return ReportError(loaded.error());
  }
  if (loaded->trust_registries.empty()) {
    std::cout << "  No trusted trust registries configured.\n"
                 "  Add one with: quorvane-setup --add-trusted-registry\n"
              << std::flush;
    return 0;
  }
  std::cout << console::Sprintf("  Trusted trust registries (%s)\n\n", path);
  for (const config::TrustRegistryRef& entry : loaded->trust_registries) {
    // The marks add up: a disabled entry whose identity is "acme" shows "  [disabled]  [managed by
    // acme]" after its name, and a plain entry shows nothing.
    std::string marks;
    if (entry.disabled) {
      marks += "  [disabled]";
    }
    if (!entry.identity.empty()) {
      marks += text::Sprintf("  [managed by %s]", entry.identity);
    }
    std::cout << console::Sprintf("  %s%s\n", entry.name.empty() ? std::string("(unnamed)") : entry.name, marks)
              << console::Sprintf("    did:      %s\n", entry.did)
              << console::Sprintf("    endpoint: %s\n", entry.ResolveEndpoint())
              << console::Sprintf("    token:    %s\n\n", TokenDisplay(entry.query_token));
  }
  std::cout << std::flush;
  return 0;
}

int RunRemoveTrustedRegistry(std::string_view did) {
  // config.json is rewritten: a pending rotation or addition is finished (or cleared) first.
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), std::cout); !finished) {
    return ReportError(finished.error());
  }
  // The DID is passed on as given, and the confirmation below is printed only when the removal
  // reports no error.
  if (auto removed = setup::RemoveTrustedRegistry(config::ConfigPath(), did); !removed) {
    return ReportError(removed.error());
  }
  std::cout << console::Sprintf("  ✓ Removed %s\n", did) << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
