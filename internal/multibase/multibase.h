// Public keys as text: "z" and base58btc over the unsigned-varint multicodec code of the key kind followed by
// the raw key. Readers also take the forms older versions wrote: "u" + base64url, bare keys without a code,
// "z" + base64url of a bare key, and ML-DSA-44 keys under the older code 0x1207.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::multibase {

enum class Kind : int {
  kEd25519 = 1,
  kX25519 = 2,
  kMLDSA44 = 3,
};

// String is "Ed25519", "X25519", "ML-DSA-44", or "unknown" for any other value.
std::string_view String(Kind kind);
// Code is the multicodec code (0xED, 0xEC, 0x1210), 0 for an unknown kind.
std::uint64_t Code(Kind kind);
// KeySize is the raw key length in bytes (32, 32, 1312), 0 for an unknown kind.
std::size_t KeySize(Kind kind);

// EncodeKey gives the standard text of a key; its length is not checked.
std::string EncodeKey(Kind kind, std::span<const std::uint8_t> key);

// LongestKeyText is the longest standard text of a key of this kind: a stand-in that sizes a document for keys
// not yet made (every key of the kind is written at most this long).
std::string LongestKeyText(Kind kind);

// DecodeKey gives the raw key, exactly KeySize(kind) bytes, from any accepted form. A text longer than any
// key of the kind is refused at once, unread; a key of another known kind is refused as that ("not an X25519
// key: the text holds an Ed25519 key").
errors::Result<std::vector<std::uint8_t>> DecodeKey(Kind kind, std::string_view text);

// SameKey tells whether two texts denote one key: equal non-empty texts, or both decoding to equal bytes.
bool SameKey(Kind kind, std::string_view a, std::string_view b);

// IsStandard tells whether `text` is a key of `kind` written exactly as EncodeKey writes it; a text in one of
// the older forms decodes but is not standard, and one that does not decode is not either.
bool IsStandard(Kind kind, std::string_view text);

// KeySet holds keys, a text added decoded once under every kind it decodes as, so that whether it holds a key
// is a look-up: Contains tells whether the text is one added, or some kind reads it as a key held, without
// comparing it with each of them.
class KeySet {
 public:
  void Add(std::string_view text);
  void Add(Kind kind, std::vector<std::uint8_t> key);
  bool Contains(std::string_view text) const;

 private:
  std::set<std::string, std::less<>> texts_;
  std::set<std::pair<Kind, std::vector<std::uint8_t>>> keys_;
};

}  // namespace quorvane::multibase
