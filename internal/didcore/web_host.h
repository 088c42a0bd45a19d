// The host of a did:web DID: one rule for every package that takes such a DID apart, apart from the document
// model and resolution so that the packages below them (config's identity ids, the DNS checks) use it too.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::didcore {

inline constexpr std::string_view kWebPrefix = "did:web:";

// What WebHost gives for a text that does not begin with "did:web:".
enum class OtherText {
  kDomain,  // a domain as a user names it: read as the part after "did:web:" is
  kNoHost,  // "": another DID method, or no DID at all, has no did:web host
};

// WebHost is the did:web host of a DID as written: the text after "did:web:" up to the first ":"
// ("did:web:Acme.Example%3A8443:sales" gives "Acme.Example%3A8443"; the port stays written "%3A"). Nothing is
// checked: DIDToURL says whether the host leads where it should.
std::string WebHost(std::string_view did, OtherText other = OtherText::kDomain);

}  // namespace quorvane::didcore
