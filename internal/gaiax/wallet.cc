#include "internal/gaiax/wallet.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/config/atomic_file.h"
#include "internal/config/config.h"
#include "internal/config/files.h"
#include "internal/gaiax/sign.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kWalletFile = "wallet.json";
constexpr std::string_view kHistoryDir = "history";

// HistoryBase is a replaced credential's history name without ".jwt": the file name of the kind it was held
// as (whatever kind the token itself says), "-" and its validFrom in UTC ("legal-person-20260101T120000Z").
std::string HistoryBase(Kind held_as, const Credential& c) {
  std::string_view kind = FileName(held_as);
  kind.remove_suffix(std::string_view(".jwt").size());
  const text::CivilTime t = c.valid_from.UTC().Civil();
  return text::Sprintf("%s-%04d%02d%02dT%02d%02d%02dZ", kind, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// WriteHistory keeps `held` in the history under a name of its own: the plain history name, or with "-2",
// "-3"... when that name holds another credential already (two replaced credentials may share a stamp).
errors::Status WriteHistory(const fs::path& dir, Kind held_as, const Credential& held) {
  const std::string content = held.raw + "\n";
  const std::string base = HistoryBase(held_as, held);
  for (int n = 1;; ++n) {
    const fs::path path = dir / (n == 1 ? base + ".jwt" : text::Sprintf("%s-%d.jwt", base, n));
    auto existing = config::ReadFile(path);
    if (existing && *existing == content) {
      return {};
    }
    if (!existing && errors::IsNotExist(existing.error())) {
      return config::WriteFileAtomic(path, content, kFileMode);
    }
    if (!existing) {
      return std::unexpected(std::move(existing.error()));
    }
  }
}

errors::Status WriteWalletFile(const Wallet& w, const text::Time& now) {
  const json::Value doc = json::Value::MakeObject({
      {"holder", json::Value::String(w.holder)},
      {"updated", json::Value::String(now.UTC().FormatRFC3339())},
  });
  return config::WriteFileAtomic(w.dir / kWalletFile, json::WriteIndented(doc) + "\n", kFileMode);
}

// Store keeps `c` as the wallet's credential of its kind; the one it replaces goes to the history first.
errors::Status Store(Wallet& w, const Credential& c, const text::Time& now) {
  if (auto made = config::MkdirAll(w.dir, kDirMode); !made) {
    return made;
  }
  if (auto held = w.creds.find(c.kind); held != w.creds.end()) {
    const fs::path history = w.dir / kHistoryDir;
    if (auto made = config::MkdirAll(history, kDirMode); !made) {
      return made;
    }
    if (auto kept = WriteHistory(history, held->first, held->second); !kept) {
      return kept;
    }
  }
  if (auto written = config::WriteFileAtomic(w.dir / FileName(c.kind), c.raw + "\n", kFileMode); !written) {
    return written;
  }
  w.creds[c.kind] = c;
  std::erase_if(w.damaged, [&](const DamagedFile& d) { return d.kind == c.kind; });
  return WriteWalletFile(w, now);
}

// Belongs gives why `c` is not the holder's, or empty when it is. `reference` is the LegalPerson the
// registration number and the Compliance credential are judged against.
std::string Belongs(const Credential& c, std::string_view holder, const Credential* reference) {
  switch (c.kind) {
    case Kind::kLRN: {
      if (reference == nullptr) {
        return "no LegalPerson to tie this registration number to; import them together";
      }
      const json::Value* number = reference->Subject().Find("gx:registrationNumber");
      const std::string_view id = number != nullptr && number->is_object() ? number->StringAt("id") : "";
      if (id.empty() || id != c.Str("id")) {
        return "the holder's LegalPerson points to a different registration number";
      }
      return "";
    }
    case Kind::kLegalPerson:
    case Kind::kTerms:
      if (c.issuer != holder) {
        return text::Sprintf("signed by %s, not by %s", c.issuer, holder);
      }
      return "";
    case Kind::kCompliance: {
      if (reference == nullptr) {
        return "no LegalPerson to tie this Compliance credential to; import them together";
      }
      const std::vector<Coverage> lines = Covers(c, std::span(reference, 1));
      if (lines.empty() || !lines.front().covered) {
        return text::Sprintf("does not vouch for the holder's LegalPerson (%s)",
                             lines.empty() ? "" : lines.front().reason);
      }
      return "";
    }
    case Kind::kMembership:
      if (c.Str("id") != holder) {
        return text::Sprintf("membership of %s, not of %s", c.Str("id"), holder);
      }
      return "";
    default:
      return "";
  }
}

// Pending is a parsed credential of a Gaia-X kind, waiting for its checks, with its signature's verdict.
struct Pending {
  std::string source;
  Credential cred;
  errors::Status verified;
};

// Refusal gives why `p` is not stored, the first rule that applies, or empty when it is to be stored.
// `before` is the wallet's credential of its kind at that point, `reference` the LegalPerson it is judged
// against.
std::string Refusal(const Pending& p, std::string_view holder, const Credential* reference, const Credential* before,
                    const text::Time& now) {
  if (!p.verified) {
    return "signature: " + p.verified.error().Text();
  }
  if (std::string reason = Belongs(p.cred, holder, reference); !reason.empty()) {
    return reason;
  }
  if (ValidityText v = p.cred.Validity(now); !v.valid) {
    return std::move(v.text);
  }
  if (before != nullptr && before->raw == p.cred.raw) {
    return std::string(kAlreadyHeld);
  }
  if (before != nullptr && !p.cred.valid_from.IsZero() && p.cred.valid_from < before->valid_from) {
    return "older than the one held (" + DateText(before->valid_from) + ")";
  }
  return "";
}

// ReplacedNote is the note of a stored credential: what it took the place of, if anything.
std::string ReplacedNote(const Wallet& w, Kind kind) {
  if (auto held = w.creds.find(kind); held != w.creds.end()) {
    return "replaces the one from " + DateText(held->second.valid_from);
  }
  for (const DamagedFile& d : w.damaged) {
    if (d.kind == kind) {
      return "replaces the damaged " + d.path.filename().native();
    }
  }
  return "";
}

}  // namespace

std::vector<Credential> Wallet::Held() const {
  std::vector<Credential> out;
  for (Kind kind : kKindOrder) {
    if (auto it = creds.find(kind); it != creds.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

fs::path Root() { return config::QuorvaneDir() / "credentials" / "gaia-x"; }

errors::Result<std::string> FolderName(std::string_view holder) {
  std::string_view rest = holder;
  if (rest.starts_with("did:web:")) {
    rest.remove_prefix(8);
  }
  std::string name = text::ReplaceAll(rest, "%3A", "-");
  for (char& c : name) {
    if (std::string_view("\"*/:<>?\\|").contains(c)) {
      c = '_';
    }
  }
  const bool control = std::ranges::any_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (name.empty() || name == "." || name == ".." || control) {
    return errors::Failf("%q cannot name a wallet or key folder", holder);
  }
  return name;
}

errors::Result<Wallet> Open(const fs::path& root, std::string_view holder) {
  auto folder = FolderName(holder);
  if (!folder) {
    return std::unexpected(std::move(folder.error()));
  }
  Wallet w{.dir = root / *folder, .holder = std::string(holder)};
  for (Kind kind : kKindOrder) {
    const fs::path path = w.dir / FileName(kind);
    auto text = config::ReadFile(path);
    if (!text) {
      if (!errors::IsNotExist(text.error())) {
        w.damaged.push_back({kind, path, text.error().Text()});
      }
      continue;
    }
    auto cred = Parse(*text);
    if (!cred) {
      w.damaged.push_back({kind, path, path.native() + ": " + cred.error().Text()});
      continue;
    }
    w.creds[kind] = std::move(*cred);
  }
  return w;
}

errors::Result<std::vector<Wallet>> List(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return std::vector<Wallet>{};
    }
    return errors::Fail(errors::PathError("open", root.native(), ec.value()));
  }
  std::vector<Wallet> wallets;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) {
      continue;
    }
    auto text = config::ReadFile(entry.path() / kWalletFile);
    if (!text) {
      continue;
    }
    auto doc = json::Parse(*text);
    if (!doc || !doc->is_object()) {
      continue;
    }
    const json::Value* holder = doc->Find("holder");
    const json::Value* updated = doc->Find("updated");
    if (holder == nullptr || !holder->is_string() || holder->text().empty()) {
      continue;
    }
    if (updated != nullptr && !updated->is_null() &&
        (!updated->is_string() || !text::ParseRFC3339(updated->text()).has_value())) {
      continue;
    }
    auto w = Open(root, holder->text());
    if (!w) {
      return std::unexpected(std::move(w.error()));
    }
    wallets.push_back(std::move(*w));
  }
  std::ranges::sort(wallets, {}, &Wallet::holder);
  return wallets;
}

