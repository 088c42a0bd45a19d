/*
 * Runs the SHAKE sponge for one stream (Shake) and for four interleaved ones (ShakeX4), over a
 * permutation picked by what the CPU can run. In Shake, pos_ counts the bytes used of the current
 * block: input while absorbing, output once Pad has set squeezing_. ShakeX4 absorbs a single
 * padded block per stream and leaves it unpermuted, so SqueezeBlock permutes before it reads. That
 * permutation can carry along a separate Shake, whose block FillBlock completes just before.
 */
#include "platform/mldsa44/keccak.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "platform/mldsa44/keccak_f1600.h"
#include "platform/mldsa44/wipe.h"
#include "platform/text/cpu.h"

namespace quorvane::mldsa44::internal {
namespace {

static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian words");

struct ScalarOps {
  using Lane = uint64_t;
  static Lane Xor(Lane a, Lane b) { return a ^ b; }
  static Lane AndNot(Lane a, Lane b) { return ~a & b; }
  static Lane Broadcast(uint64_t v) { return v; }
  template <int N>
  static Lane Rotl(Lane a) {
    if constexpr (N == 0) {
      return a;
    } else {
      return std::rotl(a, N);
    }
  }
};

// The padding of SHAKE: the domain bits 1111 then pad10*1.
constexpr uint8_t kShakeDomain = 0x1F;

// XorBytes adds n input bytes into the state from byte `offset` on, eight at a time where it can: the
// challenge's input comes after a 64-byte prefix, so most of it starts mid-block.
void XorBytes(uint64_t* state, size_t offset, const uint8_t* in, size_t n) {
  auto* bytes = reinterpret_cast<uint8_t*>(state);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Neither side need be aligned to 8 bytes, so the words go through memcpy rather than a
    // pointer cast.
    uint64_t s;
    uint64_t w;
    std::memcpy(&s, bytes + offset + i, 8);
    std::memcpy(&w, in + i, 8);
    s ^= w;
    std::memcpy(bytes + offset + i, &s, 8);
  }
  for (; i < n; ++i) {
    bytes[offset + i] ^= in[i];
  }
}

}  // namespace

void KeccakF1600Portable(uint64_t state[25]) {
  keccak::Permute<ScalarOps>(*reinterpret_cast<uint64_t(*)[25]>(state));
}

void KeccakF1600(uint64_t state[25]) {
  // The CPU is asked once; later calls reuse the answer, and C++ makes the first initialization
  // thread-safe.
  static const bool bmi = CpuHasBmi();
  if (bmi) {
    KeccakF1600Bmi(state);
    return;
  }
  KeccakF1600Portable(state);
}

void Shake::Absorb(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  size_t n = in.size();
  while (n > 0) {
    // Whole blocks need an empty current block. With rate 136 and 300 bytes on a new Shake, two
    // blocks go in here and the last 28 bytes below, leaving pos_ at 28.
    if (pos_ == 0 && n >= rate_) {
      // Whole blocks go in a word at a time.
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        state_[i] ^= w;
      }
      KeccakF1600(state_);
      p += rate_;
      n -= rate_;
      continue;
    }
    size_t take = std::min(n, rate_ - pos_);
    XorBytes(state_, pos_, p, take);
    pos_ += take;
    p += take;
    n -= take;
    // A full block is permuted at once, so pos_ stays below rate_ between calls and Pad has room
    // for its domain byte.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

bool Shake::FillBlock(std::span<const uint8_t>& in) {
  // While squeezing, pos_ counts output, so no input may be taken. On false, neither the state nor
  // `in` has changed.
  if (squeezing_ || pos_ + in.size() < rate_) {
    return false;
  }
  const size_t take = rate_ - pos_;
  XorBytes(state_, pos_, in.data(), take);
  in = in.subspan(take);
  // This already counts the block as done: input absorbed before the caller permutes would land on
  // top of it.
  pos_ = 0;
  return true;
}

void Shake::Pad() {
  auto* bytes = reinterpret_cast<uint8_t*>(state_);
  bytes[pos_] ^= kShakeDomain;
  // Both marks are XORed because they can share a byte: with pos_ == rate_ - 1 it takes 0x1F ^
  // 0x80 = 0x9F.
  bytes[rate_ - 1] ^= 0x80;
  KeccakF1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Shake::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    Pad();
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(state_);
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    // The next permutation waits until more output is wanted, so a call that ends on a block
    // boundary leaves pos_ == rate_.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    size_t take = std::min(n, rate_ - pos_);
    std::memcpy(p, bytes + pos_, take);
    pos_ += take;
    p += take;
    n -= take;
  }
}

