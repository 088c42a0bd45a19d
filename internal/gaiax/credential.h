// Gaia-X credentials: a W3C Verifiable Credential in compact JWS form ("vc+jwt"), parsed once and never
// changed, sorted into one of six kinds, with the one-line summary and validity text that listings show.
//
// The errors of this package are plain: short lower-case texts, a wrapped cause after ": ".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/value.h"
#include "platform/text/time.h"

namespace quorvane::gaiax {

// Kind is what a credential is for. Any value outside the six below behaves like kOther.
enum class Kind {
  kOther = 0,
  kLRN = 1,          // a registration number, signed by the clearing house's Notary
  kLegalPerson = 2,  // signed by the organisation itself
  kTerms = 3,        // the Terms & Conditions, signed by the organisation itself
  kCompliance = 4,   // signed by the clearing house's Compliance service
  kMembership = 5,   // a trust registry's membership credential
};

// The kind order of every walk over the kinds: opening a wallet, listing, publishing.
inline constexpr std::array<Kind, 5> kKindOrder = {Kind::kLRN, Kind::kLegalPerson, Kind::kTerms,
                                                   Kind::kCompliance, Kind::kMembership};

// String is the kind's name: "Other", "LRN", "LegalPerson", "T&C", "Compliance", "GC Membership".
std::string_view String(Kind kind);
// FileName is the kind's wallet file ("lrn.jwt", ...); empty for kOther.
std::string_view FileName(Kind kind);
// Public tells whether a copy may be published on the organisation's web site (not so the membership).
bool Public(Kind kind);
// KindOf sorts a list of credential types; the first matching rule wins (Compliance before LegalPerson
// before T&C before membership before the registration-number types).
Kind KindOf(const std::vector<std::string>& types);

// ValidityText is the verdict of Credential::Validity.
struct ValidityText {
  bool valid = false;
  std::string text;
};

struct Credential {
  std::string raw;      // the token as parsed, trimmed; what the wallet stores and signatures cover
  json::Value header;   // the protected header, an object
  json::Value payload;  // the claims, an object; numbers keep their literal text
  Kind kind = Kind::kOther;
  std::vector<std::string> types;  // the claims' "type"
  std::string id;                  // the claims' "id" when it is a string
  std::string issuer;              // "issuer", or the "id" of an "issuer" object; never empty once parsed
  // The validity: "validFrom" and "validUntil" (RFC 3339; a date alone counts from the start or to the end
  // of that day in UTC, a time without a zone is in UTC), narrowed by the JWT's "nbf" and "exp" where those
  // are stricter. Zero when there is no such bound or it is unreadable.
  text::Time valid_from;
  text::Time valid_until;
  // The first of those four members that is there but cannot be read ("validUntil"); such a credential is
  // never valid. Empty when every bound was read.
  std::string unreadable;

  // Kid is the header's "kid"; one that begins with "#" is taken relative to the issuer.
  std::string Kid() const;
  // Alg is the header's "alg" when it is a string, else empty.
  std::string Alg() const;
  // Subject is "credentialSubject" when an object, the first element of a list when that is an object,
  // else an empty object. Every read of a subject member goes through it.
  const json::Value& Subject() const;
  // Str is the subject's member `name` when it is a string, else empty.
  std::string Str(std::string_view name) const;
  // HolderHint is whose credential this says it is: the issuer of a LegalPerson or T&C credential, the
  // subject of a membership credential, empty for the other kinds.
  std::string HolderHint() const;
  // Summary is the one line that listings show.
  std::string Summary() const;
  // Validity tells whether the credential is valid at `now` and says how long it stays so: "%s unreadable"
  // (the member), "not yet valid", "expired <date>", or "valid" and the days left.
  ValidityText Validity(const text::Time& now) const;
};

// Parse reads a compact token. White space and double quotes around it are dropped (a token returned as a
// JSON string, or a file's trailing newline). The header and the claims are each one JSON object with
// nothing after it, and a header that names critical extensions ("crit") is refused: none is understood
// here. Failures: "not a compact JWT (%d parts)", "header: %w", "payload: %w", "credential has no issuer".
errors::Result<Credential> Parse(std::string_view token);

// HostOf is the host behind an issuer: of a did:web DID its host (an encoded port decoded), of a URL its
// host and port, anything else as it is.
std::string HostOf(std::string_view issuer);

// DecodeSegment decodes one token segment: base64url, trailing "=" dropped first.
errors::Result<std::string> DecodeSegment(std::string_view segment);

// TrimToken is step one of Parse: white space, then double quotes, then white space off both ends.
std::string_view TrimToken(std::string_view text);

// ParseObject reads the first JSON value of `text`, which must be an object; null reads as an empty one.
// With `whole`, nothing but white space may follow that value.
errors::Result<json::Value> ParseObject(std::string_view text, bool whole = false);

// DateText writes a time's date, in its own zone offset, as "2006-01-02".
std::string DateText(const text::Time& t);

}  // namespace quorvane::gaiax
