// Encryption of one document for the holder of a did:web DID: the `.enc` file (the bundle of the document
// and its signature sidecar, sealed for one of the recipient's published X25519 keys) and its `.meta`
// description.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/encryptor/options.h"
#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"
#include "platform/json/value.h"

namespace quorvane::encryptor {

struct EncryptedFiles {
  std::string enc_path;
  std::string meta_path;
};

// EncryptArgs are what Encrypt is given; every part but the first two may be empty.
struct EncryptArgs {
  std::string document;
  std::string recipient;       // a DID or an e-mail address
  std::string key_id;          // empty: the recipient's fragment, the only key, or a menu
  std::string output;          // empty: the document's path and ".enc"
  std::string sender_profile;  // empty: the active one
};

// Encrypt resolves the recipient, fetches its DID document, picks the key, and writes the encrypted file and
// then the description beside it, both mode 0644. It prints one
// progress line per step on Options::Out. The document is streamed: memory does not grow with its size.
// Both files replace what was there through a temporary file and a rename; the encrypted file is not
// flushed to disk (a gigabyte would take longer to flush than to make, and it can be made again).
// The two files are put in place together or neither is; a document that changes while it is read is
// refused. Temporary files that a killed run left for either name are removed first, one line each.
// The sender recorded is the DID of `sender_profile` (LookUpSender, whose failure ends it before anything).
errors::Result<EncryptedFiles> Encrypt(const EncryptArgs& args, const Options& options = {});

struct SenderInfo {
  std::string did;
  std::string key_id;
};

// LookUpSender gives the DID and encryption key id of the sender's profile (by name, e-mail address or key
// id). One named must be there: "sender profile: profile 'x' not found in config.json..." (or "sender
// profile 'x': " and why config.json cannot be loaded). Without a name, the active profile's, both empty
// when there is none: an encryption needs no identity of the sender's.
errors::Result<SenderInfo> LookUpSender(std::string_view profile);

// ParseVrfyJSON reads sidecar bytes as the bundle carries them: comment lines dropped as every sidecar
// reader drops them (vrfy::StripCommentLines), the rest one JSON object, held as SignatureObject gives it.
// None when that fails.
std::optional<json::Value> ParseVrfyJSON(std::string_view bytes);

}  // namespace quorvane::encryptor
