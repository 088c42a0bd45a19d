/*
 * Judges ids, texts, DIDs and entity tags by their bytes and keeps no state between calls. The DID
 * checks stack: CheckEnrolledMemberDID runs CheckMemberDID, which runs CheckServiceDID, and each
 * later step relies on what the earlier one proved, so the order must stay. Text and DID checks
 * measure length first, because TooLong gives only a size while ServiceFieldError quotes the
 * value. Both refusals say that nothing was written, so a caller has to run these checks before it
 * stores any part of an answer.
 */
#include "internal/setup/answer_checks.h"

#include <algorithm>

#include "internal/config/config.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/install.h"
#include "platform/http/url.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setup {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// ValidIdSegment: a non-empty part of a DID's method-specific id, of id characters and %-escapes.
bool ValidIdSegment(std::string_view part) {
  // An empty part comes from "::" or a trailing ":", as in "did:web:acme.example:user:".
  if (part.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      // Both hex digits must lie inside the part: in "a%2" the "%" is at 1 and 1 + 2 reaches the
      // size 3, so it is refused before any read past the end.
      if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
        return false;
      }
      // Steps over the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else if (!IsIdChar(part[i])) {
      return false;
    }
  }
  return true;
}

// BidiAt gives the length of the bidirectional formatting character `text` holds at `i` in UTF-8, 0 for
// none: U+061C (D8 9C), U+200E and U+200F (E2 80 8E/8F), U+202A to U+202E (E2 80 AA to AE), U+2066 to
// U+2069 (E2 81 A6 to A9).
std::size_t BidiAt(std::string_view text, std::size_t i) {
  // `i` must be below the size. The cast matters where char is signed: byte D8 would be negative
  // there and never equal 0xD8.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (at(i) == 0xD8 && i + 1 < text.size() && at(i + 1) == 0x9C) {
    return 2;
  }
  if (at(i) != 0xE2 || i + 2 >= text.size()) {
    return 0;
  }
  const unsigned char b1 = at(i + 1);
  const unsigned char b2 = at(i + 2);
  // The ranges are tight, so neighbours stay ordinary text: E2 80 90, a hyphen, gives 0.
  const bool marks = b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE));
  const bool isolates = b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
  return marks || isolates ? 3 : 0;
}

// TooLong is the refusal of a text longer than the service may store; the value itself is not shown.
errors::Status TooLong(std::string_view field, std::string_view value) {
  return errors::Failf("the enrolment service sent an unusable %s of %d bytes (longer than %d); nothing was written",
                       field, value.size(), kMaxServiceTextBytes);
}

// NamesAnother tells whether a member DID's path part, its escapes undone, would lead its document to
// another's place: ".", ".." or ".well-known" in any case.
bool NamesAnother(std::string_view part) {
  // Decoding comes first, so "%2e%2E" is compared as ".." and "%2ewell-known" as ".well-known".
  const std::string plain = http::PercentDecode(part);
  return plain == "." || plain == ".." || text::EqualFoldASCII(plain, ".well-known");
}

}  // namespace

errors::Status CheckAccountID(std::string_view what, std::string_view id) {
  // all_of holds for an empty id, hence the separate test for one. The ranges are spelled out so
  // that the locale has no say.
  const bool plain = !id.empty() && id.size() <= kMaxAccountID && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) {
    return errors::Failf("%s %q is not an account id: want 1 to 64 ASCII letters, digits and \"-\"", what, id);
  }
  return {};
}

bool IsProfileLabel(std::string_view label) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The empty test has to stand first, since front() on an empty view is undefined.
  return !label.empty() && lower(label.front()) &&
         std::all_of(label.begin(), label.end(), [&](char c) { return lower(c) || digit(c); });
}

bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tab, CR and LF are below 0x20 too, so a text that passes is a single line.
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
    // Moving one byte at a time is enough: in valid UTF-8 the later bytes of a character are 80 to
    // BF and can't be taken for a leading C2, D8 or E2.
    if (BidiAt(text, i) != 0) {
      return true;
    }
  }
  return false;
}

errors::Error ServiceFieldError(std::string_view field, std::string_view value, std::string_view why) {
  return errors::Newf("the enrolment service sent an unusable %s %q (%s); nothing was written", field, value, why);
}

errors::Status CheckServiceText(std::string_view field, std::string_view value, bool required) {
  if (required && value.empty()) {
    return std::unexpected(ServiceFieldError(field, value, "empty"));
  }
  // The limit is inclusive: 4096 bytes pass, 4097 do not.
  if (value.size() > kMaxServiceTextBytes) {
    return TooLong(field, value);
  }
  if (HasControl(value)) {
    return std::unexpected(ServiceFieldError(field, value, "control characters"));
  }
  return {};
}

