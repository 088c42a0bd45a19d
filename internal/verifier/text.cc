#include "internal/verifier/text.h"

#include "internal/dns/check.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::verifier {
namespace {

constexpr std::string_view kDidWebPrefix = "did:web:";

}  // namespace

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
      text::TerminalSafe(domain, text::Controls::kDrop));
}

std::string Plural(long long count, std::string_view singular, std::string_view plural) {
  return text::Sprintf("%d %s", count, count == 1 ? singular : plural);
}

}  // namespace quorvane::verifier
