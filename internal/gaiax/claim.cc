/*
 * Turns a participant's declared data into signed credentials and trades them for a Compliance
 * credential over HTTP. ClearingHouseAt derives the two base URLs that Onboard and Record extend
 * with their paths. Onboard fetches the Notary's token, signs the JSON built by LegalPersonClaims
 * and TermsClaims, wraps all three tokens with Presentation, signs that too and posts it. The
 * replies go through the Read functions, which turn a refusal or a malformed body into an error.
 * The documents refer to each other by ids built on one base, so a changed file name or "#cs"
 * suffix must change everywhere it is used.
 */
#include "internal/gaiax/claim.h"

#include <algorithm>

#include "platform/http/url.h"
#include "platform/json/binding.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

using json::Value;

Value Str(std::string_view s) { return Value::String(std::string(s)); }

// Carries a slash at both ends: it is appended straight to the notary base, which must not end in
// one, and the encoded number follows directly.
constexpr std::string_view kRegistrationPath = "/registration-numbers/country-company-number/";

// The registration number itself is not written here. The subject only points at
// "<base>/lrn.json#cs", which must equal the subjectId that Onboard sends to the Notary.
Value LegalPersonClaims(const Participant& p, std::string_view base, std::string_view from, std::string_view until) {
  const std::string id = std::string(base) + "/legal-person.json";
  Value address = Value::MakeObject({{"type", Str("gx:Address")}, {"gx:countryCode", Str(p.country)}});
  // An empty locality leaves the member out altogether instead of writing an empty string.
  if (!p.locality.empty()) {
    address.Set("vcard:locality", Str(p.locality));
  }
  // The one address serves as both headquarters and legal address, so it is passed by copy twice
  // and must not be moved into the first.
  Value subject = Value::MakeObject({
      {"id", Str(id + "#cs")},
      {"schema:name", Str(p.legal_name)},
      {"gx:registrationNumber", Value::MakeObject({{"id", Str(std::string(base) + "/lrn.json#cs")}})},
      {"gx:headquartersAddress", address},
      {"gx:legalAddress", address},
  });
  // The object at the end defines the "vcard" and "schema" prefixes; without it "vcard:locality"
  // and "schema:name" would have no meaning in JSON-LD.
  Value context = Value::MakeArray({Str(kCredentialsContext), Str(kGaiaXContext),
                                    Value::MakeObject({{"vcard", Str(kVCardContext)}, {"schema", Str(kSchemaContext)}})});
  return Value::MakeObject({
      {"@context", std::move(context)},
      {"id", Str(id)},
      {"type", Value::StringArray({"VerifiableCredential", "gx:LegalPerson"})},
      {"issuer", Str(p.did)},
      {"validFrom", Str(from)},
      {"validUntil", Str(until)},
      {"credentialSubject", std::move(subject)},
  });
}

// Needs no prefix object in its context, since no "vcard:" or "schema:" name occurs in it.
Value TermsClaims(const Participant& p, std::string_view base, std::string_view from, std::string_view until) {
  const std::string id = std::string(base) + "/terms-and-conditions.json";
  return Value::MakeObject({
      {"@context", Value::StringArray({kCredentialsContext, kGaiaXContext})},
      {"id", Str(id)},
      {"type", Value::StringArray({"VerifiableCredential", "gx:Issuer"})},
      {"issuer", Str(p.did)},
      {"validFrom", Str(from)},
      {"validUntil", Str(until)},
      {"credentialSubject", Value::MakeObject({{"gaiaxTermsAndConditions", Str(kTermsHash)}, {"id", Str(id + "#cs")}})},
  });
}

std::size_t Dots(std::string_view s) { return static_cast<std::size_t>(std::ranges::count(s, '.')); }

}  // namespace

// Has no trailing slash; callers append "/lrn.json" and the like.
std::string Participant::CredentialBase() const { return "https://" + domain + "/.well-known/gaia-x"; }

// All four keys are present even when a token is still empty.
std::map<std::string, std::string> Claim::Tokens() const {
  return {{"lrn.jwt", lrn},
          {"legal-person.jwt", legal_person},
          {"terms-and-conditions.jwt", terms},
          {"compliance.jwt", compliance}};
}

ClearingHouse ClearingHouseAt(std::string_view domain) {
  std::string_view d = domain;
  if (d.starts_with("https://")) {
    d.remove_prefix(8);
  }
  if (d.starts_with("http://")) {
    d.remove_prefix(7);
  }
  if (d.ends_with('/')) {
    d.remove_suffix(1);
  }
  ClearingHouse house;
  house.notary = "https://notary." + std::string(d) + "/v2";
  house.compliance = "https://compliance." + std::string(d) + "/v2";
  house.http.timeout = kClearingHouseTimeout;
  return house;
}

// Tokens are embedded as they are, without being parsed; an empty list gives an empty credential
// array.
Value Presentation(std::string_view did, const std::vector<std::string>& tokens, const text::Time& now,
                   std::chrono::seconds validity) {
  Value::Array envelopes;
  for (const std::string& token : tokens) {
    envelopes.push_back(Value::MakeObject({
        {"@context", Str(kCredentialsContext)},
        {"type", Str("EnvelopedVerifiableCredential")},
        {"id", Str("data:application/vc+jwt," + token)},
    }));
  }
  return Value::MakeObject({
      {"@context", Value::StringArray({kCredentialsContext})},
      {"type", Str("VerifiablePresentation")},
      {"issuer", Str(did)},
      {"validFrom", Str(ISO(now))},
      {"validUntil", Str(ISO(now.Add(validity)))},
      {"verifiableCredential", Value::MakeArray(std::move(envelopes))},
  });
}

