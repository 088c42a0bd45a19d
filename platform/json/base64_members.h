// Reading a JSON text in pieces, as it arrives, when one of its strings holds most of it: a document in
// base64. Every string at one key path (keys matched as the record binding matches them) is decoded as it
// passes and handed to a sink; everything else (a few kilobytes: names, a signature, the punctuation) is kept
// as a skeleton in which each such string is replaced by a short placeholder. The caller then parses and
// binds the skeleton, so what the text means (key matching, repeated keys, types, trailing bytes) is decided
// exactly as for the text held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "platform/text/base64_stream.h"

namespace quorvane::json {

// Base64Sink receives the decoded bytes of the strings at the path, one string after the other.
class Base64Sink {
 public:
  virtual ~Base64Sink() = default;
  // Restart begins another string; the bytes of the previous one are dropped (a later string always wins
  // over an earlier one, as it does in the binding).
  virtual errors::Status Restart() = 0;
  virtual errors::Status Write(std::span<const std::uint8_t> bytes) = 0;
};

// Base64Skeleton is a scanned text: its skeleton, and what became of the strings at the path.
struct Base64Skeleton {
  std::string text;
  // The placeholder of the last string at the path that was not empty; "" when there was none. Where the
  // bound skeleton gives this text, the value is the bytes the sink received since its last Restart (an
  // empty string stays "" in the skeleton and leaves the sink empty).
  std::string placeholder;
  // Where the last string at the path failed to decode as standard base64 (Base64Decode's offset).
  std::optional<std::size_t> decode_error;
};

class Base64MemberScanner {
 public:
  // `path` names the keys from the top-level object down to the string, e.g. {"document", "content"}.
  // Past `max_skeleton` bytes of skeleton the text is given up on, so memory stays bounded.
  Base64MemberScanner(std::vector<std::string> path, Base64Sink& sink, std::size_t max_skeleton);

  // Feed takes the next piece of the text. It fails only when the sink does.
  errors::Status Feed(std::string_view piece);
  // Finish gives the skeleton, or none when the text is not one JSON value that begins with an object (or
  // is null), or its skeleton grew too large.
  std::optional<Base64Skeleton> Finish();
  // GaveUp tells that the text can be no such value, whatever follows; Feed then takes nothing more.
  bool GaveUp() const { return mode_ == Mode::kDone; }

 private:
  enum class Mode { kStart, kOutside, kString, kKey, kContent, kEscape, kDone };
  struct Frame {
    bool object = false;
    bool expect_key = false;
    bool key_matches = false;  // the current member's key is the path's key at this depth
    bool on_path = false;      // every enclosing member's key was the path's key at its depth
  };

  errors::Status FeedContent(std::string_view& piece);
  errors::Status ContentChar(char c);
  bool AtPathString() const;
  void EndKey();
  void Append(std::string_view s);
  void GiveUp() { mode_ = Mode::kDone; }

  std::vector<std::string> path_;
  Base64Sink& sink_;
  std::size_t max_skeleton_;
  Mode mode_ = Mode::kStart;
  std::string escape_;  // the escape sequence read so far, backslash included
  std::vector<Frame> frames_;
  std::string skeleton_;
  std::string key_;  // raw text of the key being read
  bool string_escaped_ = false;
  text::Base64Decoder decoder_;
  std::size_t content_chars_ = 0;  // characters of the current string at the path
  std::size_t occurrences_ = 0;    // strings at the path that were not empty
  std::optional<std::size_t> decode_error_;
  std::vector<std::uint8_t> out_;
};

}  // namespace quorvane::json
