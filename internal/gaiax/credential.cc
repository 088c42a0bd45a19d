/*
 * Turns a compact JWT into a Credential and derives what is shown about it: kind, holder, summary
 * and validity. Parse trims the token, decodes header and payload into JSON objects, and fills the
 * types, issuer, time bounds and kind from them. The accessors read the stored header and payload
 * afterwards, so they depend on a completed Parse. Validity takes the current time from its
 * caller, which keeps its answer a function of the credential and that time.
 */
#include "internal/gaiax/credential.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <utility>

#include "internal/didcore/web_host.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

constexpr std::string_view kMiddleDot = " \u00b7 ";
constexpr std::string_view kEllipsis = "\u2026";
// A terms hash is shown by its first digits.
constexpr std::size_t kTermsShown = 12;

bool HasType(const std::vector<std::string>& types, std::initializer_list<std::string_view> wanted) {
  return std::ranges::any_of(types, [&](const std::string& t) { return std::ranges::find(wanted, t) != wanted.end(); });
}

// ReadObject decodes a segment into a JSON object. Nothing may follow the object: a strict reader refuses
// such a segment, so a token that reads one way here must not read another way there.
errors::Result<json::Value> ReadObject(std::string_view segment) {
  auto bytes = DecodeSegment(segment);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  return ParseObject(*bytes, /*whole=*/true);
}

// Bound is one member that limits the validity: absent (the zero time), read, or there but unreadable.
struct Bound {
  // An absent bound and an unreadable one both leave this at the zero time; only the flag tells
  // them apart.
  text::Time time;
  bool unreadable = false;
};

// DateTimeBound reads "validFrom" or "validUntil": RFC 3339, or a date alone or a time without a zone in
// UTC. A null member counts as absent.
Bound DateTimeBound(const json::Value& payload, std::string_view key, text::DateAlone date_alone) {
  // Parse asks for the start of the day for "validFrom" and the end of the day for "validUntil",
  // so a date alone includes that whole day at either end.
  const json::Value* v = payload.Find(key);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  if (!v->is_string()) {
    return {.unreadable = true};
  }
  auto t = text::ParseDateTime(v->text(), date_alone);
  if (!t) {
    return {.unreadable = true};
  }
  return {*t};
}

// NumericDateBound reads the JWT's "nbf" or "exp": a NumericDate of RFC 7519, seconds since 1970 in UTC
// (a fraction allowed), within the years 1 to 9999 that the times of the claims can be written in.
Bound NumericDateBound(const json::Value& payload, std::string_view key) {
  constexpr double kFirst = -62'135'596'800;  // 0001-01-01T00:00:00Z
  constexpr double kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
  const json::Value* v = payload.Find(key);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  // A number written as a JSON string, such as "1700000000", has no value here and counts as
  // unreadable. The range check must also come before the cast below, because converting a double
  // that does not fit an integer is undefined.
  const std::optional<double> seconds = v->is_number() ? v->AsDouble() : std::nullopt;
  if (!seconds || *seconds < kFirst || *seconds > kLast) {
    return {.unreadable = true};
  }
  // Rounding down, not towards zero, keeps the nanoseconds from going negative before 1970: -1.5
  // becomes -2 seconds plus 500,000,000 nanoseconds.
  const double whole = std::floor(*seconds);
  return {text::Time::FromUnix(static_cast<std::int64_t>(whole), static_cast<std::int64_t>((*seconds - whole) * 1e9))};
}

// LaterStart and EarlierEnd give the bound that leaves the shorter validity; the zero time is no bound.
const text::Time& LaterStart(const text::Time& a, const text::Time& b) {
  // With starts of 1 March and 5 March the result is 5 March; with one zero time it is the other,
  // and with two it stays zero. The result refers to one of the arguments, so it must be copied
  // before they go away.
  return a.IsZero() || (!b.IsZero() && a < b) ? b : a;
}
const text::Time& EarlierEnd(const text::Time& a, const text::Time& b) {
  // The mirror case: ends of 1 March and 5 March give 1 March, and a zero time again yields to the
  // other.
  return a.IsZero() || (!b.IsZero() && b < a) ? b : a;
}

// The limit counts bytes of the text itself, and the ellipsis comes on top of it. A text of
// exactly `max` bytes is returned whole.
std::string Cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) {
    return std::string(s);
  }
  return std::string(s.substr(0, max)) + std::string(kEllipsis);
}

