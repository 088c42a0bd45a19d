// STUBS: the commands that the dispatch names but that are not built yet. Each says so on standard error
// and ends the run with status 1. Their own files replace them: pull, push and removal, the DID document
// patches and DNS records, reconciliation, shared profiles and member sync; and the full-screen menu.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::setupcli {

int RunMenu();
int RunPull();
int RunPush(std::string_view profile);
int RunRemove(std::string_view id);
int RunUpdateDNSSEC();
int RunAddTrustRegistry();
int RunDNSRecords();
int RunSync(bool force, std::string_view identity);
int RunSharedProfile(const std::vector<std::string>& args);
int RunReconcileDID(const std::vector<std::string>& args);

}  // namespace quorvane::setupcli
