#include "internal/multibase/multibase.h"

#include <utf8proc.h>

#include <algorithm>
#include <optional>

#include "internal/multibase/base58.h"
#include "platform/text/base64.h"

namespace quorvane::multibase {
namespace {

// ML-DSA-44 texts written before the code was assigned carry 0x1207 (varint 87 24).
constexpr std::uint8_t kOldMLDSA44Header[] = {0x87, 0x24};

bool Known(Kind kind) { return kind == Kind::kEd25519 || kind == Kind::kX25519 || kind == Kind::kMLDSA44; }

void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;
};

// ReadVarint reads an unsigned LEB128 number of at most ten bytes; the tenth may only hold the top bit.
std::optional<Varint> ReadVarint(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size() && i < 10; ++i) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      if (i == 9 && b > 1) {
        return std::nullopt;
      }
      return Varint{value | (std::uint64_t{b} << (7 * i)), i + 1};
    }
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
  }
  return std::nullopt;
}

// StripHeader gives the key behind the kind's code when exactly a key's worth of bytes follows it.
std::optional<std::vector<std::uint8_t>> StripHeader(Kind kind, std::span<const std::uint8_t> in) {
  auto header = ReadVarint(in);
  if (!header || header->value != Code(kind) || in.size() - header->length != KeySize(kind)) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(in.begin() + static_cast<std::ptrdiff_t>(header->length), in.end());
}

// OtherKind is the known kind, not `kind`, whose code heads exactly a key of its size in `in`: a key of
// another kind given where this kind was wanted.
std::optional<Kind> OtherKind(Kind kind, std::span<const std::uint8_t> in) {
  for (Kind other : {Kind::kEd25519, Kind::kX25519, Kind::kMLDSA44}) {
    if (other != kind && StripHeader(other, in)) {
      return other;
    }
  }
  return std::nullopt;
}

errors::Error OtherKindError(Kind kind, Kind other) {
  return errors::Newf("not an %s key: the text holds an %s key", String(kind), String(other));
}

// MaxTextSize is the length of the longest text of a key of `kind` in any accepted form: the prefix, then
// the code and the key in base58btc (whose text is longer than the base64url of the same bytes).
std::size_t MaxTextSize(Kind kind) {
  std::vector<std::uint8_t> code;
  AppendVarint(code, Code(kind));
  // Each byte takes at most log(256)/log(58) < 1.37 digits, a leading zero byte exactly one.
  return 1 + (code.size() + KeySize(kind)) * 137 / 100 + 1;
}

errors::Result<std::vector<std::uint8_t>> CheckBareKey(Kind kind, std::vector<std::uint8_t> key) {
  if (key.size() != KeySize(kind)) {
    return errors::Failf("decoded %s key is %d bytes; expected %d", String(kind), key.size(), KeySize(kind));
  }
  return key;
}

errors::Result<std::vector<std::uint8_t>> DecodeBase64Form(Kind kind, std::string_view body) {
  auto raw = text::Base64Decode(body, text::Base64::kRawUrl);
  if (!raw) {
    return errors::FailWrap(errors::New(raw.error().Text()), "invalid base64url in multibase");
  }
  if (auto key = StripHeader(kind, *raw)) {
    return *std::move(key);
  }
  if (auto other = OtherKind(kind, *raw)) {
    return std::unexpected(OtherKindError(kind, *other));
  }
  if (kind == Kind::kMLDSA44) {
    const std::span<const std::uint8_t> bytes(*raw);
    if (bytes.size() == sizeof kOldMLDSA44Header + KeySize(kind) &&
        std::ranges::equal(bytes.first(sizeof kOldMLDSA44Header), kOldMLDSA44Header)) {
      return std::vector<std::uint8_t>(bytes.begin() + sizeof kOldMLDSA44Header, bytes.end());
    }
    return errors::Failf("invalid %s multibase key (expected multicodec 0x1210)", String(kind));
  }
  return CheckBareKey(kind, *std::move(raw));
}

