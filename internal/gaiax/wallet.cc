#include "internal/gaiax/wallet.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "internal/config/config.h"
#include "internal/gaiax/sign.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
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
// The memberships of registries after the first: "membership-<the registry's folder name>.jwt".
constexpr std::string_view kMoreMembershipPrefix = "membership-";
constexpr std::string_view kTokenSuffix = ".jwt";

bool IsMoreMembershipFile(std::string_view name) {
  return name.size() > kMoreMembershipPrefix.size() + kTokenSuffix.size() && name.starts_with(kMoreMembershipPrefix) &&
         name.ends_with(kTokenSuffix);
}

// HeldAt is the credential the wallet holds in `file` and the kind it is held as; none when the file holds
// nothing.
std::pair<const Credential*, Kind> HeldAt(const Wallet& w, std::string_view file) {
  for (Kind kind : kKindOrder) {
    if (file == FileName(kind)) {
      auto it = w.creds.find(kind);
      return {it != w.creds.end() ? &it->second : nullptr, kind};
    }
  }
  auto it = w.memberships.find(file);
  return {it != w.memberships.end() ? &it->second : nullptr, Kind::kMembership};
}

// Slot is where the wallet keeps a credential: the file (empty when none can hold it) and what that file
// holds now. A membership goes where the held membership of its registry is, else into membership.jwt when
// that is free, else into a file of its registry's own.
struct Slot {
  std::string file;
  const Credential* held = nullptr;
};

Slot SlotOf(const Wallet& w, const Credential& c) {
  if (c.kind != Kind::kMembership) {
    auto it = w.creds.find(c.kind);
    return {std::string(FileName(c.kind)), it != w.creds.end() ? &it->second : nullptr};
  }
  const auto first = w.creds.find(Kind::kMembership);
  if (first != w.creds.end() && first->second.issuer == c.issuer) {
    return {std::string(FileName(Kind::kMembership)), &first->second};
  }
  for (const auto& [file, held] : w.memberships) {
    if (held.issuer == c.issuer) {
      return {file, &held};
    }
  }
  if (first == w.creds.end()) {
    return {std::string(FileName(Kind::kMembership)), nullptr};
  }
  auto name = FolderName(c.issuer);
  if (!name) {
    return {};
  }
  std::string file = std::string(kMoreMembershipPrefix) + *name + std::string(kTokenSuffix);
  return {file, HeldAt(w, file).first};
}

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
    auto existing = files::ReadFile(path);
    if (existing && *existing == content) {
      return {};
    }
    if (!existing && errors::IsNotExist(existing.error())) {
      return files::WriteFileAtomic(path, content, kFileMode);
    }
    if (!existing) {
      return std::unexpected(std::move(existing.error()));
    }
  }
}

errors::Status WriteWalletFile(const Wallet& w, const text::Time& now) {
  json::Value keys = json::Value::MakeObject({});
  for (const HeldToken& t : w.Tokens()) {
    if (auto key = w.keys.find(t.file); key != w.keys.end()) {
      keys.Set(std::string(t.file), key->second);
    }
  }
  const json::Value doc = json::Value::MakeObject({
      {"holder", json::Value::String(w.holder)},
      {"updated", json::Value::String(now.UTC().FormatRFC3339())},
      {"keys", std::move(keys)},
  });
  return files::WriteFileAtomic(w.dir / kWalletFile, json::WriteIndented(doc) + "\n", kFileMode);
}

// Place holds `c`, verified with `key`, in `file` of the wallet in memory.
void Place(Wallet& w, const Credential& c, const json::Value& key, const std::string& file) {
  if (file == FileName(c.kind)) {
    w.creds[c.kind] = c;
  } else {
    w.memberships[file] = c;
  }
  w.keys[file] = key;
  std::erase_if(w.damaged, [&](const DamagedFile& d) { return d.path.filename() == file; });
}

// Store keeps `c`, verified with `key`, in `file`; what the file held goes to the history first.
errors::Status Store(Wallet& w, const Credential& c, const json::Value& key, const std::string& file,
                     const text::Time& now) {
  if (auto made = files::MkdirAll(w.dir, kDirMode); !made) {
    return made;
  }
  if (auto [held, held_as] = HeldAt(w, file); held != nullptr) {
    const fs::path history = w.dir / kHistoryDir;
    if (auto made = files::MkdirAll(history, kDirMode); !made) {
      return made;
    }
    if (auto kept = WriteHistory(history, held_as, *held); !kept) {
      return kept;
    }
  }
  if (auto written = files::WriteFileAtomic(w.dir / file, c.raw + "\n", kFileMode); !written) {
    return written;
  }
  Place(w, c, key, file);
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
  errors::Result<json::Value> verified = json::Value();  // the issuer's key it was verified with
  bool unchecked = false;                                // its issuer was not asked: the time ran out
};

