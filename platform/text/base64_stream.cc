/*
 * Turns bytes into standard padded base64 and back, with the decoder taking its text in pieces of
 * any length. Both directions offer their input to the AVX2 loops first, go on with table lookups
 * for whole groups, and leave the rest to code that works on single characters. Between calls the
 * decoder keeps the open quantum, the padding state, the count of characters consumed and the
 * first error, which is never replaced. Finish has to follow the last piece, since only then is an
 * open quantum known to be a fault.
 */
#include "platform/text/base64_stream.h"

#include <array>
#include <cstring>

#include "platform/text/base64_avx2.h"
#include "platform/text/cpu.h"

namespace quorvane::text {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real digits are 0 to 63, so this value cannot be mistaken for one.
constexpr std::uint8_t kNotADigit = 0xFF;
// Set in a decoding table entry for a byte outside the alphabet; above the 24 bits of a quantum.
constexpr std::uint32_t kBad = 1u << 24;

using Pairs = std::array<std::array<char, 2>, 4096>;

// kPairs gives the two characters of every 12-bit value: one lookup per half of a 3-byte group.
constexpr Pairs MakePairs() {
  Pairs pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    // For "foo" (0x666F6F) the upper half is 0x666 = 25 * 64 + 38, which gives "Zm"; the lower
    // half 0xF6F gives "9v".
    pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 0x3F]};
  }
  return pairs;
}
constexpr Pairs kPairs = MakePairs();

constexpr std::array<std::uint8_t, 256> MakeReverse() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotADigit);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kReverse = MakeReverse();

// kShifted[i][c] is the value of character c at place i of a quantum, already in position.
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeShifted() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const std::uint8_t v = kReverse[c];
      // The places shift by 18, 12, 6 and 0, so the four entries of a quantum can simply be ORed
      // together. kBad survives the OR, and one test then covers four characters.
      t[place][c] = v == kNotADigit ? kBad : std::uint32_t{v} << (18 - 6 * place);
    }
  }
  return t;
}
constexpr auto kShifted = MakeShifted();

