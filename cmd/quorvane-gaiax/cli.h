// quorvane-gaiax: the entry point, its dispatch table and what every command shares.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "internal/gaiax/verify.h"
#include "platform/text/time.h"

namespace quorvane::gaiaxcli {

inline constexpr std::string_view kProgram = "quorvane-gaiax";
inline constexpr std::string_view kVersion = "1.3.2";
inline constexpr std::string_view kGaiaXHomeVariable = "GAIAX_HOME";
// Resolvers of issuers' DID documents: for the wallet commands and the wait for publication, and while
// joining.
inline constexpr std::chrono::seconds kWalletResolverTimeout{15};
inline constexpr std::chrono::seconds kJoinResolverTimeout{20};
// A wallet import asks each issuer once, and asks none once this much time has passed: enough for the
// four issuers of a claim and a membership to take a whole fetch time-out each.
inline constexpr std::chrono::seconds kWalletImportTimeout{60};

// Main runs the program: it picks the command from the first words of the command line.
int Main(int argc, char** argv);

// Usage is the text the program prints on standard error for a command line it does not know.
std::string_view Usage();

// Finish ends a command: 0 on success; else "Error: " and the failure's text on standard error and 1, or
// "\nno answer" and 2 when a question met the end of the input.
int Finish(const errors::Status& status);

// Resolver fetches did:web documents with a time-out per fetch, none past the deadline when there is one.
gaiax::Resolver Resolver(std::chrono::seconds timeout,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// ReadFileText reads a whole file; a failure names the path.
errors::Result<std::string> ReadFileText(const std::filesystem::path& path);

// Now is the present time.
text::Time Now();

}  // namespace quorvane::gaiaxcli
