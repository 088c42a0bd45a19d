// Reading a JSON text in pieces, as it arrives, when one of its strings holds most of it: a document in
// base64. Every string at one key path (keys matched as the record binding matches them) is decoded as it
// passes and handed to a sink; everything else (a few kilobytes: names, a signature, the punctuation) is kept
// as a skeleton in which each such string is replaced by a short placeholder. The caller then parses and
// binds the skeleton, so what the text means (key matching, repeated keys, types, trailing bytes) is decided
// exactly as for the text held whole, and the placeholder the binding gives back names the string it read.
//
// Which string that is, only the end of the text can tell: the reader keeps a repeated key at its first
// place with its last value, and the binding takes the last of several keys that differ only in case. So
// the strings are told apart by slot: strings whose keys down the path are spelled alike share a slot, and
// of those only the last can ever be read, since each later one takes the earlier one's place. Each slot has
// its own placeholder; a sink that keeps one result per slot can follow whatever the binding decides.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/text/base64_stream.h"

namespace quorvane::json {

// Base64Sink receives the decoded bytes of the strings at the path, one string after the other.
class Base64Sink {
 public:
  virtual ~Base64Sink() = default;
  // Begin starts another string, in `slot` (numbered from 0 as slots first appear); what the slot held
  // before is overtaken by it. The bytes that follow, up to the next Begin, are this string's.
  virtual errors::Status Begin(std::size_t slot) = 0;
  virtual errors::Status Write(std::span<const std::uint8_t> bytes) = 0;
};

// Base64String is what became of the last string of a slot.
struct Base64String {
  bool empty = true;  // "": it stays "" in the skeleton, and its decoded bytes are none
  // Where it failed to decode as standard base64 (Base64Decode's offset of the text it stands for).
  std::optional<std::size_t> decode_error;
};

// Base64Skeleton is a scanned text: its skeleton, and what became of the strings at the path.
struct Base64Skeleton {
  std::string text;
  std::vector<Base64String> slots;  // by slot
  // The slot of the last string at the path, whose bytes came last to the sink; none when there was none.
  std::optional<std::size_t> last_slot;
};

// SlotOf gives the slot whose last string a value bound from the skeleton at the path stands for: its
// placeholder names it. None for "" (an empty string, or none: no bytes either way) and for any other text,
// which no string at the path can bind to.
std::optional<std::size_t> SlotOf(std::string_view bound, std::span<const Base64String> slots);

class Base64MemberScanner {
 public:
  // `path` names the keys from the top-level object down to the string, e.g. {"document", "content"}.
  // A key that matches the path's key at its depth must match no other field of the record there (the
  // binding would read it into that one). Past `max_skeleton` bytes of skeleton the text is given up on,
  // so memory stays bounded.
  Base64MemberScanner(std::vector<std::string> path, Base64Sink& sink, std::size_t max_skeleton);

  // Reserve makes room for a skeleton of `size` bytes (at most max_skeleton): of the text's length, when
  // it is known, so that a skeleton that holds most of the text grows without copies.
  void Reserve(std::size_t size) { skeleton_.reserve(std::min(size, max_skeleton_)); }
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
    std::string key;           // the current member's key as the reader reads it, while it matches
  };

  // The phases of Feed, one per mode: each takes what it can of `piece` (removing it) and fails only when
  // the sink does.
  void FeedStart(std::string_view& piece);               // a byte-order mark and blanks before the value
  errors::Status FeedOutside(std::string_view& piece);   // punctuation between strings
  errors::Status OutsideChar(char c);                    // one byte of it: frames opened and closed
  errors::Status OpenString();                           // a quote: a key, a string, or one at the path
  void FeedString(std::string_view& piece);              // a key or a string off the path, copied
  errors::Status FeedContent(std::string_view& piece);   // a string at the path, decoded
  errors::Status FeedEscape(std::string_view& piece);    // an escape within it
  errors::Status ContentChar(char c);
  bool AtPathString() const;
  std::size_t SlotHere();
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
  std::size_t bom_ = 0;            // bytes of a leading byte-order mark read so far
  std::size_t content_chars_ = 0;  // characters of the current string at the path
  std::map<std::string, std::size_t> slot_of_;  // the keys down the path, as spelled, to their slot
  std::vector<Base64String> slots_;
  std::optional<std::size_t> slot_;  // the slot of the current (and then the last) string at the path
  std::vector<std::uint8_t> out_;
};

}  // namespace quorvane::json
