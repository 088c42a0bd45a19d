// Decryption of an encrypted file with an X25519 key from a key file or a profile of config.json,
// restoring the document under its name and its signature sidecar beside it.
//
// The payload is decrypted and unpacked in one pass, the document decoded into a temporary file of mode 0600
// (a bundle may carry private keys) in the output folder that gets the document's name only once the tag
// has verified: no unauthenticated byte is ever left as output, and memory does not grow with the document.
// An empty document (a bundle that names a file but holds no bytes) is restored as an empty file.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/crypto/x25519.h"
#include "internal/encryptor/options.h"
#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"
#include "platform/files/atomic_file.h"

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

struct PreparedMaker;  // decrypt.cc's maker of PreparedDecryption

// PreparedDecryption is a decryption whose outputs are made, and the payload's tag verified, but not yet in
// place: dropped, it leaves nothing.
class PreparedDecryption {
 public:
  // Result names the outputs as they will be once in place.
  const DecryptResult& Result() const { return result_; }
  // Existing gives the outputs that would replace a file there now: the document, then its sidecar.
  std::vector<std::string> Existing() const;
  // Finish puts the document and its sidecar in place together, both or neither. Without `replace` no file
  // is replaced: outputs that exist fail it with RefusalError, nothing written. A sidecar that cannot be put
  // in place costs only the warning on Options::Err ("Warning: failed to write .vrfy: %v").
  errors::Result<DecryptResult> Finish(bool replace, const Options& options);

 private:
  friend struct PreparedMaker;
  PreparedDecryption(DecryptResult result, files::AtomicFileWriter document, bool raw)
      : result_(std::move(result)), document_(std::move(document)), raw_(raw) {}
  DecryptResult result_;
  std::optional<files::AtomicFileWriter> document_;
  std::optional<files::AtomicFileWriter> sidecar_;
  bool raw_ = false;
};

// RefusalError is the failure of outputs that would replace the `existing` files without the user's say:
// "not replacing the existing <path> (and <path>): nothing was written; decrypt into another folder with
// --out DIR, or move it away first".
errors::Error RefusalError(std::span<const std::string> existing);

// PrepareDecrypt is Decrypt up to putting the outputs in place: progress lines and the sidecar's warning as
// Decrypt has them.
errors::Result<PreparedDecryption> PrepareDecrypt(const DecryptArgs& args, const Options& options = {});

// Decrypt opens the encrypted file and writes the document (and its sidecar when the description says one
// travels). Progress lines go to Options::Out, the one warning to Options::Err. Names that come from the
// sender keep only their last path element, a hidden or empty one falls back to the default name, and an
// output never replaces the encrypted file or the description being read (".dec" is appended instead). An
// output replaces an existing file only when Options::may_replace says so; otherwise the decryption fails
// with RefusalError and writes nothing.
errors::Result<DecryptResult> Decrypt(const DecryptArgs& args, const Options& options = {});

// LoadMeta reads the description; none (legacy mode, announced on Options::Out) when it does not exist.
// Failures: "failed to read .meta file", "invalid .meta file" (with the cause).
errors::Result<std::optional<Meta>> LoadMeta(const DecryptArgs& args, const Options& options);

// DecryptionKey is one key a file may be opened with, and where it lies.
struct DecryptionKey {
  crypto::X25519PrivateKey key;
  std::string path;
  std::string archive;  // the archive folder of a key a rotation replaced; empty for the current key
};

// DecryptionKeys are the keys a decryption tries, in order: the key file named alone, else the profile's
// current encryption key, then the encryption keys its rotations archived, newest first.
struct DecryptionKeys {
  std::vector<DecryptionKey> keys;
  std::string profile;      // the profile whose keys these are; empty for a key file
  std::string archive_dir;  // where archived keys were looked for; empty for a key file
};

// LoadDecryptionKeys takes the key file when one is named, else the encryption keys of the profile named,
// detected from the description, or active. The current key must load; an archived one that does not is
// passed over (the copies are the user's store, and one damaged copy must not hide the others).
errors::Result<DecryptionKeys> LoadDecryptionKeys(const std::optional<Meta>& meta, const DecryptArgs& args,
                                                  const Options& options);

// ArchivedKeyFolders gives the archive folders of a key folder's rotations that hold an encryption key,
// newest first: by the time in their names, and within one second by their "_N" count.
std::vector<std::filesystem::path> ArchivedKeyFolders(const std::filesystem::path& key_folder);

// FindProfileForKey names the profile that holds the recipient's key: among those with the key id, the
// ones with the DID too, else all; of these the active one, else the first. Empty when none has the key id.
std::string FindProfileForKey(const config::Config& cfg, std::string_view did, std::string_view key_id);

}  // namespace quorvane::encryptor
