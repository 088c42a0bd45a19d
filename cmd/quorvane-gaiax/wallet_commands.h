// The wallet commands of quorvane-gaiax: import, list, show and fetch-membership. They change nothing but
// the wallet (credentials/gaia-x in the home directory).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/gaiax/wallet.h"

namespace quorvane::gaiaxcli {

// Each command takes the arguments after its own name and gives the exit status: 0, 1 after "Error: " and
// the failure, 2 for a flag that cannot be parsed.
int WalletImport(int argc, char** argv);
int WalletList(int argc, char** argv);
int WalletShow(int argc, char** argv);
int WalletFetchMembership(int argc, char** argv);

// The commands after their flags are read.
errors::Status CmdImport(const std::vector<std::string>& paths, std::string_view holder);
errors::Status CmdList(std::string holder, bool offline);
// CmdShow shows one credential; of the membership kind the one `registry` issued, which must be named when
// the wallet holds memberships of several registries.
errors::Status CmdShow(std::string_view name, std::string_view holder, std::string_view registry = "");
// CmdFetchMembership collects an approved application's membership into the wallet of `holder` (empty:
// the only wallet there is): only a membership of that holder that the registry asked issued is kept.
errors::Status CmdFetchMembership(std::string_view registry_url, std::string_view application_id,
                                  std::string_view holder = "");
// CmdImportTokens imports membership tokens (by source label) into the wallet of `holder`, keeping only those
// that `registry` issued.
errors::Status CmdImportTokens(const std::map<std::string, std::string>& tokens, std::string_view holder,
                               std::string_view registry);
// RegistryDIDOf is the did:web DID whose address is the registry URL `base` (https, no trailing "/"): its
// host, "%3A" and the port when that is not 443, and its path segments each after a ":". None for a URL
// that no did:web DID has as its address.
std::optional<std::string> RegistryDIDOf(std::string_view base);
// WarnDamaged prints a "Warning: " line on standard error for each damaged token file of the wallet.
void WarnDamaged(const gaiax::Wallet& wallet);
// PickWallet gives the wallet of `holder`, or the only wallet there is when it is empty.
errors::Result<gaiax::Wallet> PickWallet(std::string_view holder);

}  // namespace quorvane::gaiaxcli