// The note of a token whose issuer the import had no time left to ask.
constexpr std::string_view kNotChecked = "not checked: the import ran out of time before its issuer was asked";

// Screened gives why a parsed token of a Gaia-X kind is not what this import keeps (ImportOptions), empty
// when it is.
std::string Screened(const Credential& c, const ImportOptions& options) {
  if (options.only && c.kind != *options.only) {
    return text::Sprintf("not a %s credential (%s)", String(*options.only), String(c.kind));
  }
  if (!options.issuer.empty() && c.issuer != options.issuer) {
    return text::Sprintf("issued by %s, not by %s", c.issuer, options.issuer);
  }
  return "";
}

// Refusal gives why `p` is not stored, the first rule that applies, or empty when it is to be stored.
// `slot` is where the wallet would keep it at that point, `reference` the LegalPerson it is judged against.
std::string Refusal(const Pending& p, std::string_view holder, const Credential* reference, const Slot& slot,
                    const text::Time& now) {
  const Credential* before = slot.held;
  if (p.unchecked) {
    return std::string(kNotChecked);
  }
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
  if (slot.file.empty()) {
    return text::Sprintf("no file can hold a membership of %q", p.cred.issuer);
  }
  return "";
}

// ReplacedNote is the note of a credential stored in `slot`: what it took the place of, if anything.
std::string ReplacedNote(const Wallet& w, const Slot& slot) {
  if (slot.held != nullptr) {
    return "replaces the one from " + DateText(slot.held->valid_from);
  }
  for (const DamagedFile& d : w.damaged) {
    if (d.path.filename() == slot.file) {
      return "replaces the damaged " + d.path.filename().native();
    }
  }
  return "";
}

// MoreMembershipFiles are the names of the files of further memberships in `dir`, sorted.
std::vector<std::string> MoreMembershipFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string name = it->path().filename().native(); IsMoreMembershipFile(name)) {
      names.push_back(std::move(name));
    }
  }
  std::ranges::sort(names);
  return names;
}

bool IsWalletFolder(const fs::path& dir) {
  if (files::Exists(dir / kWalletFile)) {
    return true;
  }
  return std::ranges::any_of(kKindOrder, [&](Kind kind) { return files::Exists(dir / FileName(kind)); }) ||
         !MoreMembershipFiles(dir).empty();
}

// WalletFile is what wallet.json says: its holder (empty when it names none) and the kept keys.
struct WalletFile {
  std::string holder;
  std::map<std::string, json::Value, std::less<>> keys;
};

// ReadWalletFile reads the wallet.json of `dir`; what is wrong with it goes into `problems`. A missing file
// is a problem only beside tokens (a new wallet has none yet).
WalletFile ReadWalletFile(const fs::path& dir, std::vector<std::string>& problems) {
  WalletFile out;
  const fs::path path = dir / kWalletFile;
  auto text = files::ReadFile(path);
  if (!text) {
    if (!errors::IsNotExist(text.error())) {
      problems.push_back(text.error().Text());
    } else if (IsWalletFolder(dir)) {
      problems.push_back(path.native() + ": missing; the wallet's holder and its issuers' keys are unknown");
    }
    return out;
  }
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) {
    problems.push_back(path.native() + ": not a JSON object" + (doc ? "" : " (" + doc.error().Text() + ")"));
    return out;
  }
  const json::Value* holder = doc->Find("holder");
  if (holder == nullptr || !holder->is_string() || holder->text().empty()) {
    problems.push_back(path.native() + ": no holder");
  } else {
    out.holder = holder->text();
  }
  if (const json::Value* updated = doc->Find("updated");
      updated != nullptr && !updated->is_null() &&
      (!updated->is_string() || !text::ParseRFC3339(updated->text()).has_value())) {
    problems.push_back(path.native() + ": \"updated\" is not a time");
  }
  if (const json::Value* keys = doc->Find("keys"); keys != nullptr && !keys->is_null()) {
    if (!keys->is_object()) {
      problems.push_back(path.native() + ": \"keys\" is not an object");
    } else {
      for (const auto& [file, key] : keys->members()) {
        if (key.is_object()) {
          out.keys[file] = key;
        }
      }
    }
  }
  return out;
}

