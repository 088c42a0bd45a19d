// The trust registries this installation trusts (the trustRegistries list of config.json): adding or
// replacing one interactively with a live check of the registry, listing and removing them. Entries that
// a business identity's enrolment service manages are shown but changed only on that business's dashboard.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "platform/errors/errors.h"

namespace quorvane::setupcli {

// The entity the live check asks about: a DID that no registry lists.
inline constexpr std::string_view kProbeEntity = "did:web:quorvane-setup.invalid";

int RunAddTrustedRegistry();
int RunListTrustedRegistries();
int RunRemoveTrustedRegistry(std::string_view did);

// DoAddTrustedRegistry loads config.json, prints the banner and runs the interactive addition.
errors::Status DoAddTrustedRegistry();

// OfferTrustedRegistry offers the addition at the end of an installation; every failure is a warning.
void OfferTrustedRegistry(const std::filesystem::path& home);

// AddTrustedRegistryInteractive asks for a registry and adds it, or replaces the entry of the same DID once
// the user confirms. The questions are answered against `config`; the one change is then made to the file
// as it is under the config lock, so that what another process changed meanwhile (the member sync's
// managed entries) is kept.
errors::Status AddTrustedRegistryInteractive(const config::Config& config, const std::filesystem::path& path);

// TokenDisplay shows a registry's query token: "(none — public registry)" when empty, else masked.
std::string TokenDisplay(std::string_view token);

// VerifyTrustedRegistry asks the registry about kProbeEntity and prints what its answer says about the
// entry; it changes nothing.
void VerifyTrustedRegistry(const config::TrustRegistryRef& entry);

}  // namespace quorvane::setupcli
