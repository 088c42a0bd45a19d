// did.json as every writer writes it, and the most of it the suite reads: a fetched document and the home's
// own copy alike are read up to kMaxDocumentBytes, so no writer may write a larger one. A document that grows
// past it would verify nothing, and nothing would say so.
#pragma once

#include <cstddef>
#include <string>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"

namespace quorvane::didcore {

inline constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 20;
// kMaxPulledBytes is the most a pull takes of a published file (a document, its sidecar or its history); a
// writer warns before a history grows past it.
inline constexpr std::size_t kMaxPulledBytes = std::size_t{2} << 20;

// DocumentTooLarge is carried by the refusal of a document over kMaxDocumentBytes, found with errors::Find.
struct DocumentTooLarge {
  std::size_t size = 0;  // what the document would be
};

// CheckDocumentSize refuses a did.json of `size` bytes when it is over kMaxDocumentBytes: "did.json would be
// %d bytes, more than the 1048576 bytes (1 MiB) a verifier reads of a DID document" (with DocumentTooLarge).
errors::Status CheckDocumentSize(std::size_t size);

// DocumentFileBytes gives did.json's bytes: the document indented by two blanks with a closing line feed;
// refused as CheckDocumentSize refuses them.
errors::Result<std::string> DocumentFileBytes(const DIDDocument& doc);

// LowRoomWarning is the warning for a did.json written with `size` bytes that leaves less than a tenth of
// kMaxDocumentBytes: "did.json is now %d bytes; only %d of the 1048576 bytes (1 MiB) a verifier reads of a DID
// document are left"; empty when more is left.
std::string LowRoomWarning(std::size_t size);

// FullyRotatedSize is how many bytes did.json (as DocumentFileBytes writes it) would be once the keys of
// every profile it holds were rotated once: each current method moved to the key history, marked
// deactivated, and a new one as long as any real key of its kind in its place. A document may grow by
// additions only while this stays within kMaxDocumentBytes, so that a compromise of every key can still be
// answered by rotating every key.
std::size_t FullyRotatedSize(const DIDDocument& doc);

// RotationRoomWarning warns, well before an addition is refused for it, when the room left for rotating
// every profile's keys once (kMaxDocumentBytes - FullyRotatedSize) is less than a fifth of
// kMaxDocumentBytes: "did.json leaves %d bytes beyond a rotation of every key it holds (%d keys); each
// further profile takes about %d, so about %d more can be added"; empty when more is left. A document past
// it is "did.json is too large to rotate every key it holds once: that would make it %d bytes, more than the
// %d bytes (1 MiB) a verifier reads; ...".
std::string RotationRoomWarning(const DIDDocument& doc);

// DocumentContents says what fills a document, for the hint of a refusal: "%d keys and %d retired ones in its
// key history".
std::string DocumentContents(const DIDDocument& doc);

}  // namespace quorvane::didcore
