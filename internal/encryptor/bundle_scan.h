// Reading a bundle that is too large to hold: the payload is fed in pieces; the document's content string is
// decoded from base64 as it passes and handed to a sink, and everything else (a few kilobytes: the file
// name, the signature, the punctuation) is kept as a skeleton in which each content string is replaced by a
// short placeholder. The skeleton is then read by ParseBundle, so what counts as a bundle (key matching,
// repeated keys, types, trailing bytes) is decided exactly as for a payload held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryptor/base64_stream.h"
#include "internal/encryptor/records.h"
#include "internal/errors/errors.h"

namespace quorvane::encryptor {

// Past this much skeleton the payload is taken for something other than a bundle (whose skeleton is a
// file name and a sidecar), so memory stays bounded whatever the payload holds.
inline constexpr std::size_t kMaxSkeletonSize = std::size_t{16} << 20;

// ContentSink receives the decoded bytes of the content strings, one string after the other.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // Restart begins another content string; the bytes of the previous one are dropped (a later string
  // always wins over an earlier one).
  virtual errors::Status Restart() = 0;
  virtual errors::Status Write(std::span<const std::uint8_t> bytes) = 0;
};

// ScannedBundle is a payload that is a bundle. The bytes of `document.content` are what the sink received
// since its last Restart; `document.content` itself is left empty.
struct ScannedBundle {
  Bundle bundle;
  bool has_content = false;                 // the content string was not empty
  std::optional<std::size_t> decode_error;  // where the content failed to decode as base64
};

class BundleScanner {
 public:
  explicit BundleScanner(ContentSink& sink);

  // Feed takes the next piece of the payload. It fails only when the sink does.
  errors::Status Feed(std::string_view piece);
  // Finish gives the bundle, or none when the payload is not one.
  std::optional<ScannedBundle> Finish();
  // GaveUp tells that the payload is no bundle, whatever follows; Feed then takes nothing more.
  bool GaveUp() const { return mode_ == Mode::kDone; }

 private:
  enum class Mode { kStart, kOutside, kString, kKey, kContent, kEscape, kDone };
  struct Frame {
    bool object = false;
    bool expect_key = false;
    bool key_matches = false;  // the current member's key is the one this level looks for
    bool is_document = false;  // this object is the value of the top level's "document"
  };

  errors::Status FeedContent(std::string_view& piece);
  errors::Status ContentChar(char c);
  void EndKey();
  void Append(std::string_view s);
  void GiveUp() { mode_ = Mode::kDone; }

  ContentSink& sink_;
  Mode mode_ = Mode::kStart;
  std::string escape_;                // the escape sequence read so far, backslash included
  std::vector<Frame> frames_;
  std::string skeleton_;
  std::string key_;  // raw text of the key being read
  bool string_escaped_ = false;
  Base64Decoder decoder_;
  std::size_t content_chars_ = 0;  // characters of the current content string
  std::size_t occurrences_ = 0;    // content strings that were not empty
  std::optional<std::size_t> decode_error_;
  std::vector<std::uint8_t> out_;
};

}  // namespace quorvane::encryptor
