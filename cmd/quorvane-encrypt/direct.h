// The raw form of quorvane-encrypt (--pub): the document's bytes sealed for a public key file, with no DID
// lookup, no bundle and no description.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::encrypt {

// DirectStage says which step failed, which decides the message the program prints.
enum class DirectStage { kKey, kRead, kSeal, kWrite };

struct DirectFailure {
  DirectStage stage;
  errors::Error error;
};

struct DirectSealed {
  std::string path;
  std::uint64_t size = 0;  // of the sealed file
};

// DirectEncrypt streams the document through the cipher in large pieces into `output` (else the document's
// path and ".enc"), mode 0644, through a temporary file renamed into place only when it is whole. The output
// never replaces the document itself.
std::expected<DirectSealed, DirectFailure> DirectEncrypt(std::string_view document, std::string_view key_file,
                                                         std::string_view output);

// RunDirect runs DirectEncrypt and prints its outcome: "Encrypted: %s (%d bytes)" on standard output, or
// the failure on standard error ("Error loading public key: %v", "Error reading file: %v", "Error: %v",
// "Error writing output: %v"). It gives the exit status, 0 or 1.
int RunDirect(std::string_view document, std::string_view key_file, std::string_view output);

}  // namespace quorvane::encrypt
