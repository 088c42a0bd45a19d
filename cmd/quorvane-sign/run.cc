#include "cmd/quorvane-sign/run.h"

#include <iostream>

#include "cmd/quorvane-sign/decide.h"
#include "internal/config/config.h"
#include "internal/console/error_line.h"
#include "internal/setup/settled_keys.h"
#include "platform/files/files.h"

namespace quorvane::sign {
namespace {

int ReportError(const errors::Error& error) {
  console::PrintError(error);
  return 1;
}

}  // namespace

int RunSign(const Request& request, Presenter& presenter) {
  if (ResolveIfExists(request.if_exists, request.document) == "keep") {
    std::cout << console::Sprintf("Kept existing signature: %s\n",
                               request.document + std::string(signer::kSidecarSuffix))
              << std::flush;
    return 0;
  }
  const std::string profile = ResolveProfile(request.profile);
  presenter.Inputs(request, profile);

  auto signer = setup::ReadSettledKeys(config::QuorvaneDir(), std::cout, [&] { return signer::New(profile); });
  std::cout << std::flush;
  if (!signer) {
    return ReportError(signer.error());
  }
  presenter.SignerReady(*signer);
  // The file is checked before anything goes out on the network: a wrong name, a folder or a pipe is said at
  // once, in the words the signing itself would use.
  if (auto opened = files::OpenRegularFile(request.document); !opened) {
    return ReportError(errors::Wrap(std::move(opened.error()), "failed to open file for hashing"));
  }

  if (request.local) {
    presenter.PublicationSkipped();
  } else {
    auto published = signer->VerifyDIDPublished();
    presenter.PublicationChecked(*signer, published ? &*published : nullptr,
                                 published ? nullptr : &published.error());
  }

  auto result = signer->SignWithResult(request.document, {.reason = request.reason,
                                                          .location = request.location,
                                                          .metadata = request.metadata,
                                                          .no_timestamp = request.no_timestamp,
                                                          .require_timestamp = request.require_timestamp});
  if (!result) {
    return ReportError(result.error());
  }
  // What the sidecar lacks besides timestamps is said whatever the presentation.
  for (const std::string& warning : result->warnings) {
    std::cerr << console::Sprintf("Warning: %s\n", warning) << std::flush;
  }
  presenter.Signed(request, *signer, *result);
  return 0;
}

}  // namespace quorvane::sign
