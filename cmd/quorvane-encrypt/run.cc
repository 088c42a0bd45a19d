/*
 * Performs one encryption between the two presenter calls and turns its outcome into the exit
 * status; on failure the second call is skipped.
 */
#include "cmd/quorvane-encrypt/run.h"

#include <iostream>

#include "internal/console/error_line.h"

namespace quorvane::encrypt {

int RunEncrypt(const Request& request, Presenter& presenter) {
  presenter.Inputs(request);
  auto files = encryptor::Encrypt({.document = request.document,
                                   .recipient = request.recipient,
                                   .key_id = request.key,
                                   .output = request.out,
                                   .sender_profile = request.profile});
  // Pushes out buffered progress lines before an error goes to standard error.
  std::cout << std::flush;
  if (!files) {
    console::PrintError(files.error());
    return 1;
  }
  presenter.Encrypted(request, *files);
  return 0;
}

}  // namespace quorvane::encrypt
