// The raw form of the encrypted format: a document's bytes sealed for a public key file as they are, with
// no DID lookup, no bundle and no description, and opened again with a private key file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/encryptor/payload.h"

namespace quorvane::encryptor {

struct RawOutput {
  std::string path;
  std::uint64_t size = 0;  // of the file written: the sealed file, or the plaintext
};

// RawOutputPathFor is the raw opening's output: `out` when given, else the encrypted file's path less one
// trailing ".enc" (exact, lower case), else that path with ".dec" added.
std::string RawOutputPathFor(std::string_view enc_path, std::string_view out);

// EncryptRaw streams the document through the cipher in large pieces into `output` (else the document's
// path and ".enc"), mode 0644, through a temporary file renamed into place only when it is whole. The output
// never replaces the document itself. The failure's step says which of the key file, the document, the
// cipher or the output failed.
StepResult<RawOutput> EncryptRaw(std::string_view document, std::string_view key_file, std::string_view output);

// DecryptRaw streams the payload through the cipher in large pieces into RawOutputPathFor(enc_path, out).
// The output is a temporary file of mode 0600 (a plaintext may hold anything, private keys included) that
// gets its name only once the tag has verified, so no unauthenticated byte is ever left behind; it never
// replaces the encrypted file itself, nor, without `replace`, any file: one there fails the write step at
// once with RawRefusalError.
StepResult<RawOutput> DecryptRaw(std::string_view enc_path, std::string_view key_file, std::string_view out,
                                 bool replace);

// RawRefusalError is the failure of a raw output that would replace `path` without the user's say: "not
// replacing the existing <path>: nothing was written; name another file with --out FILE, or move it away
// first".
errors::Error RawRefusalError(std::string_view path);

}  // namespace quorvane::encryptor
