#include "platform/text/base64.h"

#include <array>

#include "platform/text/base64_avx2.h"
#include "platform/text/cpu.h"
#include "platform/text/format.h"

namespace quorvane::text {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

using ReverseTable = std::array<std::uint8_t, 256>;

constexpr ReverseTable MakeReverse(std::string_view alphabet) {
  ReverseTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr ReverseTable kStdReverse = MakeReverse(kStdAlphabet);
constexpr ReverseTable kUrlReverse = MakeReverse(kUrlAlphabet);

bool IsUrl(Base64 e) { return e == Base64::kUrl || e == Base64::kRawUrl; }
bool IsPadded(Base64 e) { return e == Base64::kStd || e == Base64::kUrl; }
bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data, Base64 encoding) {
  std::string out;
  Base64Append(out, data, encoding);
  return out;
}

void Base64Append(std::string& out, std::span<const std::uint8_t> data, Base64 encoding) {
  const char* alphabet = IsUrl(encoding) ? kUrlAlphabet.data() : kStdAlphabet.data();
  const bool pad = IsPadded(encoding);
  const std::size_t whole = data.size() / 3;
  const std::size_t left = data.size() - whole * 3;
  const std::size_t size = whole * 4 + (left == 0 ? 0 : pad ? 4 : left + 1);
  const std::size_t before = out.size();
  // Every character is written through the pointer: appending one at a time cost more than the encoding.
  // The size written is returned as computed here: g++ 12's library may pass a larger n, its new capacity.
  out.resize_and_overwrite(before + size, [&](char* p, std::size_t) {
    p += before;
    const std::uint8_t* in = data.data();
    for (std::size_t g = 0; g < whole; ++g, in += 3, p += 4) {
      const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      p[0] = alphabet[(v >> 18) & 0x3F];
      p[1] = alphabet[(v >> 12) & 0x3F];
      p[2] = alphabet[(v >> 6) & 0x3F];
      p[3] = alphabet[v & 0x3F];
    }
    if (left != 0) {
      std::uint32_t v = std::uint32_t{in[0]} << 16;
      if (left == 2) {
        v |= std::uint32_t{in[1]} << 8;
      }
      *p++ = alphabet[(v >> 18) & 0x3F];
      *p++ = alphabet[(v >> 12) & 0x3F];
      if (left == 2) {
        *p++ = alphabet[(v >> 6) & 0x3F];
      }
      if (pad) {
        *p++ = '=';
        if (left == 1) {
          *p++ = '=';
        }
      }
    }
    return before + size;
  });
}

std::string Base64DecodeError::Text() const { return Sprintf("illegal base64 data at input byte %d", offset); }

std::expected<std::vector<std::uint8_t>, Base64DecodeError> Base64Decode(std::string_view text, Base64 encoding) {
  const ReverseTable& reverse = IsUrl(encoding) ? kUrlReverse : kStdReverse;
  const bool pad = IsPadded(encoding);
  const bool wide = !IsUrl(encoding) && HasAvx2();
  auto fail = [](std::size_t offset) { return std::unexpected(Base64DecodeError{offset}); };
  auto skip_breaks = [&](std::size_t at) {
    while (at < text.size() && IsLineBreak(text[at])) {
      ++at;
    }
    return at;
  };
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());

  // Every four symbols give at most three bytes; `n` of them are written.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  auto done = [&]() {
    out.resize(n);
    return std::move(out);
  };
  std::size_t at = 0;
  for (;;) {
    // Whole blocks of symbols first where the processor can (the output has room for a block's overrun:
    // at least 48 symbols are left, so at least 36 bytes and the spare 3 are still to come).
    if (wide) {
      const std::size_t consumed = avx2::DecodeBlocks(in + at, text.size() - at, out.data() + n);
      at += consumed;
      n += consumed / 32 * 24;
    }
    // The bulk of any input: runs of four symbols of the alphabet, decoded without looking for line breaks
    // or padding, which stop the run (an invalid entry has the high bit set; every symbol is below 64).
    while (text.size() - at >= 4) {
      const std::uint32_t a = reverse[in[at]];
      const std::uint32_t b = reverse[in[at + 1]];
      const std::uint32_t c = reverse[in[at + 2]];
      const std::uint32_t d = reverse[in[at + 3]];
      if (((a | b | c | d) & 0x80) != 0) {
        break;
      }
      const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      out[n] = static_cast<std::uint8_t>(v >> 16);
      out[n + 1] = static_cast<std::uint8_t>(v >> 8);
      out[n + 2] = static_cast<std::uint8_t>(v);
      n += 3;
      at += 4;
    }

    // One quantum: up to four symbols, line breaks between them skipped.
    std::uint8_t sym[4] = {};
    std::size_t have = 0;
    bool padded_end = false;
    while (have < 4) {
      if (at == text.size()) {
        break;
      }
      const char c = text[at++];
      const std::uint8_t v = reverse[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        sym[have++] = v;
        continue;
      }
      if (IsLineBreak(c)) {
        continue;
      }
      if (c != '=' || !pad || have < 2) {
        return fail(at - 1);
      }
      if (have == 2) {
        // "xx" needs "==": the second "=" may follow line breaks.
        at = skip_breaks(at);
        if (at == text.size()) {
          return fail(text.size());
        }
        if (text[at] != '=') {
          return fail(at - 1);
        }
        ++at;
      }
      at = skip_breaks(at);
      if (at < text.size()) {
        return fail(at);
      }
      padded_end = true;
      break;
    }
    if (have == 0 && !padded_end) {
      return done();
    }
    if (have < 4 && !padded_end && (have == 1 || pad)) {
      return fail(at - have);
    }
    const std::uint32_t v = (std::uint32_t{sym[0]} << 18) | (std::uint32_t{sym[1]} << 12) |
                            (std::uint32_t{sym[2]} << 6) | sym[3];
    out[n++] = static_cast<std::uint8_t>(v >> 16);
    if (have >= 3) {
      out[n++] = static_cast<std::uint8_t>(v >> 8);
    }
    if (have == 4) {
      out[n++] = static_cast<std::uint8_t>(v);
    }
    if (have < 4) {
      return done();
    }
  }
}

}  // namespace quorvane::text
