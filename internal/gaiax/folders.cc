#include "internal/gaiax/folders.h"

#include <algorithm>
#include <system_error>

#include "internal/config/key_folder.h"
#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDidWeb = "did:web:";
constexpr std::string_view kEncodedPort = "%3A";
// What a holder that is no did:web DID begins with: no did:web name can, "~" being always followed by two
// hex digits there.
constexpr std::string_view kOtherHolder = "~~";
constexpr std::string_view kOldWalletFile = "wallet.json";

// Rest is what names the folder: the part after "did:web:", or the whole holder. It must name something.
errors::Result<std::string_view> Rest(std::string_view holder) {
  const std::string_view rest = holder.starts_with(kDidWeb) ? holder.substr(kDidWeb.size()) : holder;
  const bool control = std::ranges::any_of(rest, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (rest.empty() || rest == "." || rest == ".." || control) {
    return errors::Failf("%q cannot name a wallet or key folder", holder);
  }
  return rest;
}

// Move renames `from` to `to` when `to` is free; false when it is not, or the rename fails.
bool Move(const fs::path& from, const fs::path& to) {
  if (files::EntryExists(to)) {
    return false;
  }
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

}  // namespace

errors::Result<std::string> FolderName(std::string_view holder) {
  auto rest = Rest(holder);
  if (!rest) {
    return std::unexpected(std::move(rest.error()));
  }
  const std::string_view s = *rest;
  std::string name = holder.starts_with(kDidWeb) ? "" : std::string(kOtherHolder);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (s.substr(i).starts_with(kEncodedPort)) {
      name += '+';
      i += kEncodedPort.size() - 1;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               (c == '.' && i != 0 && i + 1 != s.size())) {
      name += c;
    } else if (c == ':') {
      name += '_';
    } else {
      name += text::Sprintf("~%02x", static_cast<unsigned char>(c));
    }
  }
  return name;
}

errors::Result<std::string> LegacyFolderName(std::string_view holder) {
  auto rest = Rest(holder);
  if (!rest) {
    return std::unexpected(std::move(rest.error()));
  }
  std::string name = text::ReplaceAll(*rest, kEncodedPort, "-");
  for (char& c : name) {
    if (std::string_view("\"*/:<>?\\|").contains(c)) {
      c = '_';
    }
  }
  return name;
}

std::string RecordedHolder(const fs::path& dir) {
  auto text = files::ReadFile(dir / kOldWalletFile);
  if (!text) {
    return "";
  }
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) {
    return "";
  }
  return std::string(doc->StringAt("holder"));
}

fs::path KeyRootBeside(const fs::path& wallet_root) {
  // credentials/gaia-x and keys/gaia-x of one home.
  return config::KeysDir(wallet_root.parent_path().parent_path()) / wallet_root.filename();
}

errors::Result<fs::path> WalletFolder(const fs::path& root, std::string_view holder) {
  auto name = FolderName(holder);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  const fs::path dir = root / *name;

  // The folder of this name may be another holder's from an earlier release, whose names two holders
  // could share: it moves to that holder's own name, its keys with it. A wallet.json that names a holder
  // who never had this name is a damaged one, and is left for Open and List to report.
  if (const std::string owner = RecordedHolder(dir); !owner.empty() && owner != holder) {
    auto theirs = FolderName(owner);
    auto their_legacy = LegacyFolderName(owner);
    if (theirs && their_legacy && *their_legacy == *name) {
      if (!Move(dir, root / *theirs)) {
        return errors::Failf("%s holds the wallet of %s from an earlier release, and it cannot move to %s",
                             dir, owner, root / *theirs);
      }
      const fs::path key_root = KeyRootBeside(root);
      if (files::EntryExists(key_root / *name) && !Move(key_root / *name, key_root / *theirs)) {
        return errors::Failf("%s holds the keys of %s from an earlier release, and they cannot move to %s",
                             key_root / *name, owner, key_root / *theirs);
      }
    }
  }

  // This holder's own folder from an earlier release moves to its new name.
  if (auto legacy = LegacyFolderName(holder); legacy && *legacy != *name && !files::EntryExists(dir)) {
    const fs::path old = root / *legacy;
    if (files::EntryExists(old) && RecordedHolder(old) == holder && !Move(old, dir)) {
      return old;  // used where it is
    }
  }
  return dir;
}

errors::Result<fs::path> HolderKeyFolder(const fs::path& key_root, const fs::path& wallet_root,
                                         std::string_view holder) {
  if (auto settled = WalletFolder(wallet_root, holder); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  auto name = FolderName(holder);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  const fs::path dir = key_root / *name;
  if (auto legacy = LegacyFolderName(holder); legacy && *legacy != *name && !files::EntryExists(dir)) {
    const fs::path old = key_root / *legacy;
    const std::string owner = RecordedHolder(wallet_root / *legacy);
    if (files::EntryExists(old) && (owner.empty() || owner == holder) && !Move(old, dir)) {
      return old;  // used where it is
    }
  }
  return dir;
}

}  // namespace quorvane::gaiax
