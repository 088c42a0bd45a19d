// SHAKE128 and SHAKE256 (FIPS 202) with incremental absorbing and squeezing, which the rejection
// samplers of ML-DSA need, and a four-way form that runs four equal-length streams side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::mldsa44::internal {

inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;

// KeccakF1600 permutes one state in place, with the fastest of the two forms below this CPU runs.
void KeccakF1600(uint64_t state[25]);
// KeccakF1600Portable is the permutation in plain C++.
void KeccakF1600Portable(uint64_t state[25]);

class ShakeX4;

class Shake {
 public:
  static Shake Shake128() { return Shake(kShake128Rate); }
  static Shake Shake256() { return Shake(kShake256Rate); }

  // Absorb may be called any number of times before the first Squeeze.
  void Absorb(std::span<const uint8_t> in);
  void AbsorbByte(uint8_t b) { Absorb(std::span<const uint8_t>(&b, 1)); }
  // Squeeze pads on its first call and then streams output; it can be called again for more.
  void Squeeze(std::span<uint8_t> out);
  // Wipe clears the state, which may hold secrets.
  void Wipe();

 private:
  friend class ShakeX4;

  explicit Shake(size_t rate) : rate_(rate) {}
  void Pad();
  // FillBlock adds input to the current block while `in` holds enough to complete it, drops what it took from
  // `in`, and tells whether it did: the state then waits for its permutation, which the caller runs.
  bool FillBlock(std::span<const uint8_t>& in);

  uint64_t state_[25] = {};
  size_t rate_;
  size_t pos_ = 0;  // bytes used of the current block
  bool squeezing_ = false;
};

// HashBeside is input for a Shake to absorb while four-way work runs: each four-way permutation takes one block
// of it, where enough is left to fill one, and permutes that state with its own (with AVX2, at once: the one
// state in the general registers, the four in the vector ones). The caller absorbs what is left.
struct HashBeside {
  Shake* shake;
  std::span<const uint8_t> input;
};

// ShakeX4 runs four SHAKE instances of the same rate whose inputs are equally long (one block or
// less, as in every ML-DSA sampler). Lanes are interleaved: word 4*i + k is lane i of stream k.
class ShakeX4 {
 public:
  // use_avx2 selects the vector permutation; the caller has checked the CPU.
  ShakeX4(size_t rate, bool use_avx2) : rate_(rate), use_avx2_(use_avx2) {}
  // AbsorbOnce absorbs in[k] (each `len` bytes, len < rate) into stream k and pads.
  void AbsorbOnce(const uint8_t* const in[4], size_t len);
  // AbsorbSeeded is AbsorbOnce of seed || the two bytes of suffix[k] (least significant first) for stream k,
  // the samplers' input, on a new ShakeX4: the shared seed goes in as whole words, without copies.
  // seed_len is a multiple of 8, and seed_len + 2 < rate.
  void AbsorbSeeded(const uint8_t* seed, size_t seed_len, const uint16_t suffix[4]);
  // SqueezeBlock writes one rate-sized block of each stream to out[k], and takes a block of `beside`.
  void SqueezeBlock(uint8_t* const out[4], HashBeside* beside = nullptr);
  void Wipe();

 private:
  void Permute(HashBeside* beside);

  alignas(32) uint64_t state_[100] = {};
  size_t rate_;
  bool use_avx2_;
};

// KeccakF1600Bmi is KeccakF1600 built for processors with BMI1 and BMI2, whose and-not and rotation are one
// instruction each; only call it when CpuHasBmi().
void KeccakF1600Bmi(uint64_t state[25]);
// KeccakF1600x4Avx2 permutes four interleaved states; only call it when the CPU has AVX2.
void KeccakF1600x4Avx2(uint64_t state[100]);
// KeccakF1600x4PlusOneAvx2 permutes four interleaved states and one more at once, the one in the general
// registers while the four are in the vector ones; only call it when the CPU has AVX2.
void KeccakF1600x4PlusOneAvx2(uint64_t four[100], uint64_t one[25]);
// ExtractLanesX4Avx2 copies the first `lanes` lanes of each interleaved stream k to out[k].
void ExtractLanesX4Avx2(const uint64_t state[100], size_t lanes, uint8_t* const out[4]);

// CpuHasAvx2 tells whether the AVX2 code paths (built for AVX2, POPCNT, BMI1 and BMI2) may run here.
bool CpuHasAvx2();
// CpuHasBmi tells whether KeccakF1600Bmi may run here.
bool CpuHasBmi();

}  // namespace quorvane::mldsa44::internal
