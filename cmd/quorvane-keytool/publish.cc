/*
 * Works out the https address at which a did:web document is served, and uploads a freshly written
 * document for an enrolled profile. The upload settles on a host first, builds one client with the
 * identity's token, and then takes a route chosen by the profile's key type. Its failures are
 * printed and not returned, so a caller cannot tell from the call whether the document arrived.
 */
#include "cmd/quorvane-keytool/publish.h"

#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvane-keytool/profile_files.h"
#include "internal/config/environment.h"
#include "internal/console/safe_text.h"
#include "internal/setup/api_client.h"
#include "internal/setup/install.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::keytool {

std::string DIDWebURL(std::string_view did) {
  constexpr std::string_view kPrefix = "did:web:";
  if (!did.starts_with(kPrefix)) {
    return "";
  }
  // The split on ':' comes before "%3A" is decoded; the other way round, the port would be taken
  // for a path part.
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
  // A DID that is a host alone has its document under /.well-known; with path parts, that folder
  // is not used.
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
  const config::Identity* identity = config.IdentityFor(profile);
  if (identity == nullptr) {
    return;  // self-managed: there is no upload channel
  }
  std::cout << "\n  Pushing updated DID to Quorvane managed service...\n" << std::flush;
  // An environment that cannot be resolved ends the process here with status 1, even when api_url
  // would replace the host. Nothing has been sent by then, but the document is already on disk.
  const std::string environment = setup::MustEnv();
  std::string host(environment == "dev" ? config::Environment::Dev().APIHost()
                                        : config::Environment::Prod().APIHost());
  if (!identity->api_url.empty()) {
    std::string_view url = identity->api_url;
    if (url.starts_with("https://")) {
      url.remove_prefix(8);
    }
    if (url.starts_with("http://")) {
      url.remove_prefix(7);
    }
    host = std::string(url);  // the client speaks https whatever the identity wrote
  }
  const setup::APIClient client = setup::NewAPIClient(host, identity->api_token);

  errors::Status pushed;
  if (profile.key_type == "individual") {
    pushed = client.PushUserFile(profile_name, "did.json", bytes);
    // The companions follow only a document that arrived. One that fails gets its own warning and
    // leaves `pushed` as the document set it.
    if (pushed) {
      const std::filesystem::path sidecar = vrfy::SidecarPath(document_path);
      const struct {
        std::filesystem::path path;
        std::string_view name;
      } kCompanions[] = {{sidecar, "did.json.vrfy"}, {vrfylog::LogPath(sidecar), "did.json.vrfy.log"}};
      for (const auto& c : kCompanions) {
        auto companion = files::ReadFile(c.path);
        if (!companion) {
          continue;  // none yet: nothing to upload
        }
        if (auto sent = client.PushUserFile(profile_name, c.name, *companion); !sent) {
          std::cerr << console::Sprintf("  Warning: failed to push %s: %v\n", c.name, sent.error()) << std::flush;
        }
      }
    }
  } else {
    // This route sends the parsed document under the customer id, not `bytes`.
    pushed = client.PushDIDDocument(identity->customer_id, doc, profile_name);
  }
  if (!pushed) {
    std::cerr << console::Sprintf("  Warning: failed to push DID: %v\n", pushed.error()) << std::flush;
    std::cout << console::Sprintf("  You can push manually later with: quorvane-setup --push %s\n", profile_name)
              << std::flush;
    return;
  }
  std::cout << "  \u2713 DID document + manifests pushed to managed service\n" << std::flush;
}

}  // namespace quorvane::keytool
