// Standard base64 (with padding) for documents that pass through in pieces. The results are exactly those
// of Base64Encode and Base64Decode over the whole text, error offsets included; this form only
// adds pieces and a table-driven inner loop fast enough for gigabyte documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvane::text {

// kBase64Group is the piece size that encodes without carry: 3 bytes become 4 characters.
inline constexpr std::size_t kBase64Group = 3;

// Base64EncodedSize is the text length of n bytes.
constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Base64EncodeTo writes the text of `in` to `out` (Base64EncodedSize(in.size()) bytes) and gives its length.
// Pieces of a stream must be multiples of kBase64Group except the last, which gets the padding.
std::size_t Base64EncodeTo(std::span<const std::uint8_t> in, char* out);

// Base64Decoder takes the text in pieces and gives the bytes as they complete. Line feeds and carriage
// returns are skipped anywhere; any other byte outside the alphabet, misplaced padding or a cut quantum
// fails at the offset Base64Decode names for the whole text.
class Base64Decoder {
 public:
  // Decode consumes `text` and writes the bytes it completes to `out`, which has room for
  // MaxDecodedSize(text.size()) bytes; it gives how many it wrote.
  std::size_t Decode(std::string_view text, std::uint8_t* out);
  // DecodeAlphabet is Decode that stops before the first byte outside the alphabet (padding and line
  // breaks included), so that a caller can look at it first; `consumed` says how far it got.
  std::size_t DecodeAlphabet(std::string_view text, std::uint8_t* out, std::size_t& consumed);
  // DecodeOne takes a single character of any kind; it writes at most 3 bytes.
  std::size_t DecodeOne(char c, std::uint8_t* out);
  // Finish ends the text: a quantum left open or a missing second "=" fails here.
  void Finish();

  static constexpr std::size_t MaxDecodedSize(std::size_t n) { return n / 4 * 3 + 3; }

  // Error is the offset of the first failure, none while the text is good. After a failure nothing more
  // is written.
  std::optional<std::size_t> Error() const { return error_; }

 private:
  enum class State { kQuantum, kSecondPad, kPadded };

  State state_ = State::kQuantum;
  std::uint8_t sym_[4] = {};
  int have_ = 0;
  std::size_t offset_ = 0;  // characters consumed so far
  std::optional<std::size_t> error_;
};

}  // namespace quorvane::text
