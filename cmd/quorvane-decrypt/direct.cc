/*
 * Checks for a clash on the output name before anything is decrypted, then hands the work to
 * encryptor::DecryptRaw and turns its result into one printed line and an exit status.
 */
#include "cmd/quorvane-decrypt/direct.h"

#include <iostream>

#include "cmd/quorvane-decrypt/replace_question.h"
#include "internal/console/safe_text.h"
#include "internal/encryptor/raw.h"
#include "platform/files/files.h"

namespace quorvane::decrypt {

int RunDirect(std::string_view enc_path, std::string_view key_file, std::string_view out) {
  // A file named with --out is the user's to replace; the name made from the encrypted file's is not.
  bool replace = !out.empty();
  // The test of replace comes first, so a path given with --out is never looked up or asked about.
  if (const std::string path = encryptor::RawOutputPathFor(enc_path, out); !replace && files::EntryExists(path)) {
    const std::string existing[] = {path};
    replace = MayReplace(existing);
  }
  // A refusal at the prompt does not return early: the call still runs, with replace false.
  auto opened = encryptor::DecryptRaw(enc_path, key_file, out, replace);
  if (!opened) {
    // Indexed by the numeric value of the error's step, so the order here must match that enum.
    constexpr std::string_view kFormats[] = {"Error: loading private key: %v\n", "Error: reading file: %v\n",
                                             "Error: %v\n", "Error: writing output: %v\n"};
    std::cerr << console::Sprintf(kFormats[static_cast<int>(opened.error().step)], opened.error().error) << std::flush;
    return 1;
  }
  std::cout << console::Sprintf("Decrypted: %s (%d bytes)\n", opened->path, opened->size) << std::flush;
  return 0;
}

}  // namespace quorvane::decrypt