// ReadTokens reads the token files of the wallet at `w.dir`; one that cannot be read or parsed is damaged.
void ReadTokens(Wallet& w) {
  for (Kind kind : kKindOrder) {
    const fs::path path = w.dir / FileName(kind);
    auto text = files::ReadFile(path);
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
  for (const std::string& name : MoreMembershipFiles(w.dir)) {
    const fs::path path = w.dir / name;
    auto text = files::ReadFile(path);
    if (!text) {
      w.damaged.push_back({Kind::kMembership, path, text.error().Text()});
      continue;
    }
    auto cred = Parse(*text);
    if (!cred) {
      w.damaged.push_back({Kind::kMembership, path, path.native() + ": " + cred.error().Text()});
      continue;
    }
    w.memberships[name] = std::move(*cred);
  }
}

// IsFolderOf tells whether `folder` is the name of the wallet folder of `holder`, today's or an earlier
// release's.
bool IsFolderOf(std::string_view holder, std::string_view folder) {
  auto name = FolderName(holder);
  auto legacy = LegacyFolderName(holder);
  return (name && *name == folder) || (legacy && *legacy == folder);
}

// HolderOfTokens is the holder the tokens of `w` name (their HolderHint) when they name one only and its
// folder is `folder`; else empty.
std::string HolderOfTokens(const Wallet& w, std::string_view folder) {
  std::set<std::string> hints;
  for (const auto& [kind, c] : w.creds) {
    if (std::string hint = c.HolderHint(); !hint.empty()) {
      hints.insert(std::move(hint));
    }
  }
  if (hints.size() != 1) {
    return "";
  }
  return IsFolderOf(*hints.begin(), folder) ? *hints.begin() : "";
}

}  // namespace

std::vector<HeldToken> Wallet::Tokens() const {
  std::vector<HeldToken> out;
  for (Kind kind : kKindOrder) {
    if (auto it = creds.find(kind); it != creds.end()) {
      out.push_back({FileName(kind), &it->second});
    }
  }
  for (const auto& [file, c] : memberships) {
    out.push_back({file, &c});
  }
  return out;
}

std::vector<Credential> Wallet::Held() const {
  std::vector<Credential> out;
  for (const HeldToken& t : Tokens()) {
    out.push_back(*t.cred);
  }
  return out;
}

const Credential* Wallet::Membership(std::string_view registry) const {
  for (const HeldToken& t : Tokens()) {
    if (t.cred->kind == Kind::kMembership && t.cred->issuer == registry) {
      return t.cred;
    }
  }
  return nullptr;
}

fs::path Root() { return config::QuorvaneDir() / "credentials" / "gaia-x"; }

std::string_view TokenCheck::Mark() const {
  switch (state) {
    case State::kHolds:
      return "";
    case State::kBroken:
      return "signature does not hold";
    case State::kUnchecked:
      break;
  }
  return "signature not checked";
}

TokenCheck Wallet::Check(Kind kind) const { return CheckFile(FileName(kind)); }

TokenCheck Wallet::CheckFile(std::string_view file) const {
  const Credential* held = HeldAt(*this, file).first;
  if (held == nullptr) {
    return {TokenCheck::State::kUnchecked, "not held"};
  }
  const fs::path path = dir / file;
  const auto key = keys.find(file);
  if (key == keys.end()) {
    return {TokenCheck::State::kUnchecked,
            path.native() + ": cannot check the signature again: no issuer key was kept at its import (import it "
                            "again)"};
  }
  if (auto verified = VerifyWithKey(*held, key->second); !verified) {
    return {TokenCheck::State::kBroken, path.native() + ": the signature does not hold with the issuer key kept at "
                                                        "its import (" + verified.error().Text() +
                                            "): the token changed after it was imported"};
  }
  return {TokenCheck::State::kHolds, ""};
}