errors::Status CheckServiceID(std::string_view field, std::string_view id) {
  // CheckAccountID's own error is dropped; its rule is used, but the refusal is worded as one of a
  // service field.
  if (!CheckAccountID(field, id)) {
    return std::unexpected(ServiceFieldError(field, id, "want 1 to 64 ASCII letters, digits and \"-\""));
  }
  return {};
}

errors::Status CheckServiceDID(std::string_view field, std::string_view did) {
  if (did.size() > kMaxServiceTextBytes) {
    return TooLong(field, did);
  }
  constexpr std::string_view kPrefix = "did:web:";
  // The prefix is tested first, which also makes the substr below valid.
  bool valid = did.starts_with(kPrefix) && didcore::DIDToURL(did).has_value();
  if (valid) {
    std::string_view rest = did.substr(kPrefix.size());
    // Walks the parts between colons: "acme.example:user:ann" gives "acme.example", "user" and
    // "ann". The host is held to the same characters, so a port has to be written as %3A.
    for (std::size_t start = 0; valid;) {
      const std::size_t colon = rest.find(':', start);
      // Without a further colon the length is npos, which takes the rest. After a trailing colon
      // `start` equals the size, and substr gives an empty part rather than throwing.
      valid = ValidIdSegment(rest.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) {
        break;
      }
      start = colon + 1;
    }
  }
  if (!valid) {
    return std::unexpected(ServiceFieldError(field, did, "not a valid did:web DID"));
  }
  return {};
}

errors::Status CheckMemberDID(std::string_view field, std::string_view did, std::string_view org_did) {
  if (auto checked = CheckServiceDID(field, did); !checked) {
    return checked;
  }
  // An empty host is refused below, or two DIDs without a host would count as being on the same
  // one.
  const std::string host = config::DIDWebHost(org_did);
  // The organisation's host, and a path of the member's own after it.
  const bool under = !host.empty() && config::DIDWebHost(did) == host &&
                     did.find(':', std::string_view("did:web:").size()) != std::string_view::npos;
  if (!under) {
    return std::unexpected(
        ServiceFieldError(field, did, text::Sprintf("not under the organisation's domain, %s", org_did)));
  }
  // The colon is known to exist, as `under` required it. For "did:web:acme.example:user:ann" it is
  // at 20 and the path is "user:ann".
  std::string_view path = did.substr(did.find(':', std::string_view("did:web:").size()) + 1);
  for (std::size_t start = 0;;) {
    const std::size_t colon = path.find(':', start);
    // Each part is judged whole: ".." is refused, "..." is not.
    if (NamesAnother(path.substr(start, colon == std::string_view::npos ? colon : colon - start))) {
      return std::unexpected(ServiceFieldError(field, did, "a part of its path leads out of the member's own place"));
    }
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  return {};
}

errors::Status CheckEnrolledMemberDID(std::string_view field, std::string_view did, std::string_view org_did) {
  if (auto checked = CheckMemberDID(field, did, org_did); !checked) {
    return checked;
  }
  // Runs on a DID already found valid and under the organisation, so the marker alone can't let in
  // "did:web:acme.example:user:..".
  if (!HasOwnDocumentFolder(did)) {
    return std::unexpected(ServiceFieldError(
        field, did, "no \":user:\" or \":public:\" part: its document would replace the organisation's did.json"));
  }
  return {};
}

errors::Status CheckTrustRegistries(const std::vector<SyncTrustRegistry>& registries) {
  // Stops at the first bad registry; an empty list passes.
  for (const SyncTrustRegistry& r : registries) {
    if (auto checked = CheckServiceDID("trust registry DID", r.did); !checked) {
      return checked;
    }
    // Pointers spare a copy of each string. None of the three is required, so empty ones pass.
    for (auto [field, value] : {std::pair{"trust registry name", &r.name},
                                std::pair{"trust registry endpoint", &r.endpoint},
                                std::pair{"trust registry query token", &r.query_token}}) {
      if (auto checked = CheckServiceText(field, *value); !checked) {
        return checked;
      }
    }
  }
  return {};
}

bool IsEntityTag(std::string_view etag) {
  // The "W/" and the quotes count towards the limit.
  if (etag.size() > kMaxServiceTextBytes) {
    return false;
  }
  if (etag.starts_with("W/")) {
    etag.remove_prefix(2);
  }
  // A lone quote both starts and ends with one; without the size test, size() - 2 would wrap
  // round.
  if (etag.size() < 2 || !etag.starts_with('"') || !etag.ends_with('"')) {
    return false;
  }
  // 0x22, the quote, is left out, as are space and bytes above 0x7e. Nothing between the quotes is
  // accepted.
  return std::ranges::all_of(etag.substr(1, etag.size() - 2),
                             [](char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e); });
}

}  // namespace quorvane::setup
