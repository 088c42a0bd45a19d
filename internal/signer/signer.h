// The signer turns a file on disk into its signature sidecar: the file's path plus ".vrfy", written beside it.
//
// New loads a profile's keys once; SignWithResult then signs any number of files in turn: the file's SHA-256
// and facts, the signing time, the caller's metadata, the manifest signed with Ed25519 (and ML-DSA-44 when
// the profile has that key), and trusted timestamps from every configured timestamp authority, all asked at
// once. A Signer is not changed after New and may be shared by several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/timestamp/exchange.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/atomic_file.h"

namespace quorvane::signer {

inline constexpr std::string_view kSidecarSuffix = vrfy::kSidecarSuffix;
// The reasons a sidecar carries no timestamp besides the authorities' own failures.
inline constexpr std::string_view kSkippedByFlag = "--no-timestamp";
inline constexpr std::string_view kSkippedByMode = "disabled in config (tsa.mode = off)";

// TimestampsSkipped gives why a signing with these choices (SignOptions::no_timestamp, ::require_timestamp)
// asks no timestamp authority of `config` (kSkippedByFlag or kSkippedByMode, the sidecar's reason), or nothing
// when it asks them. A signing that asks none leaves SignOptions::failed_authorities untouched, so such
// signings of one run may be made at once.
std::optional<std::string_view> TimestampsSkipped(const config::Config& config, bool no_timestamp,
                                                  bool require_timestamp);

// AuthorityFailures remembers, for one run of best-effort signings (the files of a batch), each timestamp
// authority that failed in it and why, so that the run does not ask it again: an authority that is down would
// make every file wait for its failure. A run's signings use it in turn, never at once.
class AuthorityFailures {
 public:
  // Failure is the error an earlier signing of the run got from `authority`, or null when none failed.
  const std::string* Failure(const config::TSAAuthority& authority) const;
  void Record(const config::TSAAuthority& authority, std::string error);

  // One authority given up, for the caller to say so once.
  struct GivenUp {
    std::string authority;  // its DID, or its endpoint when it has none
    std::string error;
  };
  // TakeNew gives the authorities recorded since the last call, in the order they failed.
  std::vector<GivenUp> TakeNew() { return std::exchange(new_, {}); }

 private:
  std::map<std::pair<std::string, std::string>, std::string> failed_;  // (endpoint, DID) -> the error's text
  std::vector<GivenUp> new_;
};

// Metadata is the caller's text map; of it the payload takes "source_email", "subject", "to_recipients" and
// "cc_recipients".
using Metadata = std::map<std::string, std::string, std::less<>>;

// SignOptions are the choices of one signing besides the file.
struct SignOptions {
  // FailedAuthorities, when set, is the run this signing belongs to: a best-effort signing does not ask an
  // authority that failed earlier in the run (it counts as failed again) and records one that fails now
  // (AuthorityFailures::TakeNew). A demanded timestamp and a required authority are asked every time.
  AuthorityFailures* failed_authorities = nullptr;
  std::string reason;
  std::string location;
  Metadata metadata;
  // RecordedName replaces the file's own name in the payload; only its final element is kept, and it never
  // decides where anything is written.
  std::string recorded_name;
  bool no_timestamp = false;       // wins over every demand for a timestamp
  bool require_timestamp = false;  // fail unless every authority answers and their clocks agree
  // Batch, when set, holds the sidecar until vrfy::CommitStaged puts it in place together with the others
  // (one flush for all); until then the old sidecar stays. Unset: the sidecar is in place when the call ends.
  files::AtomicFileBatch* batch = nullptr;
};

// SignResult is what one signing produced.
struct SignResult {
  std::string vrfy_path;                           // the sidecar written
  std::vector<vrfy::TimestampProof> timestamps;    // the tokens in the sidecar, earliest first
  std::optional<vrfy::TimestampProof> timestamp;   // the earliest token
  std::string timestamp_skipped;                   // why there is no token; empty when there is one
  std::vector<std::string> timestamp_warnings;     // "<TSA DID>: <error>" for each authority that failed
                                                   // while another answered
  std::vector<std::string> tsa_endpoints;          // every configured authority's endpoint, in order
  std::string tsa_endpoint;                        // the first of them
  // Warnings name what else this sidecar lacks and why (an ML-DSA-44 key that could not be loaded).
  std::vector<std::string> warnings;
};

// UntimedSignatureNote is what is said of a signature without a trusted time, when it is made and when a
// rotation retires its key: only a trusted time shows that a retired key signed before its retirement, so
// such a signature stops verifying once key `key_id` is retired.
std::string UntimedSignatureNote(std::string_view key_id);

// NotAskedAgain is the reason a signing gives for an authority that it did not ask because it failed
// earlier in the run: "<TSA DID>: not asked again in this run after it failed".
std::string NotAskedAgain(std::string_view did);

// TimestampUnavailable is the detail of a signing that failed because a demanded or required timestamp did not
// come: found with errors::Find<TimestampUnavailable>.
struct TimestampUnavailable {
  std::string did;       // the authority's DID (may be empty)
  std::string endpoint;  // the authority's endpoint
  std::string reason;    // "<did>: <error>", the text inside the message's parentheses
  bool required_authority = false;  // the authority is marked required (else the caller or mode demanded it)
};

// TimestampDisagreement is the detail of a signing that demanded a timestamp and got tokens whose times lie
// further apart than the allowed drift.
struct TimestampDisagreement {
  std::chrono::nanoseconds spread{0};
  std::string earliest_did;
  std::string earliest_time;
  std::string latest_did;
  std::string latest_time;
};

class Signer {
 public:
  // The loaded config.json (its timestamp settings are read at every signing) and the chosen profile.
  const config::Config& config() const { return config_; }
  const config::Profile& profile() const { return profile_; }
  const std::string& did() const { return profile_.did; }
  const std::string& key_id() const { return profile_.key_id; }
  // The ML-DSA-44 private key in its packed form as read from the file, and its key id: both empty, or both
  // set.
  std::span<const std::uint8_t> pq_private_key() const;
  const std::string& pq_key_id() const { return pq_key_id_; }
  // PQKeyProblem says why the ML-DSA-44 key the profile names was not loaded; empty when it was or when the
  // profile names none.
  const std::string& pq_key_problem() const { return pq_key_problem_; }

