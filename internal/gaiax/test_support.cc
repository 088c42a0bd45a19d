#include "internal/gaiax/test_support.h"

#include <chrono>

#include "platform/text/base64.h"
#include "platform/text/format.h"

namespace quorvane::gaiax::testing {
namespace {

using json::Value;

Value Str(std::string_view s) { return Value::String(std::string(s)); }

Value Strings(std::initializer_list<std::string_view> items) {
  Value::Array out;
  for (std::string_view s : items) {
    out.push_back(Str(s));
  }
  return Value::MakeArray(std::move(out));
}

constexpr std::string_view kCredentialsV2 = "https://www.w3.org/ns/credentials/v2";
constexpr std::string_view kGaiaXDevelopment = "https://w3id.org/gaia-x/development#";

Value Method(std::string id, std::string_view controller, Value jwk) {
  return Value::MakeObject({{"id", Value::String(std::move(id))},
                            {"type", Str("JsonWebKey2020")},
                            {"controller", Str(controller)},
                            {"publicKeyJwk", std::move(jwk)}});
}

Value Envelope(std::string_view id, std::initializer_list<std::string_view> types, std::string_view issuer,
               const Span& span, Value subject) {
  return Value::MakeObject({
      {"@context", Value::MakeArray({Str(kCredentialsV2), Str(kGaiaXDevelopment),
                                     Value::MakeObject({{"vcard", Str("http://www.w3.org/2006/vcard/ns#")},
                                                        {"schema", Str("https://schema.org/")}})})},
      {"id", Str(id)},
      {"type", Strings(types)},
      {"issuer", Str(issuer)},
      {"validFrom", Value::String(span.from.FormatRFC3339())},
      {"validUntil", Value::String(span.until.FormatRFC3339())},
      {"credentialSubject", std::move(subject)},
  });
}

}  // namespace

Issuer::Issuer(std::string did)
    : did_(std::move(did)), ec_(EVP_EC_gen("P-256")), ed_(crypto::Ed25519PrivateKey::Generate().value()) {}

Value Issuer::Document() const {
  const auto ed_public = ed_.PublicKey().bytes;
  Value ed_jwk = Value::MakeObject({{"kty", Str("OKP")},
                                    {"crv", Str("Ed25519")},
                                    {"x", Value::String(text::Base64Encode(ed_public, text::Base64::kRawUrl))}});
  return Value::MakeObject({
      {"@context", Strings({"https://www.w3.org/ns/did/v1"})},
      {"id", Str(did_)},
      {"verificationMethod", Value::MakeArray({Method(did_ + "#gx", did_, PublicJWK(ec_.get()).value()),
                                               Method("#active", did_, std::move(ed_jwk))})},
  });
}

std::string Issuer::Sign(const Value& claims) const { return SignJWT(Gx(), did_, "vc+jwt", claims).value(); }

Span ValidFor(int days_left) {
  const text::Time now = text::Time::Now();
  return {now.Add(-std::chrono::hours(24)), now.Add(std::chrono::hours(24) * days_left)};
}

std::string CredentialBase(std::string_view did) {
  std::string host(did.substr(std::string_view("did:web:").size()));
  host = host.substr(0, host.find(':'));
  if (auto port = host.find("%3A"); port != std::string::npos) {
    host.replace(port, 3, ":");
  }
  return "https://" + host + "/.well-known/gaia-x";
}

Value LegalPersonClaims(std::string_view holder, std::string_view legal_name, const Span& span) {
  const std::string base = CredentialBase(holder);
  auto address = [] {
    return Value::MakeObject({{"type", Str("gx:Address")}, {"gx:countryCode", Str("CA")},
                              {"vcard:locality", Str("Montr\u00e9al")}});
  };
  return Envelope(base + "/legal-person.json", {"VerifiableCredential", "gx:LegalPerson"}, holder, span,
                  Value::MakeObject({
                      {"id", Value::String(base + "/legal-person.json#cs")},
                      {"schema:name", Str(legal_name)},
                      {"gx:registrationNumber", Value::MakeObject({{"id", Value::String(base + "/lrn.json#cs")}})},
                      {"gx:headquartersAddress", address()},
                      {"gx:legalAddress", address()},
                  }));
}

Value TermsClaims(std::string_view holder, const Span& span) {
  const std::string base = CredentialBase(holder);
  return Envelope(base + "/terms-and-conditions.json", {"VerifiableCredential", "gx:Issuer"}, holder, span,
                  Value::MakeObject({
                      {"gaiaxTermsAndConditions", Str("067dcac5efd18c1927deb1ffed3feab6d0ad044c0a9a263e6d5d8bdc43224515")},
                      {"id", Value::String(base + "/terms-and-conditions.json#cs")},
                  }));
}

Value LRNClaims(std::string_view notary, std::string_view holder, const Span& span) {
  const std::string base = CredentialBase(holder);
  return Envelope(base + "/lrn.json", {"VerifiableCredential", "gx:CountryCompanyNumber"}, notary, span,
                  Value::MakeObject({
                      {"id", Value::String(base + "/lrn.json#cs")},
                      {"gx:countryCode", Str("CA")},
                      {"gx:countryCompanyNumber", Str("12345678")},
                  }));
}

Value ComplianceClaims(std::string_view compliance, std::string_view holder, const Span& span,
                       std::span<const Credential> vouched) {
  Value::Array listed;
  for (const Credential& c : vouched) {
    listed.push_back(Value::MakeObject({{"type", Str("gx:CompliantCredential")},
                                        {"id", Str(c.id)},
                                        {"digestSRI", Value::String(DigestSRI(c.payload).value())}}));
  }
  const std::string base = CredentialBase(holder);
  return Envelope(base + "/compliance.json", {"VerifiableCredential", "gx:LabelCredential"}, compliance, span,
                  Value::MakeObject({
                      {"id", Value::String(base + "/compliance.json#cs")},
                      {"gx:labelLevel", Str("SC")},
                      {"gx:rulesVersion", Str("CD25.10")},
                      {"gx:compliantCredentials", Value::MakeArray(std::move(listed))},
                  }));
}

Value MembershipClaims(std::string_view registry, std::string_view holder, const Span& span) {
  return Envelope(std::string(registry) + "/memberships/1", {"VerifiableCredential", "GCSupplierMembership"}, registry,
                  span, Value::MakeObject({{"id", Str(holder)}}));
}

Resolver MemoryResolver::AsResolver() const {
  return [documents = documents, calls = calls](std::string_view did) -> errors::Result<Value> {
    ++*calls;
    auto it = documents.find(std::string(did));
    if (it == documents.end()) {
      return errors::Failf("no document for %s", did);
    }
    return it->second;
  };
}

}  // namespace quorvane::gaiax::testing
