// The Gaia-X clearing house: its Notary checks a company registration number and signs it (and relays the
// corporate registry's record), its Compliance service checks the organisation's own credentials and
// vouches for them. Onboard runs the whole exchange and gives the four tokens of one Gaia-X claim.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/gaiax/corporation.h"
#include "internal/gaiax/exchange.h"
#include "internal/gaiax/sign.h"
#include "platform/json/value.h"
#include "platform/text/time.h"

namespace quorvane::gaiax {

inline constexpr std::string_view kCredentialsContext = "https://www.w3.org/ns/credentials/v2";
inline constexpr std::string_view kGaiaXContext = "https://w3id.org/gaia-x/development#";
inline constexpr std::string_view kVCardContext = "http://www.w3.org/2006/vcard/ns#";
inline constexpr std::string_view kSchemaContext = "https://schema.org/";
// The hash of the Gaia-X Terms & Conditions that the organisation accepts.
inline constexpr std::string_view kTermsHash = "067dcac5efd18c1927deb1ffed3feab6d0ad044c0a9a263e6d5d8bdc43224515";
// How long the organisation's own credentials are valid.
inline constexpr std::chrono::hours kCredentialValidity{90 * 24};
inline constexpr std::chrono::seconds kClearingHouseTimeout{90};

// ProgressFunc is told each step that went well.
using Progress = std::function<void(std::string_view text)>;

// Participant is what the organisation declares about itself.
struct Participant {
  std::string did;  // its did:web DID, the issuer of what it signs
  std::string domain;
  std::string legal_name;
  std::string registration;  // the company registration number
  std::string country;       // ISO country code
  std::string locality;      // may be empty

  // CredentialBase is "https://<domain>/.well-known/gaia-x", under which the credentials' ids lie.
  std::string CredentialBase() const;
};

// Claim is the four tokens of one onboarding.
struct Claim {
  std::string lrn;
  std::string legal_person;
  std::string terms;
  std::string compliance;

  // Tokens gives them by wallet file name ("lrn.jwt", ...), the table Import takes.
  std::map<std::string, std::string> Tokens() const;
};

struct ClearingHouse {
  std::string notary;      // base URL of the Notary's interface
  std::string compliance;  // base URL of the Compliance interface
  HttpClient http;

  // Onboard asks the Notary for the registration-number credential, signs the LegalPerson and Terms &
  // Conditions credentials and sends the three to Compliance. It stops at the first failure: "notary: %w",
  // "the Notary refused %s: %s", "compliance: %w", "unexpected answer from Compliance: %.200s", "Compliance
  // refused the claim: %s", or the signer's failure.
  errors::Result<Claim> Onboard(const Signer& signer, const text::Time& now, const Progress& progress,
                                const Participant& participant) const;

  // Record gives the Notary's record of the corporation with registration number `number`. Failures:
  // "notary: %w", "the Notary has no corporation record for %s (HTTP %d)", "the Notary returned an invalid
  // record: %w".
  errors::Result<CorporationRecord> Record(std::string_view number) const;
};

// The readers of the clearing house's answers, as Onboard and Record take them. ReadNotaryReply gives the
// registration-number token ("the Notary refused %s: %s"), ReadComplianceReply the Compliance credential
// ("Compliance refused the claim: %s", "unexpected answer from Compliance: %.200s"), ReadRecordReply the
// corporation record ("the Notary has no corporation record for %s (HTTP %d)", "the Notary returned an
// invalid record: %w").
errors::Result<std::string> ReadNotaryReply(const HttpReply& reply, std::string_view registration);
errors::Result<std::string> ReadComplianceReply(const HttpReply& reply);
errors::Result<CorporationRecord> ReadRecordReply(const HttpReply& reply, std::string_view number);

// ClearingHouseAt finds both services from a clearing-house domain ("https://" or "http://" and one
// trailing "/" dropped): https://notary.<domain>/v2 and https://compliance.<domain>/v2, 90 s each.
ClearingHouse ClearingHouseAt(std::string_view domain);

// Presentation wraps tokens, in the order given, as enveloped credentials of a presentation issued by
// `did`, valid from `now` for `validity`.
json::Value Presentation(std::string_view did, const std::vector<std::string>& tokens, const text::Time& now,
                         std::chrono::seconds validity);

}  // namespace quorvane::gaiax