void Shake::Wipe() { WipeBytes(state_, sizeof state_); }

void ShakeX4::AbsorbOnce(const uint8_t* const in[4], size_t len) {
  assert(len < rate_ && rate_ <= kShake128Rate && "one block per stream");
  // Each stream's only block, padded, goes in a word at a time.
  uint8_t block[kShake128Rate];
  for (size_t k = 0; k < 4; ++k) {
    std::memset(block, 0, rate_);
    if (len > 0) {  // an empty input may come as a null pointer
      std::memcpy(block, in[k], len);
    }
    block[len] ^= kShakeDomain;
    block[rate_ - 1] ^= 0x80;
    for (size_t i = 0; i < rate_ / 8; ++i) {
      uint64_t w;
      std::memcpy(&w, block + 8 * i, 8);
      state_[4 * i + k] ^= w;
    }
  }
  WipeBytes(block, sizeof block);
}

void ShakeX4::AbsorbSeeded(const uint8_t* seed, size_t seed_len, const uint16_t suffix[4]) {
  assert(seed_len % 8 == 0 && seed_len + 2 < rate_ && "whole words of seed, then the suffix and padding");
  const size_t words = seed_len / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, seed + 8 * i, 8);
    for (size_t k = 0; k < 4; ++k) {
      state_[4 * i + k] = w;
    }
  }
  for (size_t k = 0; k < 4; ++k) {
    // Little-endian, a suffix of 0x0102 gives the word 0x1F0102, which is the bytes 02 01 1F and
    // then zeros.
    state_[4 * words + k] = uint64_t{suffix[k]} | uint64_t{kShakeDomain} << 16;
    // XOR keeps the suffix when it shares the last word of the block: at rate 136, a 128-byte seed
    // puts it in word 16, which is that word.
    state_[4 * (rate_ / 8 - 1) + k] ^= uint64_t{0x80} << 56;
  }
}

void ShakeX4::SqueezeBlock(uint8_t* const out[4], HashBeside* beside) {
  Permute(beside);
  if (use_avx2_) {
    ExtractLanesX4Avx2(state_, rate_ / 8, out);
    return;
  }
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i < rate_ / 8; ++i) {
      std::memcpy(out[k] + 8 * i, &state_[4 * i + k], 8);
    }
  }
}

void ShakeX4::Permute(HashBeside* beside) {
  // Once FillBlock says yes, the other state must be permuted exactly once, which both branches
  // below do.
  const bool one_more = beside != nullptr && beside->shake->FillBlock(beside->input);
  if (use_avx2_) {
    if (one_more) {
      KeccakF1600x4PlusOneAvx2(state_, beside->shake->state_);
    } else {
      KeccakF1600x4Avx2(state_);
    }
    return;
  }
  if (one_more) {
    KeccakF1600(beside->shake->state_);
  }
  for (size_t k = 0; k < 4; ++k) {
    // Without AVX2, each stream is gathered from its interleaved lanes, permuted alone and
    // scattered back.
    uint64_t one[25];
    for (size_t i = 0; i < 25; ++i) {
      one[i] = state_[4 * i + k];
    }
    KeccakF1600(one);
    for (size_t i = 0; i < 25; ++i) {
      state_[4 * i + k] = one[i];
    }
    WipeBytes(one, sizeof one);
  }
}

void ShakeX4::Wipe() { WipeBytes(state_, sizeof state_); }

// The vector files hold stubs on other processors, where the check says no.
bool CpuHasBmi() { return text::HasBmi1() && text::HasBmi2(); }
bool CpuHasAvx2() { return text::HasAvx2() && text::HasPopcnt() && CpuHasBmi(); }

}  // namespace quorvane::mldsa44::internal