std::vector<Coverage> Wallet::Vouching(const text::Time& now) const {
  const auto compliance = creds.find(Kind::kCompliance);
  if (compliance == creds.end()) {
    return {};
  }
  const std::vector<Credential> held = Held();
  std::vector<Coverage> lines = Covers(compliance->second, held);
  std::string against;  // why the Compliance credential vouches for nothing
  if (ValidityText v = compliance->second.Validity(now); !v.valid) {
    against = "not vouched for: Compliance " + v.text;
  } else if (TokenCheck check = Check(Kind::kCompliance); check.state != TokenCheck::State::kHolds) {
    against = "not vouched for: Compliance " + std::string(check.Mark());
  }
  for (Coverage& line : lines) {
    if (!against.empty()) {
      line.covered = false;
      line.reason = against;
      continue;
    }
    if (!line.covered) {
      continue;
    }
    if (ValidityText v = creds.at(line.kind).Validity(now); !v.valid) {
      line.covered = false;
      line.reason = std::move(v.text);
    } else if (TokenCheck check = Check(line.kind); check.state != TokenCheck::State::kHolds) {
      line.covered = false;
      line.reason = std::string(check.Mark());
    }
  }
  return lines;
}

std::string Wallet::ClaimProblem(const text::Time& now) const {
  for (Kind kind : kClaimKinds) {
    // A file of the claim that holds a token of another kind (by hand, or an older release) holds none.
    if (auto it = creds.find(kind); it == creds.end() || it->second.kind != kind) {
      return text::Sprintf("no %s credential", String(kind));
    }
  }
  for (const Coverage& line : Vouching(now)) {
    if (!line.covered) {
      return text::Sprintf("%s %s", String(line.kind), line.reason);
    }
  }
  return "";
}

errors::Result<Wallet> Open(const fs::path& root, std::string_view holder) {
  auto dir = WalletFolder(root, holder);
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  Wallet w{.dir = std::move(*dir), .holder = std::string(holder)};
  ReadTokens(w);
  WalletFile file = ReadWalletFile(w.dir, w.problems);
  if (!file.holder.empty() && file.holder != w.holder) {
    w.problems.push_back(text::Sprintf("%s: names the holder %s, not %s", (w.dir / kWalletFile).native(),
                                       file.holder, w.holder));
  } else {
    w.keys = std::move(file.keys);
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
    if (!entry.is_directory(type_ec) || !IsWalletFolder(entry.path())) {
      continue;
    }
    const std::string folder = entry.path().filename().native();
    Wallet w{.dir = entry.path()};
    WalletFile file = ReadWalletFile(w.dir, w.problems);
    ReadTokens(w);
    if (!file.holder.empty()) {
      auto name = FolderName(file.holder);
      if (!name) {
        w.problems.push_back((w.dir / kWalletFile).native() + ": " + name.error().Text());
      } else if (!IsFolderOf(file.holder, folder)) {
        w.problems.push_back(text::Sprintf("%s: names the holder %s, whose wallet is %s, not this folder",
                                           (w.dir / kWalletFile).native(), file.holder, (root / *name).native()));
      } else {
        w.holder = file.holder;
        w.keys = std::move(file.keys);
      }
    }
    if (w.holder.empty()) {
      w.holder = HolderOfTokens(w, folder);
    }
    wallets.push_back(std::move(w));
  }
  std::ranges::sort(wallets, {}, [](const Wallet& w) { return std::pair(w.holder, w.dir); });
  return wallets;
}

