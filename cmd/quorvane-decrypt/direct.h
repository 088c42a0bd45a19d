// The raw form of quorvane-decrypt (--key without --profile): the encrypted file opened with a private key
// file and its plaintext written as it is, with no description and no bundle unpacked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::decrypt {

// DirectStage says which step failed, which decides the message the program prints.
enum class DirectStage { kKey, kRead, kOpen, kWrite };

struct DirectFailure {
  DirectStage stage;
  errors::Error error;
};

struct DirectOpened {
  std::string path;
  std::uint64_t size = 0;  // of the plaintext
};

// DirectDecrypt streams the payload through the cipher in large pieces into DirectOutputPath. The output
// is a temporary file of mode 0600 (a plaintext may hold anything, private keys included) that gets its name
// only once the tag has verified, so no unauthenticated byte is ever left behind; it never replaces the
// encrypted file itself.
std::expected<DirectOpened, DirectFailure> DirectDecrypt(std::string_view enc_path, std::string_view key_file,
                                                         std::string_view out);

// RunDirect runs DirectDecrypt and prints its outcome: "Decrypted: %s (%d bytes)" on standard output, or the
// failure on standard error ("Error loading private key: %v", "Error reading file: %v", "Error: %v", "Error
// writing output: %v"). It gives the exit status, 0 or 1.
int RunDirect(std::string_view enc_path, std::string_view key_file, std::string_view out);

}  // namespace quorvane::decrypt
