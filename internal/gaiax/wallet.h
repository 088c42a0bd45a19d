// The Gaia-X credential wallet: per organisation, the newest valid credential of each kind (of the
// membership kind one per registry), a small wallet.json and a history of the credentials that were
// replaced. Tokens enter only through Import, which verifies each one against its issuer's DID document and
// checks that it belongs to the holder.
//
// A wallet folder holds one "<kind>.jwt" per held kind (the token and "\n"); the membership of the first
// registry in "membership.jwt", that of every further registry in "membership-<registry's folder
// name>.jwt"; "wallet.json" (holder, the time of the last store and, under "keys", the issuer's key each
// token was verified with at its import, by file name; indented) and "history/" with replaced tokens. The
// kept keys let a listing check each token again without the network, so a token changed after its import
// is never shown as valid. Folders are made 0700, files are replaced whole through a temporary file with
// mode 0600, so a crash never leaves a torn token behind.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/gaiax/context.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/folders.h"
#include "internal/gaiax/sign.h"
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

// TokenCheck is what a held token's signature says when checked again with the key kept at its import.
struct TokenCheck {
  enum class State { kHolds, kBroken, kUnchecked };
  State state = State::kUnchecked;
  std::string problem;  // empty when it holds: "the signature does not hold: ...", "cannot check ...: ..."
  // Mark is the listing's status of a token that does not hold or was not checked; empty when it holds.
  std::string_view Mark() const;
};

// HeldToken is one held token and the file it is in.
struct HeldToken {
  std::string_view file;
  const Credential* cred = nullptr;
};

struct Wallet {
  std::filesystem::path dir;  // the wallet root joined with the holder's folder name
  std::string holder;         // the organisation's DID; empty when a damaged wallet.json hides it
  // The held credential of each kind; of the membership kind, the one in membership.jwt.
  std::map<Kind, Credential> creds;
  // The memberships of further registries, one per registry, by file name ("membership-<registry>.jwt").
  std::map<std::string, Credential, std::less<>> memberships;
  std::map<std::string, json::Value, std::less<>> keys;  // the issuer's JWK each held token was verified with, by file
  std::vector<DamagedFile> damaged;  // in the kind order
  // What is wrong with wallet.json ("<path>: not a JSON object", ...); the tokens are read all the same.
  std::vector<std::string> problems;

  // Held gives the held credentials in the kind order, every membership after the first.
  std::vector<Credential> Held() const;
  // Tokens gives the held tokens as Held orders them, with their files.
  std::vector<HeldToken> Tokens() const;
  // Membership is the held membership that `registry` issued, or null.
  const Credential* Membership(std::string_view registry) const;
  // Check checks the held token of `kind` (of the membership kind, that in membership.jwt) again with its
  // kept key; a kind not held is unchecked. CheckFile does so for the token in `file`.
  TokenCheck Check(Kind kind) const;
  TokenCheck CheckFile(std::string_view file) const;
  // Vouching is the coverage lines of the held Compliance credential at `now` (none without one): a
  // Compliance credential that is not valid now, or whose signature does not hold or was not checked,
  // vouches for nothing, and neither is a credential vouched for that is not valid or does not hold; the
  // reason says why ("not vouched for: Compliance expired 2026-01-02", "expired 2026-01-02", ...).
  std::vector<Coverage> Vouching(const text::Time& now) const;
  // ClaimProblem says why the held credentials are no whole Gaia-X claim at `now`, empty when they are one:
  // an LRN, a LegalPerson, a T&C and a Compliance credential held, and the Compliance credential vouching for
  // the three others as Vouching judges it. "no LRN credential", "T&C differs from the one Compliance
  // checked", "LegalPerson not vouched for: Compliance expired 2026-01-02", ...
  std::string ClaimProblem(const text::Time& now) const;
};

// The kinds of one Gaia-X claim, in the kind order.
inline constexpr std::array<Kind, 4> kClaimKinds = {Kind::kLRN, Kind::kLegalPerson, Kind::kTerms, Kind::kCompliance};

// The note of a token that the wallet holds already.
inline constexpr std::string_view kAlreadyHeld = "already held";
// The note of a token of a whole claim (ImportOptions::whole_claim) that passed its own checks and was not
// kept because the rest of the claim was not.
inline constexpr std::string_view kNotKeptWithClaim = "not kept: the rest of the claim was not";

// Outcome is what Import did with one token.
struct Outcome {
  std::string source;              // the name the token came under
  std::optional<Credential> cred;  // none when the token did not parse
  bool stored = false;
  bool ignored = false;    // parsed, but of no Gaia-X kind
  bool unchecked = false;  // not checked: the import's time ran out before its issuer was asked
  std::string note;      // why it was not stored, or what storing it replaced

  // InWallet tells whether the wallet holds the token after the import: stored now, or held already.
  bool InWallet() const { return stored || note == kAlreadyHeld; }
};

// ImportResult is the wallet (on success only), the outcomes gathered (also on failure) and the failure.
struct ImportResult {
  std::optional<Wallet> wallet;
  std::vector<Outcome> outcomes;
  std::optional<errors::Error> error;
  // Of a whole claim that was not kept although each of its tokens was fit to be: why the claim would not
  // check together (Wallet::ClaimProblem). Empty otherwise.
  std::string claim_problem;
};

// ImportOptions narrow what an import keeps; by default it keeps whatever passes the checks of its kind.
struct ImportOptions {
  // The tokens are one Gaia-X claim: kept whole or not at all. A token named by a claim kind's file
  // ("compliance.jwt") must be of that kind ("a LegalPerson credential came in its place"). Unless each is
  // fit to be stored (or held already) and the wallet's claim checks together once they are in, nothing is
  // stored, and the tokens that were fit say kNotKeptWithClaim.
  bool whole_claim = false;
  // Only a token of this kind is kept: "not a %s credential (%s)" (the kind, the token's own kind).
  std::optional<Kind> only;
  // Only a token issued by this DID is kept: "issued by %s, not by %s".
  std::string issuer;
};

// Root is the wallet root: credentials/gaia-x in the home directory.
std::filesystem::path Root();

// Open reads the wallet of `holder` under `root` (its folder found by WalletFolder, which settles what an
// earlier release left); a missing folder is an empty wallet. A token file that cannot be read or does not
// parse is left out and listed in `damaged`, so one bad file never locks the others away. Fails for a
// holder that names no folder, and for an earlier release's folder of another holder that cannot move.
errors::Result<Wallet> Open(const std::filesystem::path& root, std::string_view holder);

// List opens every wallet folder under `root` (one with a wallet.json or a token file), sorted by holder; a
// missing root lists none. It moves nothing: a folder an earlier release named is listed where it is. A
// folder whose wallet.json is damaged, names a holder that names no folder or belongs in another folder, is
// listed with what it holds and the problem in `problems`; its holder is then the one its tokens name when
// that holder's folder is this one, else empty.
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
// cannot write end the import. Each issuer's DID document is asked for once per import. Once `ctx` ends no
// issuer is asked any more: the tokens of those not asked yet are not kept, marked `unchecked`. A
// membership is judged against the held membership of the same registry and kept beside those of others.
ImportResult Import(const std::filesystem::path& root, const std::map<std::string, std::string>& tokens,
                    std::string_view holder, const Resolver& resolve, const text::Time& now,
                    const Context& ctx = {}, const ImportOptions& options = {});

}  // namespace quorvane::gaiax
