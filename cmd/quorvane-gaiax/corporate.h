// Join's look at the corporate registry before it asks to continue, and what it knows of a held claim.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/openssl.h"
#include "internal/gaiax/corporation.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/wallet.h"

namespace quorvane::gaiaxcli {

// RegistrationID is the country code followed by the number without blanks or hyphens ("CA" and
// "ca 1234567-8" give "CA12345678").
std::string RegistrationID(std::string_view country, std::string_view number);

// LookUpCorporation asks the clearing house for the record of a Canadian registration id; none for other
// countries, a failed look-up, a record with an error and one from the allowlist.
std::optional<gaiax::CorporationRecord> LookUpCorporation(std::string_view clearing_house, std::string_view country,
                                                          std::string_view registration_id);

// PrecheckName prints the corporate-registry lines of join's summary and gives the registered name when the
// user chose to declare it instead, else empty.
std::string PrecheckName(const gaiax::CorporationRecord& record, std::string_view registration_id,
                         std::string_view legal_name, bool yes);

// NameProblem says in one line what a registry that compares names will make of `legal_name`.
std::string NameProblem(const gaiax::CorporationRecord& record, std::string_view legal_name);

// HeldLegalName is the legal name a LegalPerson credential carries.
std::string HeldLegalName(const gaiax::Credential& legal_person);

// GxKeyMatches tells whether the wallet's LegalPerson was signed with `key`.
bool GxKeyMatches(const gaiax::Wallet& wallet, const EVP_PKEY* key);

}  // namespace quorvane::gaiaxcli
