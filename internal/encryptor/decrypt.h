// Decryption of an encrypted file with an X25519 key from a key file or a profile of config.json,
// restoring the document under its name and its signature sidecar beside it.
//
// The payload is decrypted and unpacked in one pass, the document decoded into a temporary file of mode 0600
// (a bundle may carry private keys) in the output folder that gets the document's name only once the tag
// has verified: no unauthenticated byte is ever left as output, and memory does not grow with the document.
// An empty document (a bundle that names a file but holds no bytes) is restored as an empty file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/crypto/x25519.h"
#include "internal/encryptor/options.h"
#include "internal/encryptor/records.h"
#include "internal/errors/errors.h"

namespace quorvane::encryptor {

// DecryptArgs are the five arguments of Decrypt; every part but the first may be empty.
struct DecryptArgs {
  std::string enc_path;
  std::string meta_path;   // empty: beside the encrypted file
  std::string profile;     // empty: detected from the description, else the active one
  std::string key_path;    // a PEM key file; wins over any profile
  std::string output_dir;  // empty: the encrypted file's folder

  // MetaPath is the description's path: the one given, else MetaPathFor the encrypted file.
  std::string MetaPath() const;
};

// Decrypt opens the encrypted file and writes the document (and its sidecar when the description says one
// travels). Progress lines go to Options::Out, the one warning to Options::Err. Names that come from the
// sender keep only their last path element, a hidden or empty one falls back to the default name, and an
// output never replaces the encrypted file or the description being read (".dec" is appended instead).
errors::Result<DecryptResult> Decrypt(const DecryptArgs& args, const Options& options = {});

// LoadMeta reads the description; none (legacy mode, announced on Options::Out) when it does not exist.
// Failures: "failed to read .meta file", "invalid .meta file" (with the cause).
errors::Result<std::optional<Meta>> LoadMeta(const DecryptArgs& args, const Options& options);

// LoadDecryptionKey takes the key file when one is named, else the encryption key of the profile named,
// detected from the description, or active.
errors::Result<crypto::X25519PrivateKey> LoadDecryptionKey(const std::optional<Meta>& meta, const DecryptArgs& args,
                                                           const Options& options);

// FindProfileForKey names the profile that holds the recipient's key: among those with the key id, the
// ones with the DID too, else all; of these the active one, else the first. Empty when none has the key id.
std::string FindProfileForKey(const config::Config& cfg, std::string_view did, std::string_view key_id);

}  // namespace quorvane::encryptor