  // SignWithResult signs the file at `path` and writes path + ".vrfy", replacing an existing sidecar only
  // once everything else has succeeded. Only a regular file is signed ("failed to open file for hashing: open
  // %s: not a regular file" for a pipe, a device or a folder, found without waiting). Failures: the file
  // cannot be opened or read (HashFile's errors), its facts cannot be taken ("failed to stat file"), it
  // changed while it was read, Create's and Write's errors, and the timestamp failures: "trusted timestamp
  // required but unavailable (%s); pass --no-timestamp to sign without one" (detail TimestampUnavailable),
  // "timestamp authorities disagree by %s (%s says %s, %s says %s); one is faulty or lying" when a timestamp
  // was demanded (detail TimestampDisagreement), "trusted timestamp has an unreadable time".
  errors::Result<SignResult> SignWithResult(const std::filesystem::path& path, const SignOptions& options) const;

  // VerifyDIDPublished resolves the signer's DID (the network, then did.json of the home directory, then a
  // recent cached snapshot) and checks that its document carries the signing key. Only a document fetched
  // from the published address passes: an answer of the local file or a snapshot fails with "DID document
  // for %s could not be fetched from %s: %s\nOnly the local copy %s answered. ..." (or "Only a cached copy
  // (<age>) answered. ..."). A resolution failure comes back as it is; a missing key as "key '%s' not found in published DID document for %s.\nEnsure the DID
  // document is updated and deployed."; a method of that id holding another public key as "key '%s' in the
  // published DID document for %s is not this profile's signing key.\nEnsure the DID document is updated and
  // deployed."
  errors::Result<didcore::DIDDocument> VerifyDIDPublished() const;

 private:
  friend errors::Result<Signer> New(std::string_view selector);
  Signer(config::Config config, config::Profile profile, crypto::Ed25519PrivateKey key)
      : config_(std::move(config)), profile_(std::move(profile)), private_key_(std::move(key)) {}

  config::Config config_;
  config::Profile profile_;
  crypto::Ed25519PrivateKey private_key_;
  std::shared_ptr<const std::vector<std::uint8_t>> pq_private_key_;  // wiped when the last copy goes
  std::string pq_key_id_;
  std::string pq_key_problem_;
};

// New loads config.json of the home directory, picks the profile that `selector` names (a profile name, an
// e-mail address of emailMap or a key id; empty for the active profile) and loads its keys. The failures of
// config::Load and config::LoadProfile come back unchanged; an unreadable Ed25519 key is "failed to load
// signing key". An ML-DSA-44 key file that is missing or unreadable is no failure: the signer then signs
// without the post-quantum proof, says why in pq_key_problem(), and every SignResult warns of it.
errors::Result<Signer> New(std::string_view selector);

// SetTSAResolver replaces how signers resolve the DIDs of timestamp authorities (by default ResolveDID without
// a local document) and gives the one it replaced. Not while a signing runs.
timestamp::DIDResolver SetTSAResolver(timestamp::DIDResolver resolver);

}  // namespace quorvane::signer
