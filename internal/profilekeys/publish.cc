#include "internal/profilekeys/publish.h"

#include <ostream>
#include <string>
#include <vector>

#include "internal/config/environment.h"
#include "internal/console/safe_text.h"
#include "internal/setup/api_client.h"
#include "internal/setup/install.h"
#include "internal/vrfy/vrfy.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::profilekeys {

errors::Status PushProfileDID(const config::Config& config, const config::Profile& profile,
                              std::string_view profile_name, const didcore::DIDDocument& doc, std::string_view bytes,
                              const std::filesystem::path& document_path, Progress& progress) {
  const config::Identity* identity = config.IdentityFor(profile);
  if (identity == nullptr) {
    return {};  // self-managed: there is no upload channel
  }
  progress.out << "\n  Pushing updated DID to Quorvane managed service...\n" << std::flush;
  // An environment that cannot be settled ends the command here, as it always has: the caller reports it.
  auto resolved = config::ResolveEnvironment();
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  std::string host(resolved->environment.APIHost());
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
          progress.err << console::Sprintf("  Warning: failed to push %s: %v\n", c.name, sent.error()) << std::flush;
        }
      }
    }
  } else {
    pushed = client.PushDIDDocument(identity->customer_id, doc, profile_name);
  }
  if (!pushed) {
    progress.err << console::Sprintf("  Warning: failed to push DID: %v\n", pushed.error()) << std::flush;
    progress.out << console::Sprintf("  You can push manually later with: quorvane-setup --push %s\n", profile_name)
              << std::flush;
    return {};
  }
  progress.out << "  \u2713 DID document + manifests pushed to managed service\n" << std::flush;
  return {};
}

}  // namespace quorvane::profilekeys
