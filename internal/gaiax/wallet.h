// The Gaia-X credential wallet: per organisation, the newest valid credential of each kind, a small
// wallet.json and a history of the credentials that were replaced. Tokens enter only through Import, which
// verifies each one against its issuer's DID document and checks that it belongs to the holder.
//
// A wallet folder holds one "<kind>.jwt" per held kind (the token and "\n"), "wallet.json" (holder and the
// time of the last store, indented) and "history/" with replaced tokens. Folders are made 0700, files are
// replaced whole through a temporary file with mode 0600, so a crash never leaves a torn token behind.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/verify.h"
#include "platform/text/time.h"

namespace quorvane::gaiax {

// A file of a folder or a zip entry larger than this is not a credential and is skipped.
inline constexpr std::size_t kMaxBundleFileBytes = std::size_t{1} << 20;
// What one ReadBundle looks at, over all its paths: files and zip entries, and the bytes read of them
// (inflated, for a zip). A bundle of credentials is a few small files; past either bound it is refused.
inline constexpr std::size_t kMaxBundleEntries = 1000;
inline constexpr std::size_t kMaxBundleBytes = std::size_t{16} << 20;

// DamagedFile is a token file of a wallet that cannot be read or does not parse. The wallet opens without
// it; a credential of its kind that an import stores replaces it.
struct DamagedFile {
  Kind kind = Kind::kOther;
  std::filesystem::path path;
  std::string problem;  // names the path: "<path>: not a compact JWT (1 parts)", "open <path>: ..."
};

struct Wallet {
  std::filesystem::path dir;  // the wallet root joined with the holder's folder name
  std::string holder;         // the organisation's DID
  std::map<Kind, Credential> creds;
  std::vector<DamagedFile> damaged;  // in the kind order

  // Held gives the held credentials in the kind order.
  std::vector<Credential> Held() const;
};

// The note of a token that the wallet holds already.
inline constexpr std::string_view kAlreadyHeld = "already held";

// Outcome is what Import did with one token.
struct Outcome {
  std::string source;              // the name the token came under
  std::optional<Credential> cred;  // none when the token did not parse
  bool stored = false;
  bool ignored = false;  // parsed, but of no Gaia-X kind
  std::string note;      // why it was not stored, or what storing it replaced

  // InWallet tells whether the wallet holds the token after the import: stored now, or held already.
  bool InWallet() const { return stored || note == kAlreadyHeld; }
};

// ImportResult is the wallet (on success only), the outcomes gathered (also on failure) and the failure.
struct ImportResult {
  std::optional<Wallet> wallet;
  std::vector<Outcome> outcomes;
  std::optional<errors::Error> error;
};

// Root is the wallet root: credentials/gaia-x in the home directory.
std::filesystem::path Root();

// FolderName is the folder of a holder's wallet and key store: "did:web:" dropped, "%3A" made "-", and
// each of  " * / : < > ? \ |  made "_". A name that would be empty, "." or "..", or that holds a control
// character, is refused: it would put the files beside or above the folders of the other holders.
errors::Result<std::string> FolderName(std::string_view holder);

// Open reads the wallet of `holder` under `root`; a missing folder is an empty wallet. A token file that
// cannot be read or does not parse is left out and listed in `damaged`, so one bad file never locks the
// others away. Fails only for a holder that names no folder.
errors::Result<Wallet> Open(const std::filesystem::path& root, std::string_view holder);

// List opens every wallet under `root` that has a wallet.json naming its holder, sorted by holder; a missing
// root lists none.
errors::Result<std::vector<Wallet>> List(const std::filesystem::path& root);

// ReadBundle gathers candidate tokens from files, folders (their regular files of at most 1 MiB) and zip
// archives (their entries of at most 1 MiB), named by their last path element. Only what has the shape of
// a compact token is kept: once white space and double quotes are trimmed, the base64url alphabet with
// exactly two "."; the read of anything else stops at its first byte that cannot belong to one. A later
// text under a name replaces an earlier. More than kMaxBundleEntries files and entries, or kMaxBundleBytes
// read, fail the whole call, naming the path where the bound was passed.
errors::Result<std::map<std::string, std::string>> ReadBundle(const std::vector<std::filesystem::path>& paths);

// Import verifies and stores tokens (by name) in the wallet of `holder`; an empty holder is taken from the
// credentials themselves (their HolderHint). The registration number and the Compliance credential are
// judged against the LegalPerson the wallet holds once the import is through: the held one, or the last
// one of this import that passes every check (its signature first), so a token that fails its checks never
// decides what else is accepted. A credential that is not valid never replaces a held one. Per-token
// problems become outcome notes; only the holder rules, a holder that names no folder and a store that
// cannot write end the import.
ImportResult Import(const std::filesystem::path& root, const std::map<std::string, std::string>& tokens,
                    std::string_view holder, const Resolver& resolve, const text::Time& now);

}  // namespace quorvane::gaiax