ImportResult Import(const fs::path& root, const std::map<std::string, std::string>& tokens,
                    std::string_view holder_given, const Resolver& resolve, const text::Time& now,
                    const Context& ctx, const ImportOptions& options) {
  ImportResult result;
  std::vector<Pending> pending;
  for (const auto& [name, token] : tokens) {  // a std::map walks its names in byte order
    auto cred = Parse(token);
    if (!cred) {
      result.outcomes.push_back({.source = name, .note = "not a credential: " + cred.error().Text()});
      continue;
    }
    // The parts of a whole claim come under their files' names: each must be of its file's kind.
    if (const auto expected = std::ranges::find(kClaimKinds, name, [](Kind k) { return FileName(k); });
        options.whole_claim && expected != kClaimKinds.end() && cred->kind != *expected) {
      std::string note = text::Sprintf("a %s credential came in its place", String(cred->kind));
      result.outcomes.push_back({.source = name, .cred = std::move(*cred), .note = std::move(note)});
      continue;
    }
    if (cred->kind == Kind::kOther) {
      std::string note = "not a Gaia-X or membership credential (" + text::Join(cred->types, ", ") + ")";
      result.outcomes.push_back({.source = name, .cred = std::move(*cred), .ignored = true, .note = std::move(note)});
      continue;
    }
    // What this import does not keep is not verified either: its issuer is not asked, and it says nothing
    // about whose wallet this is.
    if (std::string screened = Screened(*cred, options); !screened.empty()) {
      result.outcomes.push_back({.source = name, .cred = std::move(*cred), .note = std::move(screened)});
      continue;
    }
    pending.push_back({.source = name, .cred = std::move(*cred)});
  }
  // A whole claim with a part that is no credential of its own kind is no claim to keep.
  bool whole_fit = result.outcomes.empty();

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

  // One fetch per issuer, however many of its tokens come: the document (or the failure) is kept for the
  // others. Once the context ends, an issuer not asked yet is not asked at all. The end counts from a little
  // before the deadline: a transfer cut by it may end a little before this clock reads it, and a fetch begun
  // then could only time out.
  std::map<std::string, errors::Result<json::Value>, std::less<>> documents;
  bool out_of_time = false;
  const auto time_is_up = [&] {
    constexpr std::chrono::milliseconds kMargin{250};
    return ctx.Err().has_value() || (ctx.deadline && Context::Clock::now() + kMargin >= *ctx.deadline);
  };
  const Resolver once = [&](std::string_view did) -> errors::Result<json::Value> {
    if (auto known = documents.find(did); known != documents.end()) {
      return known->second;
    }
    if (time_is_up()) {
      out_of_time = true;
      return errors::Fail(std::string(kNotChecked));
    }
    return documents.emplace(std::string(did), resolve(did)).first->second;
  };
  for (Pending& p : pending) {
    out_of_time = false;
    p.verified = VerifiedKey(p.cred, once);
    p.unchecked = out_of_time;
  }
  // The reference LegalPerson is the one the wallet holds once the LegalPersons of this import had their
  // turn: only one that passes every check (its signature above all) takes the held one's place.
  std::optional<Credential> held_person;  // a copy: storing changes the wallet's own
  if (auto held = w.creds.find(Kind::kLegalPerson);
      held != w.creds.end() && w.Check(Kind::kLegalPerson).state != TokenCheck::State::kBroken) {
    held_person = held->second;  // one changed since its import judges nothing
  }
  const Credential* reference = held_person ? &*held_person : nullptr;
  for (const Pending& p : pending) {
    if (p.cred.kind == Kind::kLegalPerson &&
        Refusal(p, holder, reference, Slot{.file = std::string(FileName(Kind::kLegalPerson)), .held = reference}, now)
            .empty()) {
      reference = &p.cred;
    }
  }

  // A whole claim is judged on a copy of the wallet first, and stored only when every part is fit and the
  // parts check together; anything else is stored as it is judged.
  Wallet planned = options.whole_claim ? w : Wallet{};
  Wallet& judged = options.whole_claim ? planned : w;
  std::vector<std::pair<const Pending*, std::string>> to_store;  // of a whole claim: what goes where
  for (const Pending& p : pending) {
    Outcome out{.source = p.source, .cred = p.cred, .unchecked = p.unchecked};
    const Slot slot = SlotOf(judged, p.cred);
    out.note = Refusal(p, holder, reference, slot, now);
    if (out.note.empty()) {
      out.note = ReplacedNote(judged, slot);
      if (options.whole_claim) {
        Place(planned, p.cred, *p.verified, slot.file);
        to_store.emplace_back(&p, slot.file);
      } else if (auto stored = Store(w, p.cred, *p.verified, slot.file, now); !stored) {
        result.error = std::move(stored.error());
        return result;
      }
      out.stored = true;
    } else if (out.note != kAlreadyHeld) {
      whole_fit = false;
    }
    result.outcomes.push_back(std::move(out));
  }

  if (options.whole_claim) {
    if (whole_fit) {
      result.claim_problem = planned.ClaimProblem(now);
    }
    if (!whole_fit || !result.claim_problem.empty()) {
      for (Outcome& out : result.outcomes) {
        if (out.stored) {
          out.stored = false;
          out.note = std::string(kNotKeptWithClaim);
        }
      }
      result.wallet = std::move(w);
      return result;
    }
    for (const auto& [p, file] : to_store) {
      if (auto stored = Store(w, p->cred, *p->verified, file, now); !stored) {
        result.error = std::move(stored.error());
        return result;
      }
    }
  }
  result.wallet = std::move(w);
  return result;
}

}  // namespace quorvane::gaiax
