// The folder of each organisation's wallet (under credentials/gaia-x) and key store (under keys/gaia-x),
// named from its DID so that no two DIDs ever share one, and what becomes of the folders an earlier release
// named, whose names two DIDs could share ("a_b" for did:web:host:a_b and did:web:host:a:b).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::gaiax {

// FolderName is the folder of a holder's wallet and key store. Of a did:web DID the part after "did:web:",
// of any other holder "~~" and the holder, written so that every name stands for one holder only and is a
// name on every file system (no letter case to fold, no character Windows refuses, no dot at either end):
// a to z, 0 to 9, "-" and "." (not first or last) as they are, ":" as "_", the port's "%3A" as "+", and
// every other byte as "~" and two lower-case hex digits ("A" is "~41", "_" is "~5f"). So did:web:example.org
// has the folder "example.org" and did:web:example.org%3A8443:users:alice "example.org+8443_users_alice". A
// holder with nothing after "did:web:", one that is "." or "..", or one holding a control character, is
// refused: "%q cannot name a wallet or key folder".
errors::Result<std::string> FolderName(std::string_view holder);

// LegacyFolderName is the name an earlier release gave the folder: "did:web:" dropped, "%3A" made "-", and
// each of  " * / : < > ? \ |  made "_". Refused as FolderName refuses.
errors::Result<std::string> LegacyFolderName(std::string_view holder);

// RecordedHolder is the holder that the wallet.json of the folder `dir` names, or empty when none does.
std::string RecordedHolder(const std::filesystem::path& dir);

// WalletFolder gives the wallet folder of `holder` under the wallet root `root`: root / FolderName. Two kinds
// of folder an earlier release left are settled first:
//   - a folder under that name whose wallet.json names another holder, whose earlier folder name this was,
//     moves to that holder's own name, with the key folder of the same name beside it (the key root beside
//     the wallet root); it fails when that name is taken already;
//   - this holder's earlier folder, whose wallet.json names it, moves to the new name when that is free.
//     Should the move fail, the earlier folder is used where it is.
errors::Result<std::filesystem::path> WalletFolder(const std::filesystem::path& root, std::string_view holder);

// HolderKeyFolder gives the key folder of `holder` under the key root: key_root / FolderName, once the
// wallet folder is settled (WalletFolder). A key folder under the earlier name moves to the new name when
// that is free, unless the earlier wallet folder of that name says it is another holder's; should the move
// fail, it is used where it is.
errors::Result<std::filesystem::path> HolderKeyFolder(const std::filesystem::path& key_root,
                                                      const std::filesystem::path& wallet_root,
                                                      std::string_view holder);

// KeyRootBeside is the key root of the home whose wallet root is `wallet_root` (keys/gaia-x beside
// credentials/gaia-x).
std::filesystem::path KeyRootBeside(const std::filesystem::path& wallet_root);

}  // namespace quorvane::gaiax