ImportResult Import(const fs::path& root, const std::map<std::string, std::string>& tokens,
                    std::string_view holder_given, const Resolver& resolve, const text::Time& now) {
  ImportResult result;
  std::vector<Pending> pending;
  for (const auto& [name, token] : tokens) {  // a std::map walks its names in byte order
    auto cred = Parse(token);
    if (!cred) {
      result.outcomes.push_back({.source = name, .note = "not a credential: " + cred.error().Text()});
      continue;
    }
    if (cred->kind == Kind::kOther) {
      std::string note = "not a Gaia-X or membership credential (" + text::Join(cred->types, ", ") + ")";
      result.outcomes.push_back({.source = name, .cred = std::move(*cred), .ignored = true, .note = std::move(note)});
      continue;
    }
    pending.push_back({name, std::move(*cred), {}});
  }

  std::string holder(holder_given);
  if (holder.empty()) {
    std::set<std::string> hints;
    for (const Pending& p : pending) {
      if (std::string hint = p.cred.HolderHint(); !hint.empty()) {
        hints.insert(std::move(hint));
      }
    }
    if (hints.empty()) {
      result.error = errors::New(
          "these credentials don't say whose they are (no LegalPerson or membership); pass --holder <did>");
      return result;
    }
    if (hints.size() > 1) {
      result.error = errors::Newf("these credentials belong to more than one organisation (%s); import them separately",
                                  text::Join(std::vector<std::string>(hints.begin(), hints.end()), ", "));
      return result;
    }
    holder = *hints.begin();
  }

  auto opened = Open(root, holder);
  if (!opened) {
    result.error = std::move(opened.error());
    return result;
  }
  Wallet& w = *opened;

  for (Pending& p : pending) {
    p.verified = VerifySignature(p.cred, resolve);
  }
  // The reference LegalPerson is the one the wallet holds once the LegalPersons of this import had their
  // turn: only one that passes every check (its signature above all) takes the held one's place.
  std::optional<Credential> held_person;  // a copy: storing changes the wallet's own
  if (auto held = w.creds.find(Kind::kLegalPerson); held != w.creds.end()) {
    held_person = held->second;
  }
  const Credential* reference = held_person ? &*held_person : nullptr;
  for (const Pending& p : pending) {
    if (p.cred.kind == Kind::kLegalPerson && Refusal(p, holder, reference, reference, now).empty()) {
      reference = &p.cred;
    }
  }

  for (const Pending& p : pending) {
    Outcome out{.source = p.source, .cred = p.cred};
    const auto held = w.creds.find(p.cred.kind);
    const Credential* before = held != w.creds.end() ? &held->second : nullptr;
    out.note = Refusal(p, holder, reference, before, now);
    if (out.note.empty()) {
      out.note = ReplacedNote(w, p.cred.kind);
      if (auto stored = Store(w, p.cred, now); !stored) {
        result.error = std::move(stored.error());
        return result;
      }
      out.stored = true;
    }
    result.outcomes.push_back(std::move(out));
  }
  result.wallet = std::move(w);
  return result;
}

}  // namespace quorvane::gaiax
