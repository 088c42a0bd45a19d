// Reading a bundle that is too large to hold: the payload is fed in pieces; the document's content string is
// decoded from base64 as it passes and handed to a sink, and everything else (a few kilobytes: the file
// name, the signature, the punctuation) is kept as a skeleton in which each content string is replaced by a
// short placeholder (json::Base64MemberScanner). The skeleton is then read by ParseBundle, so what counts as a
// bundle (key matching, repeated keys, types, trailing bytes) is decided exactly as for a payload held whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"
#include "platform/json/base64_members.h"

namespace quorvane::encryptor {

// Past this much skeleton the payload is taken for something other than a bundle (whose skeleton is a
// file name and a sidecar), so memory stays bounded whatever the payload holds.
inline constexpr std::size_t kMaxSkeletonSize = std::size_t{16} << 20;

// ContentSink receives the decoded bytes of the content strings, one string after the other; Begin starts
// another one.
using ContentSink = json::Base64Sink;

// ScannedBundle is a payload that is a bundle. The bytes of `document.content` are what the sink received
// since its last Begin; `document.content` itself is left empty.
struct ScannedBundle {
  Bundle bundle;
  bool has_content = false;                 // the content string was not empty
  std::optional<std::size_t> decode_error;  // where the content failed to decode as base64
};

class BundleScanner {
 public:
  explicit BundleScanner(ContentSink& sink);

  // Feed takes the next piece of the payload. It fails only when the sink does.
  errors::Status Feed(std::string_view piece) { return scanner_.Feed(piece); }
  // Finish gives the bundle, or none when the payload is not one, or when its content is a string other than
  // the last one (content repeated under keys that differ in case, the last not the one read), since the
  // sink holds only the last: such a payload is taken for no bundle (ContentOvertaken tells it apart).
  std::optional<ScannedBundle> Finish();
  bool ContentOvertaken() const { return overtaken_; }
  // GaveUp tells that the payload is no bundle, whatever follows; Feed then takes nothing more.
  bool GaveUp() const { return scanner_.GaveUp(); }

 private:
  json::Base64MemberScanner scanner_;
  bool overtaken_ = false;
};

}  // namespace quorvane::encryptor