std::string LRNSummary(const Credential& c) {
  static constexpr std::string_view kNumbers[] = {"gx:countryCompanyNumber", "gx:vatID", "gx:leiCode", "gx:EORI",
                                                  "gx:EUID", "gx:taxID", "gx:local"};
  // The first member with a value wins, so the order of the list decides when a subject carries
  // several numbers. Country code "CA", company number "1234567" and qualifier "X" give "CA
  // 1234567 (X)", then the middle dot and the issuer's host. Without a number the types are listed
  // instead.
  for (std::string_view member : kNumbers) {
    std::string value = c.Str(member);
    if (value.empty()) {
      continue;
    }
    std::string out;
    if (member == "gx:countryCompanyNumber") {
      out = c.Str("gx:countryCode") + " ";
    }
    out += value;
    if (std::string qualifier = c.Str("gx:companyNumberQualifier"); !qualifier.empty()) {
      out += " (" + qualifier + ")";
    }
    return out + std::string(kMiddleDot) + HostOf(c.issuer);
  }
  return text::Join(c.types, ", ");
}

}  // namespace

std::string_view String(Kind kind) {
  switch (kind) {
    case Kind::kLRN: return "LRN";
    case Kind::kLegalPerson: return "LegalPerson";
    case Kind::kTerms: return "T&C";
    case Kind::kCompliance: return "Compliance";
    case Kind::kMembership: return "GC Membership";
    default: return "Other";
  }
}

// A kind without a file name gives an empty text, which a caller has to check before building a
// path from it.
std::string_view FileName(Kind kind) {
  switch (kind) {
    case Kind::kLRN: return "lrn.jwt";
    case Kind::kLegalPerson: return "legal-person.jwt";
    case Kind::kTerms: return "terms-and-conditions.jwt";
    case Kind::kCompliance: return "compliance.jwt";
    case Kind::kMembership: return "membership.jwt";
    default: return "";
  }
}

// Membership credentials and those of no known kind are not public. A new kind stays that way
// until it is added here.
bool Public(Kind kind) {
  return kind == Kind::kLRN || kind == Kind::kLegalPerson || kind == Kind::kTerms || kind == Kind::kCompliance;
}

// The order of the tests decides when a credential has several types: with both "gx:LegalPerson"
// and "gx:Issuer" it is a legal person. Type names are compared whole, prefix and case included.
Kind KindOf(const std::vector<std::string>& types) {
  if (HasType(types, {"gx:LabelCredential", "gx:ComplianceCredential"})) {
    return Kind::kCompliance;
  }
  if (HasType(types, {"gx:LegalPerson"})) {
    return Kind::kLegalPerson;
  }
  if (HasType(types, {"gx:Issuer"})) {
    return Kind::kTerms;
  }
  if (HasType(types, {"GCSupplierMembership"})) {
    return Kind::kMembership;
  }
  if (HasType(types, {"gx:CountryCompanyNumber", "gx:VatID", "gx:LeiCode", "gx:EORI", "gx:EUID", "gx:TaxID",
                      "gx:LocalRegistrationNumber"})) {
    return Kind::kLRN;
  }
  return Kind::kOther;
}

// Blanks are trimmed twice, because they can stand outside the quotes and inside them. The quotes
// at the two ends need not balance. The result is a view into the caller's text and lasts no
// longer than that does.
std::string_view TrimToken(std::string_view text) {
  text = text::TrimSpace(text);
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  return text::TrimSpace(text);
}

errors::Result<std::string> DecodeSegment(std::string_view segment) {
  // The raw URL alphabet is decoded without padding, so any padding a token carries is taken off
  // first.
  while (!segment.empty() && segment.back() == '=') {
    segment.remove_suffix(1);
  }
  auto bytes = text::Base64Decode(segment, text::Base64::kRawUrl);
  if (!bytes) {
    return errors::Fail(bytes.error().Text());
  }
  return std::string(bytes->begin(), bytes->end());
}

