#include "cmd/quorvane-decrypt/run.h"

#include <iostream>

#include "internal/encryptor/decrypt.h"
#include "platform/text/format.h"

namespace quorvane::decrypt {

int RunDecrypt(const Request& request, Presenter& presenter) {
  presenter.Inputs(request);
  auto result = encryptor::Decrypt(request.enc_path, request.meta, request.profile, request.key, request.out);
  std::cout << std::flush;
  if (!result) {
    std::cerr << text::Sprintf("Error: %v\n", result.error()) << std::flush;
    return 1;
  }
  presenter.Decrypted(request, *result, CheckSender(*result));
  return 0;
}

}  // namespace quorvane::decrypt