bool IsBreakInStream(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::size_t Base64EncodeTo(std::span<const std::uint8_t> in, char* out) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  char* o = out;
  if (HasAvx2()) {
    const std::size_t done = avx2::EncodeBlocks(p, n, o);
    p += done;
    n -= done;
    // EncodeBlocks takes multiples of 24 bytes, so the division by 3 is exact.
    o += done / 3 * 4;
  }
  for (; n >= 3; n -= 3, p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
  }
  if (n > 0) {
    // The missing bytes count as zero bits: "f" gives v = 0x660000, whose first two digits are 25
    // and 32, hence "Zg==".
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    if (n == 2) {
      v |= std::uint32_t{p[1]} << 8;
    }
    o[0] = kAlphabet[(v >> 18) & 0x3F];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = n == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
    o += 4;
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t Base64Decoder::Decode(std::string_view text, std::uint8_t* out) {
  std::uint8_t* o = out;
  while (!text.empty()) {
    std::size_t consumed = 0;
    o += DecodeAlphabet(text, o, consumed);
    text.remove_prefix(consumed);
    if (!text.empty()) {
      // DecodeAlphabet stopped at this character, so it goes through the state machine alone. This
      // also guarantees progress when consumed is 0.
      o += DecodeOne(text.front(), o);
      text.remove_prefix(1);
    }
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t Base64Decoder::DecodeAlphabet(std::string_view text, std::uint8_t* out, std::size_t& consumed) {
  std::uint8_t* o = out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* begin = p;
  if (error_ || state_ == State::kPadded) {
    // Nothing more is decoded; alphabet characters are only passed over (after padding the first one fails).
    if (!error_ && p < end && kReverse[*p] != kNotADigit) {
      error_ = offset_;
    }
    while (p < end && kReverse[*p] != kNotADigit) {
      ++p;
    }
    consumed = static_cast<std::size_t>(p - begin);
    offset_ += consumed;
    return 0;
  }
  while (p < end && kReverse[*p] != kNotADigit) {
    // Whole quanta may be read directly only on a quantum boundary. With characters pending in
    // sym_, DecodeOne below first fills the quantum, and the next round comes back here.
    if (state_ == State::kQuantum && have_ == 0) {
      const auto* start = p;
      if (HasAvx2()) {
        // A step writes 32 bytes though 24 count; the 48 characters it requires leave room for 36
        // in out.
        const std::size_t done = avx2::DecodeBlocks(p, static_cast<std::size_t>(end - p), o);
        p += done;
        o += done / 4 * 3;
      }
      for (; end - p >= 4; p += 4, o += 3) {
        const std::uint32_t v = kShifted[0][p[0]] | kShifted[1][p[1]] | kShifted[2][p[2]] | kShifted[3][p[3]];
        if ((v & kBad) != 0) {
          // None of the four is consumed here, so DecodeOne can store the good ones before the bad
          // byte.
          break;
        }
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
      }
      // DecodeOne counts its own character, so the fast loops must add theirs before it runs or
      // error offsets would be wrong.
      offset_ += static_cast<std::size_t>(p - start);
      if (p == end || kReverse[*p] == kNotADigit) {
        break;
      }
    }
    o += DecodeOne(static_cast<char>(*p++), o);
    if (error_) {
      break;
    }
  }
  consumed = static_cast<std::size_t>(p - begin);
  return static_cast<std::size_t>(o - out);
}

// DecodeOne takes one character through the whole state machine; it mirrors Base64Decode step by step.
std::size_t Base64Decoder::DecodeOne(char c, std::uint8_t* out) {
  const std::size_t pos = offset_++;
  if (error_) {
    return 0;
  }
  // The cast matters where char is signed: byte 0x80 would otherwise be a negative index.
  const std::uint8_t v = kReverse[static_cast<unsigned char>(c)];
  switch (state_) {
    case State::kQuantum:
      if (v != kNotADigit) {
        sym_[have_++] = v;
        if (have_ < 4) {
          return 0;
        }
        have_ = 0;
        const std::uint32_t q =
            (std::uint32_t{sym_[0]} << 18) | (std::uint32_t{sym_[1]} << 12) | (std::uint32_t{sym_[2]} << 6) | sym_[3];
        out[0] = static_cast<std::uint8_t>(q >> 16);
        out[1] = static_cast<std::uint8_t>(q >> 8);
        out[2] = static_cast<std::uint8_t>(q);
        return 3;
      }
      if (IsBreakInStream(c)) {
        return 0;
      }
      // Padding may stand only at place 2 or 3 of a quantum: "Z===" fails at 1.
      if (c != '=' || have_ < 2) {
        error_ = pos;
        return 0;
      }
      if (have_ == 2) {
        state_ = State::kSecondPad;
        return 0;
      }
      state_ = State::kPadded;
      {
        const std::uint32_t q =
            (std::uint32_t{sym_[0]} << 18) | (std::uint32_t{sym_[1]} << 12) | (std::uint32_t{sym_[2]} << 6);
        out[0] = static_cast<std::uint8_t>(q >> 16);
        out[1] = static_cast<std::uint8_t>(q >> 8);
      }
      return 2;
    case State::kSecondPad:
      if (IsBreakInStream(c)) {
        return 0;
      }
      if (c != '=') {
        // The error lies one byte before the character found in place of the second "=": in "QQ=A"
        // the A is byte 3 and the error is 2.
        error_ = pos - 1;
        return 0;
      }
      state_ = State::kPadded;
      // Two digits hold 12 bits and the low 4 are dropped, so "QR==" gives 16 * 4 + 1 = 65, the
      // same "A" as "QQ==".
      out[0] = static_cast<std::uint8_t>((sym_[0] << 2) | (sym_[1] >> 4));
      return 1;
    case State::kPadded:
      if (!IsBreakInStream(c)) {
        error_ = pos;
      }
      return 0;
  }
  return 0;
}

void Base64Decoder::Finish() {
  if (error_) {
    return;
  }
  if (state_ == State::kQuantum && have_ > 0) {
    // "QUJDRA" ends with two characters pending, so the error is 6 - 2 = 4. Line breaks are
    // counted in offset_ too: "Q\n" gives 1.
    error_ = offset_ - static_cast<std::size_t>(have_);
  } else if (state_ == State::kSecondPad) {
    error_ = offset_;
  }
}

}  // namespace quorvane::text