// Only the header and payload are decoded. The signature part is counted but not checked here, so
// a parsed credential says nothing about who signed it.
errors::Result<Credential> Parse(std::string_view token) {
  const std::string_view trimmed = TrimToken(token);
  std::vector<std::string_view> parts;
  // Empty parts are kept and counted: "a..b" has three parts, and an empty token has one, which
  // the count below refuses.
  for (std::size_t start = 0;;) {
    const std::size_t dot = trimmed.find('.', start);
    parts.push_back(trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return errors::Failf("not a compact JWT (%d parts)", parts.size());
  }
  Credential c;
  auto header = ReadObject(parts[0]);
  if (!header) {
    return errors::FailWrap(std::move(header.error()), "header");
  }
  auto payload = ReadObject(parts[1]);
  if (!payload) {
    return errors::FailWrap(std::move(payload.error()), "payload");
  }
  // A token whose header names critical extensions must be refused by a reader that does not understand
  // them (RFC 7515, section 4.1.11), and this one understands none.
  if (header->Find("crit") != nullptr) {
    return errors::Fail("header: it names critical extensions (crit), which this reader does not understand");
  }
  c.header = std::move(*header);
  c.payload = std::move(*payload);

  // The type may be a single string or a list. Entries that are not strings are skipped, and a
  // missing type leaves the list empty, which makes the kind kOther.
  if (const json::Value* type = c.payload.Find("type"); type != nullptr) {
    if (type->is_array()) {
      for (const json::Value& t : type->items()) {
        if (t.is_string()) {
          c.types.push_back(t.text());
        }
      }
    } else if (type->is_string()) {
      c.types.push_back(type->text());
    }
  }
  c.id = std::string(c.payload.StringAt("id"));
  // The issuer may be a string or an object with an "id"; any other shape leaves it empty and
  // fails the check further down.
  if (const json::Value* issuer = c.payload.Find("issuer"); issuer != nullptr) {
    if (issuer->is_string()) {
      c.issuer = issuer->text();
    } else if (issuer->is_object()) {
      c.issuer = std::string(issuer->StringAt("id"));
    }
  }
  // validFrom and validUntil, narrowed by the JWT's nbf and exp where those are stricter (RFC 7519 asks
  // that both be honoured). A bound that is there but unreadable makes the credential not valid.
  const std::pair<std::string_view, Bound> bounds[] = {
      {"validFrom", DateTimeBound(c.payload, "validFrom", text::DateAlone::kStartOfDay)},
      {"validUntil", DateTimeBound(c.payload, "validUntil", text::DateAlone::kEndOfDay)},
      {"nbf", NumericDateBound(c.payload, "nbf")},
      {"exp", NumericDateBound(c.payload, "exp")},
  };
  // The indexes follow the order of the table above: 0 and 2 are the starts, 1 and 3 the ends.
  // Reordering its rows without changing these would mix starts with ends.
  c.valid_from = LaterStart(bounds[0].second.time, bounds[2].second.time);
  c.valid_until = EarlierEnd(bounds[1].second.time, bounds[3].second.time);
  // Only the first unreadable bound is named, in table order. Parsing still succeeds, and Validity
  // reports the credential as not valid.
  for (const auto& [name, bound] : bounds) {
    if (bound.unreadable && c.unreadable.empty()) {
      c.unreadable = name;
    }
  }
  c.kind = KindOf(c.types);
  if (c.issuer.empty()) {
    return errors::Fail("credential has no issuer");
  }
  // The stored token is an owned copy without the surrounding blanks and quotes, since the trimmed
  // view refers to the caller's text.
  c.raw = std::string(trimmed);
  return c;
}

std::string Credential::Kid() const {
  std::string kid(header.StringAt("kid"));
  // A key id that is only a fragment is relative to the issuer: "#k1" from "did:web:example.test"
  // becomes "did:web:example.test#k1". Other ids are returned as written, and a missing one is
  // empty.
  if (kid.starts_with("#")) {
    return issuer + kid;
  }
  return kid;
}

std::string Credential::Alg() const { return std::string(header.StringAt("alg")); }

const json::Value& Credential::Subject() const {
  // The function returns a reference, so the empty object has to outlive the call. The other
  // results point into the payload and last only as long as this credential does.
  static const json::Value kEmpty = json::Value::MakeObject();
  const json::Value* subject = payload.Find("credentialSubject");
  if (subject == nullptr) {
    return kEmpty;
  }
  if (subject->is_object()) {
    return *subject;
  }
  // Of a list of subjects only the first is read, and only when it is an object.
  if (subject->is_array() && !subject->items().empty() && subject->items().front().is_object()) {
    return subject->items().front();
  }
  return kEmpty;
}

std::string Credential::Str(std::string_view name) const { return std::string(Subject().StringAt(name)); }

// For a legal person or terms the hint is the issuer, for a membership it is the subject's id. The
// other kinds give no hint.
std::string Credential::HolderHint() const {
  switch (kind) {
    case Kind::kLegalPerson:
    case Kind::kTerms:
      return issuer;
    case Kind::kMembership:
      return Str("id");
    default:
      return "";
  }
}

std::string Credential::Summary() const {
  switch (kind) {
    case Kind::kLRN:
      return LRNSummary(*this);
    case Kind::kLegalPerson: {
      // "schema:name" takes precedence, and "gx:legalName" is used only when the first is empty.
      std::string name = Str("schema:name");
      return name.empty() ? Str("gx:legalName") : name;
    }
    case Kind::kTerms: {
      std::string terms = Str("gaiaxTermsAndConditions");
      if (terms.empty()) {
        terms = Str("gx:termsAndConditions");
      }
      return "Gaia-X T&C " + Cut(terms, kTermsShown);
    }
    case Kind::kCompliance: {
      std::string out = "label " + Str("gx:labelLevel");
      if (std::string rules = Str("gx:rulesVersion"); !rules.empty()) {
        out += std::string(kMiddleDot) + "rules " + rules;
      }
      return out + std::string(kMiddleDot) + HostOf(issuer);
    }
    case Kind::kMembership:
      return HostOf(issuer);
    default:
      return text::Join(types, ", ");
  }
}

ValidityText Credential::Validity(const text::Time& now) const {
  // This comes first because an unreadable bound was stored as the zero time, which the checks
  // below would take for no limit at all.
  if (!unreadable.empty()) {
    return {false, unreadable + " unreadable"};
  }
  // The start is inclusive and the end exclusive: a credential is valid at exactly its start and
  // expired at exactly its end.
  if (!valid_from.IsZero() && now < valid_from) {
    return {false, "not yet valid"};
  }
  if (valid_until.IsZero()) {
    return {true, "valid"};
  }
  if (!(now < valid_until)) {
    return {false, "expired " + DateText(valid_until)};
  }
  // Whole periods of 24 hours are counted, not calendar days: 23 hours left reads "expires today",
  // and 47 hours left reads "1 day left".
  const auto days = valid_until.Sub(now) / std::chrono::hours(24);
  if (days == 0) {
    return {true, "valid \u00b7 expires today"};
  }
  if (days == 1) {
    return {true, "valid \u00b7 1 day left"};
  }
  return {true, text::Sprintf("valid \u00b7 %d days left", days)};
}

std::string HostOf(std::string_view issuer) {
  if (issuer.starts_with(didcore::kWebPrefix)) {
    // A did:web identifier writes the colon before a port as "%3A", which is turned back for
    // display.
    return text::ReplaceAll(didcore::WebHost(issuer), "%3A", ":");
  }
  // A URL's authority follows "scheme://" (or "//"), up to the path, query or fragment.
  std::size_t start = std::string_view::npos;
  if (issuer.starts_with("//")) {
    start = 2;
  } else if (auto sep = issuer.find("://"); sep != std::string_view::npos && sep > 0) {
    const std::string_view scheme = issuer.substr(0, sep);
    // A URL scheme starts with a letter and goes on with letters, digits, "+", "-" or "."; text
    // that merely contains "://" after something else is returned unchanged at the end.
    const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                       std::ranges::all_of(scheme, [](char ch) {
                         return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
                       });
    if (valid) {
      start = sep + 3;
    }
  }
  if (start != std::string_view::npos) {
    std::string_view authority = issuer.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (!authority.empty()) {
      return std::string(authority);
    }
  }
  return std::string(issuer);
}

errors::Result<json::Value> ParseObject(std::string_view text, bool whole) {
  // With `whole` set, text after the first value is an error; otherwise only the first value is
  // read.
  auto value = whole ? json::Parse(text) : json::ParseFirst(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  // A JSON null is read as an object without members, so a null payload gets past this point and
  // Parse refuses it later for having no issuer.
  if (value->is_null()) {
    return json::Value::MakeObject();
  }
  if (!value->is_object()) {
    return errors::Failf("JSON %s is not an object", json::KindName(value->kind()));
  }
  return std::move(*value);
}

std::string DateText(const text::Time& t) {
  const text::CivilTime c = t.Civil();
  return text::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

}  // namespace quorvane::gaiax
