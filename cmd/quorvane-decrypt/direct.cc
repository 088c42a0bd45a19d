#include "cmd/quorvane-decrypt/direct.h"

#include <iostream>

#include "internal/console/safe_text.h"
#include "internal/encryptor/raw.h"

namespace quorvane::decrypt {

int RunDirect(std::string_view enc_path, std::string_view key_file, std::string_view out) {
  auto opened = encryptor::DecryptRaw(enc_path, key_file, out);
  if (!opened) {
    constexpr std::string_view kFormats[] = {"Error: loading private key: %v\n", "Error: reading file: %v\n",
                                             "Error: %v\n", "Error: writing output: %v\n"};
    std::cerr << console::Sprintf(kFormats[static_cast<int>(opened.error().step)], opened.error().error) << std::flush;
    return 1;
  }
  std::cout << console::Sprintf("Decrypted: %s (%d bytes)\n", opened->path, opened->size) << std::flush;
  return 0;
}

}  // namespace quorvane::decrypt
