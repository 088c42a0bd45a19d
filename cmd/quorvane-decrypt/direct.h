// The raw form of quorvane-decrypt (--key without --profile): the encrypted file opened with a private key
// file and its plaintext written as it is, with no description and no bundle unpacked (encryptor::DecryptRaw).
#pragma once

#include <string_view>

namespace quorvane::decrypt {

// RunDirect runs encryptor::DecryptRaw and prints its outcome. An output named after the encrypted file that
// is already there is replaced only when the user says so on the console (MayReplace); one named with --out
// is the user's own choice. It prints "Decrypted: %s (%d bytes)" on standard output, or the failure on
// standard error ("Error: loading private key: %v", "Error: reading file: %v", "Error: %v", "Error: writing
// output: %v"). It gives the exit status, 0 or 1.
int RunDirect(std::string_view enc_path, std::string_view key_file, std::string_view out);

}  // namespace quorvane::decrypt
