// A grant: the signed bundle sealed for one member, and opened again on the member's machine.
#include "internal/crypto/encrypt.h"
#include "internal/multibase/multibase.h"
#include "internal/sharedprofile/sharedprofile.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/time.h"

namespace quorvane::sharedprofile {
namespace {

// Views the string's own memory without copying it, so the string must outlive the span.
// EncryptFor passes a named local, which lives past the Encrypt call.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

errors::Result<Sealed::Grant> Sealed::EncryptFor(std::string_view member_did, std::string_view member_key_id,
                                                 std::string_view member_public_multibase) const {
  // The text is decoded as an X25519 key and nothing else, so an Ed25519 or ML-DSA-44 key given by
  // mistake ends here, before anything is sealed.
  auto raw = multibase::DecodeKey(multibase::Kind::kX25519, member_public_multibase);
  if (!raw) {
    return errors::FailWrap(std::move(raw.error()), "recipient encrypt key");
  }
  crypto::X25519PublicKey recipient;
  std::copy(raw->begin(), raw->end(), recipient.bytes.begin());

  // The sidecar travels as the generic object the encryption tools put in a bundle.
  auto signature = encryptor::SignatureObject(json::Encode(vrfy));
  if (!signature) {
    return errors::Fail("failed to marshal bundle container");
  }
  // Base64 carries doc_bytes through a JSON string unchanged, so the member decodes exactly the
  // bytes that were signed. Serialising the profile again here could alter them and break the
  // signature.
  const encryptor::Bundle bundle{.document = {.filename = DocumentName(profile.profile),
                                              .content = text::Base64Encode(doc_bytes)},
                                 .signature = std::move(*signature)};
  const std::string plaintext = encryptor::MarshalBundle(bundle);
  auto sealed = crypto::Encrypt(Bytes(plaintext), recipient);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // The description stays outside the ciphertext, so the recipient key can be looked up before
  // decrypting. The sender is the identity that signed, which need not be the profile's own DID.
  encryptor::Meta meta{.version = std::string(encryptor::kMetaVersion),
                       .algorithm = std::string(encryptor::kAlgorithm),
                       .sender = signer.did,
                       .sender_key_id = signer.key_id,
                       .recipient = std::string(member_did),
                       .recipient_key_id = std::string(member_key_id),
                       .timestamp = text::Time::Now().FormatRFC3339(),
                       .original_file = DocumentName(profile.profile),
                       .has_signature = true};
  return Grant{.ciphertext = std::move(*sealed), .meta = std::move(meta)};
}

errors::Result<Opened> Open(std::span<const std::uint8_t> ciphertext, const crypto::X25519PrivateKey& key) {
  auto plaintext = crypto::Decrypt(ciphertext, key);
  if (!plaintext) {
    return std::unexpected(std::move(plaintext.error()));
  }
  // The view points into the decrypted buffer, which lives until ReadGrant returns; Opened holds
  // its own strings.
  return ReadGrant(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
}

errors::Result<Opened> ReadGrant(std::string_view text) {
  // Read straight into the record, not through the encryption tools' reader: that one holds numbers as
  // doubles, and the sidecar must reach the signature check as it was written.
  auto bundle = json::DecodeText<encryptor::Bundle>(text);
  if (!bundle) {
    return errors::FailWrap(std::move(bundle.error()), "grant is not a Quorvane bundle");
  }
  // Null is let through here so that the next test can report it as a missing signature. A string
  // such as "text" is refused as no bundle.
  if (!bundle->signature.is_null() && !bundle->signature.is_object()) {
    return errors::FailWrap(errors::New("signature is not an object"), "grant is not a Quorvane bundle");
  }
  // An empty object {} still counts as a signature here and goes on into vrfy_bytes; judging it is
  // left to Verify.
  if (bundle->document.content.empty() || bundle->signature.is_null()) {
    return errors::Fail("grant bundle is missing its document or signature");
  }
  auto doc = text::Base64Decode(bundle->document.content);
  if (!doc) {
    return errors::FailWrap(errors::New(doc.error().Text()), "grant bundle content");
  }
  Opened opened;
  // The bytes are kept as decoded and the profile is parsed from this same copy, so the fields
  // Verify reads come from the bytes the signature covers.
  opened.doc_bytes.assign(doc->begin(), doc->end());
  // Sorting gives one spelling whatever order the members arrived in: {"b":1.50,"a":2} becomes
  // {"a":2,"b":1.50}.
  opened.vrfy_bytes = json::Write(bundle->signature, {.indent = false, .escape_html = true, .sort_keys = true});
  auto profile = json::DecodeText<Profile>(opened.doc_bytes);
  if (!profile) {
    return errors::FailWrap(std::move(profile.error()), "grant bundle is not a profile");
  }
  opened.profile = std::move(*profile);
  return opened;
}

}  // namespace quorvane::sharedprofile
