// The wallet commands of quorvane-gaiax: import, list, show and fetch-membership. They change nothing but
// the wallet (credentials/gaia-x in the home directory).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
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
errors::Status CmdShow(std::string_view name, std::string_view holder);
errors::Status CmdFetchMembership(std::string_view registry_url, std::string_view application_id);
// CmdImportTokens imports tokens (by source label) into the wallet of the holder they name.
errors::Status CmdImportTokens(const std::map<std::string, std::string>& tokens);
// WarnDamaged prints a "Warning: " line on standard error for each damaged token file of the wallet.
void WarnDamaged(const gaiax::Wallet& wallet);
// PickWallet gives the wallet of `holder`, or the only wallet there is when it is empty.
errors::Result<gaiax::Wallet> PickWallet(std::string_view holder);

}  // namespace quorvane::gaiaxcli