// One `now` dates both credentials and the presentation, so their validity periods agree. The
// Notary is asked first, so a refused number ends the run before anything is signed. `progress`
// must hold a callable, because calling an empty std::function throws.
errors::Result<Claim> ClearingHouse::Onboard(const Signer& signer, const text::Time& now, const Progress& progress,
                                             const Participant& p) const {
  const std::string base = p.CredentialBase();
  const std::string from = ISO(now);
  const std::string until = ISO(now.Add(kCredentialValidity));
  Claim claim;

  const std::string lrn_id = base + "/lrn.json";
  // The number is encoded as a single path segment: "CA/77" becomes "CA%2F77" and cannot add a
  // level to the path.
  const std::string notary_url = notary + std::string(kRegistrationPath) + http::PercentEncode(p.registration) + "?" +
                                 http::EncodeQuery({{"subjectId", lrn_id + "#cs"}, {"vcId", lrn_id}});
  auto lrn = DoHTTP(&http, "GET", notary_url, std::nullopt, "", "");
  if (!lrn) {
    return errors::FailWrap(std::move(lrn.error()), "notary");
  }
  auto lrn_token = ReadNotaryReply(*lrn, p.registration);
  if (!lrn_token) {
    return std::unexpected(std::move(lrn_token.error()));
  }
  claim.lrn = std::move(*lrn_token);
  progress("Notary signed your registration number");

  auto legal_person = SignJWT(signer, p.did, "vc+jwt", LegalPersonClaims(p, base, from, until));
  if (!legal_person) {
    return std::unexpected(std::move(legal_person.error()));
  }
  claim.legal_person = std::move(*legal_person);
  auto terms = SignJWT(signer, p.did, "vc+jwt", TermsClaims(p, base, from, until));
  if (!terms) {
    return std::unexpected(std::move(terms.error()));
  }
  claim.terms = std::move(*terms);
  progress("signed LegalPerson and Terms & Conditions with " + Fragment(signer.Kid()));

  Value vp = Presentation(p.did, {claim.legal_person, claim.terms, claim.lrn}, now,
                          std::chrono::duration_cast<std::chrono::seconds>(kCredentialValidity));
  auto vp_token = SignJWT(signer, p.did, "vp+jwt", vp);
  if (!vp_token) {
    return std::unexpected(std::move(vp_token.error()));
  }
  // The vcid chooses the id that the Compliance credential will bear, beside the organisation's
  // other ids under the same base.
  const std::string compliance_url = compliance + "/api/credential-offers/standard-compliance?vcid=" +
                                     http::PercentEncode(base + "/compliance.json");
  auto answer = DoHTTP(&http, "POST", compliance_url, *vp_token, "application/vp+jwt", "");
  if (!answer) {
    return errors::FailWrap(std::move(answer.error()), "compliance");
  }
  auto compliance_token = ReadComplianceReply(*answer);
  if (!compliance_token) {
    return std::unexpected(std::move(compliance_token.error()));
  }
  claim.compliance = std::move(*compliance_token);
  return claim;
}

errors::Result<CorporationRecord> ClearingHouse::Record(std::string_view number) const {
  const std::string url = notary + std::string(kRegistrationPath) + http::PercentEncode(number) + "/record";
  auto answer = DoHTTP(&http, "GET", url, std::nullopt, "", "");
  if (!answer) {
    return errors::FailWrap(std::move(answer.error()), "notary");
  }
  return ReadRecordReply(*answer, number);
}

// Unquote lets the token arrive either as a JSON string or bare with white space around it.
errors::Result<std::string> ReadNotaryReply(const HttpReply& reply, std::string_view registration) {
  if (reply.status != 200) {
    return errors::Failf("the Notary refused %s: %s", registration, ErrorMessage(reply.body));
  }
  return Unquote(reply.body);
}

errors::Result<std::string> ReadComplianceReply(const HttpReply& reply) {
  if (reply.status != 200 && reply.status != 201) {
    return errors::Failf("Compliance refused the claim: %s", ErrorMessage(reply.body));
  }
  std::string token = Unquote(reply.body);
  // A success status can still carry something other than a token: {"ok":true} has no dots and is
  // refused, while a.b.c has two and passes. The message quotes at most 200 bytes of it.
  if (Dots(token) != 2) {
    return errors::Failf("unexpected answer from Compliance: %.200s", token);
  }
  return token;
}

// The status is checked before the body is decoded, so an error page is reported by its HTTP code
// and not as an invalid record.
errors::Result<CorporationRecord> ReadRecordReply(const HttpReply& reply, std::string_view number) {
  if (reply.status != 200) {
    return errors::Failf("the Notary has no corporation record for %s (HTTP %d)", number, reply.status);
  }
  auto record = json::DecodeText<CorporationRecord>(reply.body);
  if (!record) {
    return errors::FailWrap(std::move(record.error()), "the Notary returned an invalid record");
  }
  return record;
}

}  // namespace quorvane::gaiax
