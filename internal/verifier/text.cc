#include "internal/verifier/text.h"

#include "internal/dns/check.h"
#include "platform/json/utf8.h"
#include "platform/text/format.h"

namespace quorvane::verifier {
namespace {

constexpr std::string_view kDidWebPrefix = "did:web:";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string SanitizeForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7F) {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = json::detail::Utf8SequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // U+0080..U+009F are encoded C2 80..C2 9F.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c1) {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool IsPathDID(std::string_view did) {
  if (did.starts_with(kDidWebPrefix)) {
    did.remove_prefix(kDidWebPrefix.size());
  }
  return did.find(':') != std::string_view::npos;
}

std::string ControllingDomainDID(std::string_view did) {
  if (!HostedIdentityNote(did).empty() || !did.starts_with(kDidWebPrefix)) {
    return "";
  }
  std::string_view rest = did.substr(kDidWebPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return "";
  }
  std::string_view domain = rest.substr(0, colon);
  if (domain.empty() || domain.starts_with("users.")) {
    return "";
  }
  return std::string(kDidWebPrefix) + std::string(domain);
}

std::string HostedIdentityNote(std::string_view did) {
  if (did.find(":user:") == std::string_view::npos) {
    return "";
  }
  const std::string domain = dns::DomainFromDID(did);
  if (!domain.starts_with("users.")) {
    return "";
  }
  return text::Sprintf(
      " This identity is hosted on %s, a multi-tenant service that issues decentralized identities to "
      "individuals and professionals. Hosting is not endorsement: the operator attests that the identity "
      "controls its keys and that they are bound to it in DNS — not to who the holder is, nor whether they are "
      "worth relying on. Trust in a hosted identity is decided per identity, by you, and is never inherited "
      "from the domain hosting it.",
      SanitizeForDisplay(domain));
}

std::string Plural(long long count, std::string_view singular, std::string_view plural) {
  return text::Sprintf("%d %s", count, count == 1 ? singular : plural);
}

}  // namespace quorvane::verifier
