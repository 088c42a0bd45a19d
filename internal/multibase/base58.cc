#include "internal/multibase/base58.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

namespace quorvane::multibase {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeReverse() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kReverse = MakeReverse();

// Five base-58 digits fit one 32-bit limb (58^5 < 2^32), so the big number moves five digits per pass.
constexpr std::uint32_t kDigitsPerLimb = 5;
constexpr std::uint32_t kLimbBase = 58u * 58u * 58u * 58u * 58u;

// The character at `at` for the error text: a whole UTF-8 sequence, U+FFFD for a stray byte.
std::int32_t CharacterAt(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  return n > 0 ? cp : 0xFFFD;
}

}  // namespace

std::string EncodeBase58(std::span<const std::uint8_t> data) {
  const std::size_t zeros =
      static_cast<std::size_t>(std::ranges::find_if(data, [](std::uint8_t b) { return b != 0; }) - data.begin());
  // Little-endian 32-bit limbs of the number after the leading zeros.
  std::vector<std::uint32_t> limbs;
  limbs.reserve(data.size() / 4 + 1);
  for (std::size_t end = data.size(); end > zeros;) {
    std::size_t begin = end >= zeros + 4 ? end - 4 : zeros;
    std::uint32_t limb = 0;
    for (std::size_t i = begin; i < end; ++i) {
      limb = (limb << 8) | data[i];
    }
    limbs.push_back(limb);
    end = begin;
  }

  std::string out;  // least significant digit first, reversed at the end
  out.reserve(data.size() * 138 / 100 + 1 + kDigitsPerLimb);
  while (!limbs.empty()) {
    std::uint64_t rem = 0;
    for (std::size_t i = limbs.size(); i-- > 0;) {
      std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kLimbBase);
      rem = cur % kLimbBase;
    }
    while (!limbs.empty() && limbs.back() == 0) {
      limbs.pop_back();
    }
    for (std::uint32_t k = 0; k < kDigitsPerLimb; ++k) {
      out += kAlphabet[rem % 58];
      rem /= 58;
    }
  }
  // The last pass pads with zero digits above the number's top digit.
  while (!out.empty() && out.back() == kAlphabet[0]) {
    out.pop_back();
  }
  out.append(zeros, kAlphabet[0]);
  std::ranges::reverse(out);
  return out;
}

errors::Result<std::vector<std::uint8_t>> DecodeBase58(std::string_view text) {
  if (text.empty()) {
    return errors::Fail("empty base58btc string");
  }
  const std::size_t zeros = std::min(text.find_first_not_of(kAlphabet[0]), text.size());
  std::vector<std::uint32_t> limbs;  // little endian
  limbs.reserve(text.size() * 733 / 1000 / 4 + 2);
  for (std::size_t at = zeros; at < text.size();) {
    std::uint32_t mul = 1;
    std::uint32_t add = 0;
    for (std::uint32_t k = 0; k < kDigitsPerLimb && at < text.size(); ++k, ++at) {
      std::uint8_t digit = kReverse[static_cast<unsigned char>(text[at])];
      if (digit == kNotInAlphabet) {
        return errors::Failf("invalid base58btc character %q", CharacterAt(text, at));
      }
      mul *= 58;
      add = add * 58 + digit;
    }
    std::uint64_t carry = add;
    for (std::uint32_t& limb : limbs) {
      std::uint64_t cur = std::uint64_t{limb} * mul + carry;
      limb = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry));
    }
  }

  std::vector<std::uint8_t> out(zeros, 0);
  bool leading = true;  // the number's own bytes start at its first non-zero byte
  for (std::size_t i = limbs.size(); i-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      auto byte = static_cast<std::uint8_t>(limbs[i] >> shift);
      if (leading && byte == 0) {
        continue;
      }
      leading = false;
      out.push_back(byte);
    }
  }
  return out;
}

}  // namespace quorvane::multibase
