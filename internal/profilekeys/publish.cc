/*
 * Sends a changed DID document to the managed service for a profile that belongs to an identity.
 * The host comes from the resolved environment unless the identity names its own, and a single
 * push carries the document with its path. Failures of the three uploads are only reported on the
 * progress streams, so the caller sees success once the environment is settled.
 */
#include "internal/profilekeys/publish.h"

#include <ostream>
#include <string>

#include "internal/config/environment.h"
#include "internal/console/safe_text.h"
#include "internal/setup/api_client.h"
#include "internal/setup/document_upload.h"
#include "platform/text/format.h"

namespace quorvane::profilekeys {

errors::Status PushProfileDID(const config::Config& config, const config::Profile& profile,
                              std::string_view profile_name, const didcore::DIDDocument& doc, std::string_view bytes,
                              const std::filesystem::path& document_path, const console::Progress& progress) {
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

  const setup::DocumentPushed sent = setup::PushDocument(client, {.name = std::string(profile_name),
                                                                   .individual = profile.key_type == "individual",
                                                                   .customer_id = identity->customer_id,
                                                                   .document = doc,
                                                                   .bytes = std::string(bytes),
                                                                   .path = document_path});
  // The sidecar and the history are warned about one by one; neither decides how the command ends.
  // The error is read only in the failed state.
  for (const auto& [file, name] : {std::pair{&sent.sidecar, "did.json.vrfy"}, {&sent.history, "did.json.vrfy.log"}}) {
    if (file->state == setup::FilePushed::State::kFailed) {
      progress.err << console::Sprintf("  Warning: failed to push %s: %v\n", name, *file->error) << std::flush;
    }
  }
  const errors::Status& pushed = sent.document;
  // The document's own upload picks the closing lines. A failure still returns success, because
  // the files on disk are already in place and can be pushed again by hand.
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
