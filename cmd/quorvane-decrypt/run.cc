/*
 * Runs one decryption for the console: the presenter shows the request, the encryptor works with
 * the two callbacks given to it, and the presenter then shows the result with its sender check,
 * unless an error is printed instead.
 */
#include "cmd/quorvane-decrypt/run.h"

#include <iostream>

#include "cmd/quorvane-decrypt/replace_question.h"
#include "internal/config/config.h"
#include "internal/console/error_line.h"
#include "internal/encryptor/decrypt.h"
#include "internal/setup/settled_keys.h"

namespace quorvane::decrypt {

int RunDecrypt(const Request& request, Presenter& presenter) {
  presenter.Inputs(request);
  const encryptor::Options options{
      .may_replace = MayReplace,
      .finish_staged_keys = [] { return setup::FinishForReader(config::QuorvaneDir(), std::cout); }};
  auto result = encryptor::Decrypt({.enc_path = request.enc_path,
                                    .meta_path = request.meta,
                                    .profile = request.profile,
                                    .key_path = request.key,
                                    .output_dir = request.out},
                                   options);
  // Progress lines still in the buffer go out before the error line or the presenter's text.
  std::cout << std::flush;
  if (!result) {
    console::PrintError(result.error());
    return 1;
  }
  presenter.Decrypted(request, *result, CheckSender(*result));
  return 0;
}

}  // namespace quorvane::decrypt