errors::Result<std::vector<std::uint8_t>> DecodeBase58Form(Kind kind, std::string_view body) {
  // The size of a key behind the kind's own code, when that is what the text is.
  std::optional<std::size_t> coded_size;
  // The kind of another known key, when that is what the text is.
  std::optional<Kind> other;
  if (auto raw = DecodeBase58(body)) {
    if (auto key = StripHeader(kind, *raw)) {
      return *std::move(key);
    }
    if (auto header = ReadVarint(*raw); header && header->value == Code(kind)) {
      coded_size = raw->size() - header->length;
    }
    other = OtherKind(kind, *raw);
  }
  auto wrong_size = [&] {
    return errors::Failf("%s key is %d bytes; expected %d", String(kind), *coded_size, KeySize(kind));
  };
  if (kind == Kind::kMLDSA44) {
    if (other) {
      return std::unexpected(OtherKindError(kind, *other));
    }
    return coded_size ? wrong_size() : errors::Failf("not a standard %s multibase key", String(kind));
  }
  // Older texts put the bare key in base64url behind "z"; a text that is the kind's code and a key of the
  // wrong size is reported as that, not as what the other reading makes of it.
  auto raw = text::Base64Decode(body, text::Base64::kRawUrl);
  if (raw && raw->size() == KeySize(kind)) {
    return *std::move(raw);
  }
  if (coded_size) {
    return wrong_size();
  }
  if (other) {
    return std::unexpected(OtherKindError(kind, *other));
  }
  if (!raw) {
    return errors::Failf("not a %s multibase key (neither base58btc with its multicodec nor legacy base64url)",
                         String(kind));
  }
  return CheckBareKey(kind, *std::move(raw));
}

// FirstCharacter is the leading UTF-8 character of the text, or its first byte when that starts none.
std::string_view FirstCharacter(std::string_view text) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(text.size()), &cp);
  return text.substr(0, n > 0 ? static_cast<std::size_t>(n) : 1);
}

}  // namespace

std::string_view String(Kind kind) {
  switch (kind) {
    case Kind::kEd25519:
      return "Ed25519";
    case Kind::kX25519:
      return "X25519";
    case Kind::kMLDSA44:
      return "ML-DSA-44";
  }
  return "unknown";
}

std::uint64_t Code(Kind kind) {
  switch (kind) {
    case Kind::kEd25519:
      return 0xED;
    case Kind::kX25519:
      return 0xEC;
    case Kind::kMLDSA44:
      return 0x1210;
  }
  return 0;
}

std::size_t KeySize(Kind kind) {
  switch (kind) {
    case Kind::kEd25519:
    case Kind::kX25519:
      return 32;
    case Kind::kMLDSA44:
      return 1312;
  }
  return 0;
}

std::string EncodeKey(Kind kind, std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(10 + key.size());
  AppendVarint(bytes, Code(kind));
  bytes.insert(bytes.end(), key.begin(), key.end());
  return "z" + EncodeBase58(bytes);
}

std::string LongestKeyText(Kind kind) {
  // The code comes first, so the largest key bytes make the largest number and the longest base58 text.
  const std::vector<std::uint8_t> largest(KeySize(kind), 0xFF);
  return EncodeKey(kind, largest);
}

errors::Result<std::vector<std::uint8_t>> DecodeKey(Kind kind, std::string_view text) {
  if (!Known(kind)) {
    return errors::Fail("unknown key kind");
  }
  if (text.size() < 2) {
    return errors::Fail("multibase string too short");
  }
  // Refused before any decoding, whose work grows with the square of the length; a text a little too long
  // is still read, to say what it holds.
  if (text.size() > 2 * MaxTextSize(kind)) {
    return errors::Failf("not an %s key: the text is %d characters long, and no %s key takes more than %d",
                         String(kind), text.size(), String(kind), MaxTextSize(kind));
  }
  switch (text[0]) {
    case 'u':
      return DecodeBase64Form(kind, text.substr(1));
    case 'z':
      return DecodeBase58Form(kind, text.substr(1));
    default:
      return errors::Failf("unsupported multibase prefix %q", FirstCharacter(text));
  }
}

bool SameKey(Kind kind, std::string_view a, std::string_view b) {
  if (!a.empty() && a == b) {
    return true;
  }
  auto key_a = DecodeKey(kind, a);
  if (!key_a) {
    return false;
  }
  auto key_b = DecodeKey(kind, b);
  return key_b && *key_a == *key_b;
}

bool IsStandard(Kind kind, std::string_view text) {
  auto key = DecodeKey(kind, text);
  return key && EncodeKey(kind, *key) == text;
}

namespace {
constexpr Kind kEveryKind[] = {Kind::kEd25519, Kind::kX25519, Kind::kMLDSA44};
}  // namespace

void KeySet::Add(std::string_view text) {
  texts_.emplace(text);
  for (Kind kind : kEveryKind) {
    if (auto key = DecodeKey(kind, text)) {
      keys_.emplace(kind, std::move(*key));
    }
  }
}

void KeySet::Add(Kind kind, std::vector<std::uint8_t> key) { keys_.emplace(kind, std::move(key)); }

bool KeySet::Contains(std::string_view text) const {
  if (texts_.contains(text)) {
    return true;
  }
  for (Kind kind : kEveryKind) {
    if (auto key = DecodeKey(kind, text); key && keys_.contains({kind, *key})) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvane::multibase
