/*
 * Sorts DIDs by the shape of their text and words the phrases that verdicts share.
 * ControllingDomainDID builds on the other two DID rules: it gives up on hosted identities and on
 * DIDs without a path before it extracts a host.
 */
#include "internal/verifier/text.h"

#include "internal/didcore/web_host.h"
#include "internal/dns/check.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::verifier {

bool IsPathDID(std::string_view did) {
  if (did.starts_with(didcore::kWebPrefix)) {
    did.remove_prefix(didcore::kWebPrefix.size());
  }
  // "did:web:example.com" leaves "example.com" and gives false. "did:key:z6Mk" keeps its prefix,
  // so its own colons give true, which is why ControllingDomainDID checks the prefix as well.
  return did.find(':') != std::string_view::npos;
}

std::string ControllingDomainDID(std::string_view did) {
  if (!HostedIdentityNote(did).empty() || !did.starts_with(didcore::kWebPrefix) || !IsPathDID(did)) {
    return "";
  }
  const std::string domain = didcore::WebHost(did);
  // Catches users domains that get no hosted note because the DID lacks ":user:", such as
  // "did:web:users.example.com:public:x".
  if (domain.empty() || domain.starts_with("users.")) {
    return "";
  }
  return std::string(didcore::kWebPrefix) + domain;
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
