// The raw form of quorvane-encrypt (--pub): the document's bytes sealed for a public key file, with no DID
// lookup, no bundle and no description (encryptor::EncryptRaw).
#pragma once

#include <string_view>

namespace quorvane::encrypt {

// RunDirect runs encryptor::EncryptRaw and prints its outcome: "Encrypted: %s (%d bytes)" on standard
// output, or the failure on standard error ("Error: loading public key: %v", "Error: reading file: %v",
// "Error: %v", "Error: writing output: %v"). It gives the exit status, 0 or 1.
int RunDirect(std::string_view document, std::string_view key_file, std::string_view output);

}  // namespace quorvane::encrypt
