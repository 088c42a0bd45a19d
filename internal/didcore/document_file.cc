/*
 * Turns a DID document into the bytes of did.json and measures how close those bytes come to
 * kMaxDocumentBytes. DocumentFileBytes serializes the document and lets CheckDocumentSize judge
 * the length, while LowRoomWarning works on a length its caller already has. RotationRoomWarning
 * looks ahead instead: it asks FullyRotatedSize to build and measure a copy in which each current
 * key has been retired and replaced. The functions keep no state and leave the document they are
 * given unchanged.
 */
#include "internal/didcore/document_file.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "internal/multibase/multibase.h"
#include "platform/text/format.h"

namespace quorvane::didcore {

errors::Status CheckDocumentSize(std::size_t size) {
  if (size <= kMaxDocumentBytes) {
    return {};
  }
  return errors::Fail(errors::Typed(
      DocumentTooLarge{.size = size},
      text::Sprintf("did.json would be %d bytes, more than the %d bytes (1 MiB) a verifier reads of a DID document",
                    size, kMaxDocumentBytes)));
}

errors::Result<std::string> DocumentFileBytes(const DIDDocument& doc) {
  std::string bytes = MarshalDIDDocument(doc, /*indent=*/true) + "\n";
  // The length includes the closing line feed, so JSON of exactly 1048576 bytes is refused with
  // size 1048577.
  if (auto fits = CheckDocumentSize(bytes.size()); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  return bytes;
}

std::string LowRoomWarning(std::size_t size) {
  // The first test must stay first: the subtraction is unsigned and would wrap for a larger size.
  // A tenth is 104857 in whole numbers, so 950000 bytes leave 98576 and warn, while 900000 leave
  // 148576 and do not.
  if (size > kMaxDocumentBytes || kMaxDocumentBytes - size >= kMaxDocumentBytes / 10) {
    return "";
  }
  return text::Sprintf("did.json is now %d bytes; only %d of the %d bytes (1 MiB) a verifier reads of a DID "
                       "document are left",
                       size, kMaxDocumentBytes - size, kMaxDocumentBytes);
}

namespace {

// A time as every writer writes it, for sizing.
constexpr std::string_view kSizingTime = "2026-01-01T00:00:00Z";

multibase::Kind KindOf(const VerificationMethod& method) {
  if (method.type == kTypeEd25519) {
    return multibase::Kind::kEd25519;
  }
  if (method.type == kTypeX25519) {
    return multibase::Kind::kX25519;
  }
  // Any other type, Multikey included, is sized as ML-DSA-44, whose public key is far longer than
  // the 32 bytes of the other two kinds, so the estimate leans high.
  return multibase::Kind::kMLDSA44;
}

}  // namespace

std::size_t FullyRotatedSize(const DIDDocument& doc) {
  DIDDocument rotated = doc;
  std::vector<VerificationMethod> renewed;
  for (const VerificationMethod& method : Items(doc.verification_method)) {
    VerificationMethod retired = method;
    retired.deactivated = std::string(kSizingTime);
    if (retired.created.empty()) {
      retired.created = std::string(kSizingTime);
    }
    rotated.key_history.push_back(std::move(retired));
    VerificationMethod fresh = method;
    const std::string longest = multibase::LongestKeyText(KindOf(method));
    // The text is only ever lengthened; a stored text longer than this keeps its own length.
    if (longest.size() > fresh.public_key_multibase.size()) {
      fresh.public_key_multibase = longest;
    }
    fresh.created = std::string(kSizingTime);
    renewed.push_back(std::move(fresh));
  }
  // An unset list stays unset, so it is still measured as null and not as [].
  if (rotated.verification_method) {
    *rotated.verification_method = std::move(renewed);
  }
  return MarshalDIDDocument(rotated, /*indent=*/true).size() + 1;
}

std::string RotationRoomWarning(const DIDDocument& doc) {
  const std::size_t rotated = FullyRotatedSize(doc);
  const std::size_t keys = Items(doc.verification_method).size();
  if (rotated > kMaxDocumentBytes) {
    return text::Sprintf("did.json is too large to rotate every key it holds once: that would make it %d bytes, "
                         "more than the %d bytes (1 MiB) a verifier reads of a DID document; rotate the keys that "
                         "matter first and give further profiles a DID document of their own",
                         rotated, kMaxDocumentBytes);
  }
  const std::size_t left = kMaxDocumentBytes - rotated;
  if (left >= kMaxDocumentBytes / 5) {
    return "";
  }
  // A profile's three keys in the document, and again once rotated: about twice a third of the growth of a
  // rotation of all of them per key set.
  const std::size_t current = MarshalDIDDocument(doc, /*indent=*/true).size() + 1;
  // Without keys there is nothing to divide by. If a rotation of 3 keys adds 6000 bytes, per_key
  // is 2000 and per_profile 12000; the floor of 1 below keeps the last division valid.
  const std::size_t per_key = keys == 0 ? 0 : (rotated - std::min(rotated, current)) / keys;
  const std::size_t per_profile = std::max<std::size_t>(1, per_key * 3 * 2);
  return text::Sprintf("did.json leaves %d bytes beyond a rotation of every key it holds (%d keys); each further "
                       "profile takes about %d, so about %d more can be added",
                       left, keys, per_profile, left / per_profile);
}

std::string DocumentContents(const DIDDocument& doc) {
  return text::Sprintf("%d keys and %d retired ones in its key history", Items(doc.verification_method).size(),
                       doc.key_history.size());
}

}  // namespace quorvane::didcore
