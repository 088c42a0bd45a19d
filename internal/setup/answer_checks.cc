#include "internal/setup/answer_checks.h"

#include <algorithm>

#include "internal/config/config.h"
#include "internal/didcore/resolve.h"
#include "platform/text/format.h"

namespace quorvane::setup {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// ValidIdSegment: a non-empty part of a DID's method-specific id, of id characters and %-escapes.
bool ValidIdSegment(std::string_view part) {
  if (part.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!IsIdChar(part[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

errors::Status CheckAccountID(std::string_view what, std::string_view id) {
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
  return !label.empty() && lower(label.front()) &&
         std::all_of(label.begin(), label.end(), [&](char c) { return lower(c) || digit(c); });
}

bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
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
  if (HasControl(value)) {
    return std::unexpected(ServiceFieldError(field, value, "control characters"));
  }
  return {};
}

errors::Status CheckServiceID(std::string_view field, std::string_view id) {
  if (!CheckAccountID(field, id)) {
    return std::unexpected(ServiceFieldError(field, id, "want 1 to 64 ASCII letters, digits and \"-\""));
  }
  return {};
}

errors::Status CheckServiceDID(std::string_view field, std::string_view did) {
  constexpr std::string_view kPrefix = "did:web:";
  bool valid = did.starts_with(kPrefix) && didcore::DIDToURL(did).has_value();
  if (valid) {
    std::string_view rest = did.substr(kPrefix.size());
    for (std::size_t start = 0; valid;) {
      const std::size_t colon = rest.find(':', start);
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
  const std::string host = config::DIDWebHost(org_did);
  // The organisation's host, and a path of the member's own after it.
  const bool under = !host.empty() && config::DIDWebHost(did) == host &&
                     did.find(':', std::string_view("did:web:").size()) != std::string_view::npos;
  if (!under) {
    return std::unexpected(
        ServiceFieldError(field, did, text::Sprintf("not under the organisation's domain, %s", org_did)));
  }
  return {};
}

bool IsEntityTag(std::string_view etag) {
  if (etag.starts_with("W/")) {
    etag.remove_prefix(2);
  }
  if (etag.size() < 2 || !etag.starts_with('"') || !etag.ends_with('"')) {
    return false;
  }
  return std::ranges::all_of(etag.substr(1, etag.size() - 2),
                             [](char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e); });
}

}  // namespace quorvane::setup
