/*
 * Compares what an organisation declares with the corporate registry's record, and a held claim
 * with a key. RegistrationID normalises the number, LookUpCorporation fetches the record under it,
 * and PrecheckName shows the outcome and may offer the registered name, using NameProblem for the
 * wording. An absent record means "not checked", while a record with found unset means the
 * registry was asked and has no such corporation. GxKeyMatches stands apart and works without any
 * network request.
 */
#include "cmd/quorvane-gaiax/corporate.h"

#include <iostream>

#include "cmd/quorvane-gaiax/prompts.h"
#include "internal/console/safe_text.h"
#include "internal/gaiax/claim.h"
#include "internal/gaiax/sign.h"
#include "internal/gaiax/verify.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiaxcli {
namespace {

// As wide as the label column of join's summary, so that the remarks stand under the values.
const std::string kIndent(16, ' ');

}  // namespace

// The prefix is looked for in a capitalised copy, so "ca 1234567-8" with country "CA" becomes
// "ca12345678", then "CA12345678", and the code is not put in front twice. Only the prefix is
// capitalised in the result; the rest keeps its case.
std::string RegistrationID(std::string_view country, std::string_view number) {
  std::string digits;
  for (char c : number) {
    if (!text::IsSpaceASCII(c) && c != '-') {
      digits += c;
    }
  }
  if (text::ToUpperASCII(digits).starts_with(country)) {
    return text::ToUpperASCII(digits.substr(0, country.size())) + digits.substr(country.size());
  }
  return std::string(country) + digits;
}

std::optional<gaiax::CorporationRecord> LookUpCorporation(std::string_view clearing_house, std::string_view country,
                                                          std::string_view registration_id) {
  if (text::ToUpperASCII(country) != "CA" || clearing_house.empty()) {
    return std::nullopt;
  }
  auto record = gaiax::ClearingHouseAt(clearing_house).Record(registration_id);
  // All of these become "no record", so callers never draw a conclusion about the name from them.
  // A record that merely says the corporation was not found does pass.
  if (!record || !record->error.empty() || record->source == "allowlist") {
    return std::nullopt;
  }
  return std::move(*record);
}

// The first problem that applies is the one reported, so an inactive corporation is named as such
// even if its name matches. A match gives the word "matches", not an empty string.
std::string NameProblem(const gaiax::CorporationRecord& record, std::string_view legal_name) {
  if (!record.found) {
    return "Corporations Canada has no such corporation";
  }
  if (!record.active) {
    return console::SprintfBlanked("the corporation is not active (%s)", record.status);
  }
  if (!record.MatchingFormerName(legal_name).empty()) {
    return console::SprintfBlanked("%q is a former name; registered today as %q", legal_name, record.Name());
  }
  if (!record.MatchingName(legal_name).empty()) {
    return "matches";
  }
  return console::SprintfBlanked(
      "you declare %q, but the corporation is registered as %q; registries that check names will "
      "refuse it",
      legal_name, record.Name());
}

// An empty result means "keep the declared name", whatever the reason; a name comes back only
// after the user agreed to it.
std::string PrecheckName(const gaiax::CorporationRecord& record, std::string_view registration_id,
                         std::string_view legal_name, bool yes) {
  if (!record.found) {
    std::cout << console::SprintfBlanked(
        "Registered as   ✗ Corporations Canada has no corporation %s: check the number\n", registration_id);
    return "";
  }
  const std::string place = record.Place();
  std::cout << console::SprintfBlanked("Registered as   %s · %s%s  (Corporations Canada)\n", Safe(record.Name()),
                                       Safe(record.status), place.empty() ? "" : " · " + Safe(place));
  if (!record.active) {
    std::cout << kIndent << "✗ not active: the Notary will refuse the number\n";
    return "";
  }
  if (!record.MatchingName(legal_name).empty()) {
    std::cout << kIndent << "✓ matches the legal name\n";
    return "";
  }
  std::cout << kIndent << "✗ " << Safe(NameProblem(record, legal_name)) << "\n";
  const std::string name = record.Name();
  // With --yes nothing is asked and the declared name is not changed silently; the hint below
  // tells how to take the registered one.
  if (!yes && !name.empty()) {
    if (Confirm(console::SprintfBlanked("\nDeclare the registered name %q instead?", Safe(name)))) {
      return name;
    }
    return "";
  }
  // Two columns more than kIndent, which puts the hint under the text after "✗ ".
  std::cout << std::string(18, ' ')
            << console::SprintfBlanked("pass --legal-name %q to use the registered name", Safe(name)) << "\n";
  return "";
}

std::string HeldLegalName(const gaiax::Credential& legal_person) {
  std::string name = legal_person.Str("schema:name");
  return name.empty() ? legal_person.Str("gx:legalName") : name;
}

// Checks the credential's signature against a DID document made up here with `key` as its only
// verification method. It gives false when no LegalPerson is held or the key has no public JWK.
bool GxKeyMatches(const gaiax::Wallet& wallet, const EVP_PKEY* key) {
  auto it = wallet.creds.find(gaiax::Kind::kLegalPerson);
  if (it == wallet.creds.end()) {
    return false;
  }
  const gaiax::Credential& lp = it->second;
  std::optional<json::Value> jwk = gaiax::PublicJWK(key);
  if (!jwk) {
    return false;
  }
  std::string kid(lp.header.StringAt("kid"));
  // A relative key id is completed with the issuer: "#gx" from did:web:org.example becomes
  // did:web:org.example#gx.
  if (kid.starts_with('#')) {
    kid = lp.issuer + kid;
  }
  json::Value document = json::Value::MakeObject({{"verificationMethod",
                                                    json::Value::MakeArray({json::Value::MakeObject({
                                                        {"id", json::Value::String(kid)},
                                                        {"publicKeyJwk", *jwk},
                                                    })})}});
  // The resolver ignores the DID it is asked for and gives the local document, so the published
  // key plays no part. It refers to `document`, so it must not outlive this function.
  gaiax::Resolver resolve = [&document](std::string_view) -> errors::Result<json::Value> { return document; };
  return gaiax::VerifySignature(lp, resolve).has_value();
}

}  // namespace quorvane::gaiaxcli
