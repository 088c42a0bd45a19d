/*
 * Runs the raw encryption and turns its outcome into one line of output and an exit status.
 */
#include "cmd/quorvane-encrypt/direct.h"

#include <iostream>

#include "internal/console/safe_text.h"
#include "internal/encryptor/raw.h"

namespace quorvane::encrypt {

int RunDirect(std::string_view document, std::string_view key_file, std::string_view output) {
  auto sealed = encryptor::EncryptRaw(document, key_file, output);
  if (!sealed) {
    // Indexed by the numeric value of the error's step, so the order must follow that enumeration;
    // a new step needs its text here.
    constexpr std::string_view kFormats[] = {"Error: loading public key: %v\n", "Error: reading file: %v\n",
                                             "Error: %v\n", "Error: writing output: %v\n"};
    std::cerr << console::Sprintf(kFormats[static_cast<int>(sealed.error().step)], sealed.error().error) << std::flush;
    return 1;
  }
  std::cout << console::Sprintf("Encrypted: %s (%d bytes)\n", sealed->path, sealed->size) << std::flush;
  return 0;
}

}  // namespace quorvane::encrypt
