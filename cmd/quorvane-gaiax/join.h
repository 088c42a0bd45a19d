// join: gives an organisation that has a did:web identity of its own domain here its Gaia-X key #gx and
// certificate (step 1), its Gaia-X claim (step 2) and, with a trust registry, the registry's membership
// (step 4). Run again, it renews what is about to expire and collects a membership once approved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvane-gaiax/bizapi.h"
#include "cmd/quorvane-gaiax/settings.h"
#include "internal/config/config.h"
#include "internal/crypto/openssl.h"
#include "platform/errors/errors.h"
#include "internal/gaiax/corporation.h"
#include "internal/gaiax/sign.h"
#include "platform/text/time.h"

namespace quorvane::gaiaxcli {

// The environment variables through which tests (and the cautious) point join at other peers.
inline constexpr std::string_view kACMEDirectoryVariable = "QUORVANE_ACME_DIRECTORY";
inline constexpr std::string_view kACMEResolversVariable = "QUORVANE_ACME_DNS_RESOLVERS";
// Seconds each request to the ACME server may take (default 30).
inline constexpr std::string_view kACMERequestTimeoutVariable = "QUORVANE_ACME_REQUEST_TIMEOUT";
// A certificate or claim with fewer days left than this, or exactly this many, is renewed.
inline constexpr std::chrono::hours kRenewBefore{14 * 24};

struct JoinFlags {
  std::string registry;
  std::string legal_name;
  std::string registration;
  std::string country;
  std::string locality;
  std::string clearing_house;
  std::string identity;
  std::string email;
  std::string cert;
  bool acme_staging = false;
  bool agree_tos = false;
  bool renew = false;
  bool yes = false;
  std::string declare;
  std::vector<std::string> evidence;
  bool resubmit = false;
};

// JoinRun is what the steps of one join share.
struct JoinRun {
  JoinFlags flags;
  config::Config config;
  config::Identity identity;
  std::string did;     // the organisation's did:web DID
  std::string domain;  // its domain
  errors::Result<std::shared_ptr<gaiax::Signer>> org_signer = errors::Fail("not tried");
  JoinSettings settings;
  std::filesystem::path settings_path;
  std::optional<gaiax::CorporationRecord> record;
  text::Time now;  // the run's time: of step 1 and of the claim check of step 2
  crypto::PKey gx_key;
  BizAPI api;

  void Save() const { SaveSettings(settings_path, settings); }
};

// Join runs the command on the words after "join" (argv[0] is "join") and gives the exit status.
int Join(int argc, char** argv);

// CmdJoin runs join after its flags are read.
errors::Status CmdJoin(const JoinFlags& flags);

// The steps, in their order.
errors::Status StepKey(JoinRun& run);
errors::Status StepClaim(JoinRun& run);
errors::Status StepApply(JoinRun& run);

// OrgSigner gives the signer of the organisation's own Ed25519 key: the first profile in name order whose
// DID is `did` and that has a private key path. Failures: "profile %s: %w", "no profile signs as %s
// itself".
errors::Result<std::shared_ptr<gaiax::Signer>> OrgSigner(const config::Config& config, std::string_view did);

// KeepCertificate decides whether a stored or given chain is kept: usable, and given with --cert or (no
// --renew and more than 14 days left).
bool KeepCertificate(bool usable, bool given, bool renew, const text::Time& not_after, const text::Time& now);

// KeepClaim decides whether the held claim is kept: a Compliance credential with more than 14 days left
// (none without an end), no --renew, and a LegalPerson signed with the #gx key.
bool KeepClaim(bool has_compliance, const text::Time& valid_until, bool renew, bool gx_key_matches,
               const text::Time& now);

}  // namespace quorvane::gaiaxcli
