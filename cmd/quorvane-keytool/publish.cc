#include "cmd/quorvane-keytool/publish.h"

#include <string>
#include <vector>

namespace quorvane::keytool {

std::string DIDWebURL(std::string_view did) {
  constexpr std::string_view kPrefix = "did:web:";
  if (!did.starts_with(kPrefix)) {
    return "";
  }
  std::vector<std::string_view> parts;
  for (std::string_view rest = did.substr(kPrefix.size());;) {
    const std::size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  if (parts.front().empty()) {
    return "";
  }
  std::string host;
  for (std::string_view h = parts.front();;) {
    const std::size_t port = h.find("%3A");
    host += h.substr(0, port);
    if (port == std::string_view::npos) {
      break;
    }
    host += ':';
    h.remove_prefix(port + 3);
  }
  if (parts.size() == 1) {
    return "https://" + host + "/.well-known/did.json";
  }
  std::string url = "https://" + host;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    url += "/";
    url += parts[i];
  }
  return url + "/did.json";
}

void PushProfileDID(const config::Config& config, const config::Profile& profile, std::string_view profile_name,
                    const didcore::DIDDocument& doc, std::string_view bytes,
                    const std::filesystem::path& document_path) {
  // Self-managed profiles have no upload channel. The upload of enrolled ones follows with the enrolment
  // service client.
  if (config.IdentityFor(profile) == nullptr) {
    return;
  }
  (void)profile_name;
  (void)doc;
  (void)bytes;
  (void)document_path;
}

}  // namespace quorvane::keytool
