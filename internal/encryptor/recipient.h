// Turning the recipient a user typed into a DID and one of the X25519 keys its document publishes.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/x25519.h"
#include "internal/didcore/document.h"
#include "internal/didcore/resolve.h"
#include "internal/encryptor/options.h"
#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"

namespace quorvane::encryptor {

inline constexpr std::string_view kKeyFormat = "multibase";
inline constexpr std::string_view kEncryptSuffix = "-encrypt";

struct Recipient {
  std::string did;    // without fragment
  std::string email;  // empty when the recipient was given as a DID
};

// ResolveRecipient: a text beginning "did:web:" is a DID (up to its first "#"); a text with an "@" is an
// e-mail address whose domain, as typed, makes the DID "did:web:<domain>". Failures (no cause):
// "invalid recipient format: %q" with a line naming the accepted forms, "invalid email address: %q".
errors::Result<Recipient> ResolveRecipient(std::string_view text);

// CheckRecipientDocument holds when the document fetched for `did` names it as its `id`: a server may answer
// for one DID with another's document, whose keys do not belong to the recipient. Failure (no cause):
// "DID mismatch: DID document id %q does not belong to DID %q".
errors::Status CheckRecipientDocument(const didcore::DIDDocument& doc, std::string_view did);

// ListEncryptionKeys gives one entry per verificationMethod whose fragment a keyAgreement entry names and
// that has a publicKeyMultibase, in keyAgreement order; possibly none. A fragment named again and a method
// repeated with the same key add nothing: the list is never longer than the document's methods.
std::vector<RecipientKey> ListEncryptionKeys(const didcore::DIDDocument& doc);

// RecipientKeys is what LookUpRecipient finds: the recipient, the address of its DID document and the
// encryption keys that document publishes (possibly none).
struct RecipientKeys {
  Recipient recipient;
  std::string url;
  std::vector<RecipientKey> keys;
};

// LookupFailure is a failed LookUpRecipient. A failed fetch comes as it is, with `fetching` set and the DID
// whose document it was: each front end words it in its own way.
struct LookupFailure {
  errors::Error error;
  bool fetching = false;
  std::string did;
};

// LookUpRecipient resolves the recipient's text (ResolveRecipient, DIDToURL), fetches the DID document,
// checks that it belongs to the DID (CheckRecipientDocument) and lists its keys (ListEncryptionKeys).
// `progress`, when given, gets "  Resolving DID: <did>" before the fetch and "  DID document fetched: <url>"
// after it.
std::expected<RecipientKeys, LookupFailure> LookUpRecipient(std::string_view text, const didcore::FetchOptions& fetch,
                                                            std::ostream* progress);

// InferKeyLabel describes a key by its fragment: "(org key)", "(personal — UUID)" or "(dept or personal)".
std::string InferKeyLabel(std::string_view fragment);

// SelectKey picks from a non-empty list: by the key id (with or without "-encrypt"), else by the
// recipient's fragment (always with "-encrypt"), else the only key, else by asking with a numbered menu.
// Failures: "key '%s' not found in DID document", "invalid key selection".
errors::Result<RecipientKey> SelectKey(const std::vector<RecipientKey>& keys, std::string_view key_id,
                                       std::string_view recipient_text, const Options& options);

// DecodeRecipientKey reads the key's multibase text. Failures: "failed to decode recipient public key",
// "invalid X25519 public key" (with the cause).
errors::Result<crypto::X25519PublicKey> DecodeRecipientKey(const RecipientKey& key);

// Fragment is the text after the last "#", or the whole text when it has none.
std::string_view Fragment(std::string_view id);

}  // namespace quorvane::encryptor
