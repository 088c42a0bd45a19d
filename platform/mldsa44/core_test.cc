// Tests of the arithmetic core: SHAKE against OpenSSL, the transform against its definition, the
// rounding functions over every value mod q, the encodings, and the AVX2 code against the portable.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mldsa44/arith.h"
#include "platform/mldsa44/encoding.h"
#include "platform/mldsa44/keccak.h"
#include "platform/mldsa44/backend.h"
#include "platform/mldsa44/sample.h"
#include "platform/mldsa44/scheme.h"
#include "platform/mldsa44/test_vectors.h"

namespace quorvane::mldsa44::internal {
namespace {

using testvectors::Bytes;

// Lets unique_ptr release the context on each return from OpenSslShake; the default deleter would
// call delete on an object that EVP_MD_CTX_new allocated.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// One-shot reference for the SHAKE tests: it absorbs the whole input, then takes all the output in
// a single EVP_DigestFinalXOF call, which ends the context. The checks are EXPECT rather than
// ASSERT because gtest's fatal checks need a function that returns void.
Bytes OpenSslShake(const EVP_MD* md, const Bytes& in, size_t out_len) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
  return out;
}

// Spends one 64-bit draw on each byte and keeps its low eight bits. With the fixed seeds the tests
// use, the same bytes come back on each run, so a failure can be repeated; adding or moving a draw
// changes all later data in that test.
Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<uint8_t>(rng());
  }
  return out;
}

// The portable backend comes first and is always present; AVX2 joins only when the CPU reports it,
// since running its instructions elsewhere would fault. On such a machine the loops over this list
// still run, with the portable code alone.
std::vector<const Backend*> Backends() {
  std::vector<const Backend*> out = {&PortableBackend()};
  if (CpuHasAvx2()) {
    out.push_back(&Avx2Backend());
  }
  return out;
}

TEST(ShakeTest, MatchesOpenSslAroundBlockEdges) {
  std::mt19937_64 rng(1);
  // 136 and 168 are the block sizes of SHAKE256 and SHAKE128, and the lengths sit just below, at
  // and just above them. At one byte short of a block, the domain bits and the final padding bit
  // share the last byte; at an exact block, the padding needs a block of its own.
  const size_t kInLens[] = {0, 1, 33, 135, 136, 137, 167, 168, 169, 272, 1000};
  const size_t kOutLens[] = {1, 32, 136, 137, 168, 169, 700};
  for (bool wide : {false, true}) {
    for (size_t in_len : kInLens) {
      for (size_t out_len : kOutLens) {
        SCOPED_TRACE(::testing::Message() << (wide ? "shake256" : "shake128") << " in " << in_len << " out " << out_len);
        Bytes in = RandomBytes(rng, in_len);
        Bytes want = OpenSslShake(wide ? EVP_shake256() : EVP_shake128(), in, out_len);
        // The same stream absorbed and squeezed in uneven pieces.
        Shake shake = wide ? Shake::Shake256() : Shake::Shake128();
        // Pieces grow as 1, 4, 13, 40, 121, 364, so they start at offsets 0, 1, 5, 18, 58, 179 and
        // 543 and cross block edges at odd places. The min cuts the last piece to what is left. An
        // empty input skips the loop, so Squeeze must then work with no Absorb before it.
        for (size_t pos = 0, step = 1; pos < in.size(); pos += step, step = step * 3 + 1) {
          shake.Absorb(std::span(in).subspan(pos, std::min(step, in.size() - pos)));
        }
        Bytes got(out_len);
        // Output is taken in pieces of 7, 19, 43, 91, 187 and so on, so a squeeze has to resume in
        // the middle of a block and also run over more than one block in a single call.
        for (size_t pos = 0, step = 7; pos < got.size(); pos += step, step = step * 2 + 5) {
          shake.Squeeze(std::span(got).subspan(pos, std::min(step, got.size() - pos)));
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(ShakeTest, OnePermutationAgreesAcrossBuilds) {
  if (!CpuHasBmi()) {
    GTEST_SKIP() << "no BMI1 and BMI2 on this CPU";
  }
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    uint64_t portable[25];
    for (auto& lane : portable) {
      lane = rng();
    }
    uint64_t bmi[25];
    // Both permutations work in place, so the second state must be copied before the first one
    // runs.
    std::copy_n(portable, 25, bmi);
    KeccakF1600Portable(portable);
    KeccakF1600Bmi(bmi);
    ASSERT_TRUE(std::equal(portable, portable + 25, bmi)) << "round " << round;
  }
}

TEST(ShakeTest, FourWayMatchesOneStreamEach) {
  std::mt19937_64 rng(2);
  for (bool avx2 : {false, true}) {
    // Skips only the AVX2 half of the loop; GTEST_SKIP here would end the test and report it as
    // skipped although the portable half had run.
    if (avx2 && !CpuHasAvx2()) {
      continue;
    }
    for (size_t rate : {kShake128Rate, kShake256Rate}) {
      // AbsorbOnce is tried with inputs shorter than one block, up to rate - 1, where a single
      // byte is left for all the padding. 34 and 66 are a 32-byte and a 64-byte seed with two more
      // bytes, the shape that AbsorbSeeded builds below.
      for (size_t len : {size_t{0}, size_t{34}, size_t{66}, rate - 1}) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate << " len " << len << " avx2 " << avx2);
        Bytes inputs[4];
        const uint8_t* in[4];
        for (int k = 0; k < 4; ++k) {
          inputs[k] = RandomBytes(rng, len);
          in[k] = inputs[k].data();
        }
        ShakeX4 x4(rate, avx2);
        x4.AbsorbOnce(in, len);
        Bytes got[4];
        for (auto& g : got) {
          g.resize(3 * rate);
        }
        // Three blocks make the state pass through further permutations between outputs, so a
        // fault in carrying the four states onward shows up as well as one in absorbing. Each pass
        // moves the four output pointers on by one rate.
        for (size_t block = 0; block < 3; ++block) {
          uint8_t* out[4] = {got[0].data() + block * rate, got[1].data() + block * rate,
                             got[2].data() + block * rate, got[3].data() + block * rate};
          x4.SqueezeBlock(out);
        }
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(got[k], OpenSslShake(rate == kShake128Rate ? EVP_shake128() : EVP_shake256(), inputs[k],
                                         3 * rate));
        }
      }
    }
  }
}

TEST(ShakeTest, FourWaySeededMatchesOneStreamEach) {
  std::mt19937_64 rng(4);
  for (bool avx2 : {false, true}) {
    if (avx2 && !CpuHasAvx2()) {
      continue;
    }
    for (size_t rate : {kShake128Rate, kShake256Rate}) {
      // The seed lengths are multiples of 8, so the two suffix bytes begin a fresh 64-bit lane.
      // The last one is 160 for rate 168 and 128 for rate 136, which puts the suffix in the final
      // lane of the block, next to the end of the padding.
      for (size_t seed_len : {size_t{0}, size_t{32}, size_t{64}, rate / 8 * 8 - 8}) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate << " seed " << seed_len << " avx2 " << avx2);
        const Bytes seed = RandomBytes(rng, seed_len);
        // The values tell byte orders apart: 0x0102 must be absorbed as 02 then 01, and 0xFF00 as
        // 00 then FF. Four different suffixes also expose streams that are swapped.
        const uint16_t suffix[4] = {0x0000, 0x0102, 0xFF00, static_cast<uint16_t>(rng())};
        ShakeX4 x4(rate, avx2);
        x4.AbsorbSeeded(seed.data(), seed_len, suffix);
        Bytes got[4];
        for (auto& g : got) {
          g.resize(2 * rate);
        }
        for (size_t block = 0; block < 2; ++block) {
          uint8_t* out[4] = {got[0].data() + block * rate, got[1].data() + block * rate,
                             got[2].data() + block * rate, got[3].data() + block * rate};
          x4.SqueezeBlock(out);
        }
        for (int k = 0; k < 4; ++k) {
          Bytes in = seed;
          in.push_back(static_cast<uint8_t>(suffix[k]));
          in.push_back(static_cast<uint8_t>(suffix[k] >> 8));
          EXPECT_EQ(got[k], OpenSslShake(rate == kShake128Rate ? EVP_shake128() : EVP_shake256(), in, 2 * rate));
        }
      }
    }
  }
}

// A hash fed beside the four-way squeezes, after a first piece that leaves it mid-block or not, with more,
// as many or fewer blocks than there are squeezes, gives SHAKE256 of the whole input; the four streams stay
// as they were.
TEST(ShakeTest, HashBesideTheFourWaySqueezesIsTheSameHash) {
  std::mt19937_64 rng(5);
  for (bool avx2 : {false, true}) {
    if (avx2 && !CpuHasAvx2()) {
      continue;
    }
    for (size_t first : {size_t{0}, size_t{64}, kShake256Rate - 1}) {
      // The lengths are set by how far the first piece fills a block of 136 bytes. With first =
      // 64, the tail of 71 stops one byte short of the edge and 72 reaches it exactly; 6 * 136 -
      // 64 = 752 brings the total to six whole blocks, against five squeezes. For first = 135 some
      // lengths coincide, which does no harm.
      for (size_t len : {size_t{0}, size_t{1}, kShake256Rate - first - 1, kShake256Rate - first, size_t{1312},
                         6 * kShake256Rate - first, 9 * kShake256Rate + 5}) {
        SCOPED_TRACE(::testing::Message() << "first " << first << " then " << len << " avx2 " << avx2);
        const Bytes head = RandomBytes(rng, first);
        const Bytes tail = RandomBytes(rng, len);
        Shake h = Shake::Shake256();
        h.Absorb(head);
        HashBeside beside{&h, tail};
        const uint16_t suffix[4] = {1, 2, 3, 4};
        ShakeX4 x4(kShake128Rate, avx2);
        const Bytes seed = RandomBytes(rng, 32);
        x4.AbsorbSeeded(seed.data(), seed.size(), suffix);
        Bytes got[4];
        for (auto& g : got) {
          g.resize(5 * kShake128Rate);
        }
        for (size_t block = 0; block < 5; ++block) {
          uint8_t* out[4] = {got[0].data() + block * kShake128Rate, got[1].data() + block * kShake128Rate,
                             got[2].data() + block * kShake128Rate, got[3].data() + block * kShake128Rate};
          x4.SqueezeBlock(out, &beside);
        }
        // After the squeezes, beside.input must hold exactly the part of the tail that h has not
        // yet taken in. It has to be absorbed before h.Squeeze: dropping it would lose the end of
        // the message, and a piece counted twice would also change the digest.
        h.Absorb(beside.input);
        Bytes digest(64);
        h.Squeeze(digest);
        Bytes whole = head;
        whole.insert(whole.end(), tail.begin(), tail.end());
        EXPECT_EQ(digest, OpenSslShake(EVP_shake256(), whole, 64));
        for (int k = 0; k < 4; ++k) {
          Bytes in = seed;
          in.push_back(static_cast<uint8_t>(suffix[k]));
          in.push_back(static_cast<uint8_t>(suffix[k] >> 8));
          EXPECT_EQ(got[k], OpenSslShake(EVP_shake128(), in, 5 * kShake128Rate));
        }
      }
    }
  }
}

TEST(ArithTest, MontgomeryReduceDividesBy2To32) {
  std::mt19937_64 rng(3);
  const int64_t kLimit = int64_t{kQ} << 31;
  for (int i = 0; i < 100000; ++i) {
    // Draws a from -(q * 2^31 - 1) to q * 2^31 - 1, the open range on which the result is required
    // to stay below q in magnitude. The span is about q * 2^32, far inside int64_t.
    int64_t a = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * kLimit - 1)) - (kLimit - 1);
    int32_t r = MontgomeryReduce(a);
    ASSERT_LT(std::abs(r), kQ) << a;
    // r * 2^32 == a (mod q)
    int64_t lhs = (static_cast<int64_t>(r) % kQ + kQ) % kQ * (PowMod(2, 32)) % kQ;
    // The % operator keeps the sign of its left side, so a negative a needs q added and a second
    // reduction: -1 gives -1, then q - 1, while 0 gives q and then 0.
    int64_t rhs = (a % kQ + kQ) % kQ;
    ASSERT_EQ(lhs, rhs) << a;
  }
}

// The rounding functions as FIPS 204 writes them, with plain division and branches.
void NaiveDecompose(int32_t r, int32_t* r1, int32_t* r0) {
  const int32_t alpha = 2 * kGamma2;
  int32_t lo = r % alpha;
  // Expects r in [0, q), so lo starts in [0, alpha) and ends in (-gamma2, gamma2]; exactly alpha /
  // 2 stays positive. With alpha = 190464, r = 100000 gives lo = -90464 and a high part of (100000
  // + 90464) / 190464 = 1.
  if (lo > alpha / 2) {
    lo -= alpha;
  }
  // q - 1 is 44 * alpha, so values near the top would get the high part 44. They fold to 0
  // instead, and the low part drops by one to keep r1 * alpha + r0 equal to r mod q: r = q - 1
  // gives r1 = 0 and r0 = -1.
  if (r - lo == kQ - 1) {
    *r1 = 0;
    *r0 = lo - 1;
  } else {
    *r1 = (r - lo) / alpha;
    *r0 = lo;
  }
}

TEST(ArithTest, RoundingMatchesTheStandardForEveryValue) {
  // Going through all 8380417 residues is cheap enough here and leaves no edge to be chosen by
  // hand. The ASSERTs stop at the first wrong value rather than printing millions.
  for (int32_t r = 0; r < kQ; ++r) {
    int32_t r1;
    int32_t r0;
    int32_t n1;
    int32_t n0;
    Decompose(r, &r1, &r0);
    NaiveDecompose(r, &n1, &n0);
    ASSERT_EQ(r1, n1) << r;
    ASSERT_EQ(r0, n0) << r;
    Power2Round(r, &r1, &r0);
    // Power2Round recomputed: the low part lies in (-4096, 4096], with 4096 itself kept positive.
    // r = 5000 gives p0 = 5000 - 8192 = -3192, and the high part is (5000 + 3192) >> 13 = 1; the
    // shift loses nothing because r - p0 is a multiple of 8192.
    int32_t p0 = r % (1 << kD);
    if (p0 > (1 << (kD - 1))) {
      p0 -= 1 << kD;
    }
    ASSERT_EQ(r0, p0) << r;
    ASSERT_EQ(r1, (r - p0) >> kD) << r;
    // q - 1 is even, so the centered range is symmetric: 4190208 stays as it is and 4190209
    // becomes -4190208.
    ASSERT_EQ(Center(r), r > (kQ - 1) / 2 ? r - kQ : r);
  }
}

TEST(ArithTest, FreezeGivesTheResidue) {
  // Besides the values around 0 and q, the list reaches 9q - 1 in magnitude, the largest that the
  // NTT test below lets a transform return before freezing. The last two cases are each other's
  // negatives and lie about 2^22 inside the ends of int32_t.
  const int32_t kCases[] = {0, 1, -1, kQ, -kQ, kQ - 1, 2 * kQ + 5, -2 * kQ - 5, 9 * kQ - 1, -9 * kQ + 1,
                            INT32_MAX - (1 << 22), INT32_MIN + (1 << 22) + 1};
  for (int32_t a : kCases) {
    int32_t want = static_cast<int32_t>((int64_t{a} % kQ + kQ) % kQ);
    EXPECT_EQ(Freeze(a), want) << a;
  }
}

// FIPS 204 lemma: a hint made for z lets UseHint recover HighBits(r + z) from r, for |z| <= gamma2.
TEST(ArithTest, UseHintUndoesMakeHint) {
  std::mt19937_64 rng(4);
  for (int i = 0; i < 200000; ++i) {
    auto r = static_cast<int32_t>(rng() % kQ);
    // z covers -gamma2 to gamma2 with both ends included. The cast comes before the subtraction
    // because rng() % n is unsigned and would wrap below zero.
    auto z = static_cast<int32_t>(rng() % (2 * kGamma2 + 1)) - kGamma2;
    if (i % 4 == 0) {
      // Picks q - 1, q - 2 or q - 3 in every fourth round, where adding z either crosses into the
      // folded zone's lower edge or wraps past q. Uniform draws would land there rarely.
      r = static_cast<int32_t>((kQ - 1 - rng() % 3 + kQ) % kQ);  // around the folded top value
    }
    int32_t rz = Freeze(r + z);
    // For example r = 95232 has high part 0 with the largest positive low part; z = 1 moves it to
    // 95233, whose high part is 1. The hint is then set, and UseHint sees the positive low part of
    // r and steps up to 1.
    bool hint = HighBits(r) != HighBits(rz);
    ASSERT_EQ(UseHint(hint, r), HighBits(rz)) << r << " " << z;
  }
}

// NTT(w)[i] = w(zeta^(2 BitRev8(i) + 1)) mod q.
TEST(NttTest, EvaluatesAtTheOddPowersOfZeta) {
  std::mt19937_64 rng(5);
  Poly a;
  for (auto& c : a.c) {
    c = static_cast<int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
  }
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    Poly hat = a;
    backend->ntt(hat);
    for (int i = 0; i < kN; ++i) {
      // The evaluation point for output i: i = 0 uses zeta^1, and i = 1 uses zeta^(2 * 128 + 1) =
      // zeta^257.
      int64_t x = PowMod(kZeta, 2 * BitRev8(i) + 1);
      int64_t acc = 0;
      for (int j = kN - 1; j >= 0; --j) {
        // Horner's rule from the top coefficient down. Coefficients may be as low as -(q - 1), so
        // adding q keeps the sum nonnegative before the reduction; acc * x stays below q^2, well
        // within int64_t.
        acc = (acc * x + a.c[j] + kQ) % kQ;
      }
      // Each backend may store its transform in an order of its own, and TransformIndex gives the
      // place of the standard's output i. The values need not be reduced, only below 9q in
      // magnitude, hence the Freeze before comparing.
      int32_t got = hat.c[TransformIndex(*backend, i)];
      ASSERT_LT(std::abs(got), 9 * kQ);
      ASSERT_EQ(Freeze(got), acc) << i;
    }
  }
}

// InvNtt(Pointwise(NTT a, NTT b)) is the product in Z_q[X]/(X^256 + 1).
TEST(NttTest, ProductIsTheNegacyclicConvolution) {
  std::mt19937_64 rng(6);
  Poly a;
  Poly b;
  for (int j = 0; j < kN; ++j) {
    a.c[j] = static_cast<int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
    b.c[j] = static_cast<int32_t>(rng() % 5) - 2;
  }
  // The sums need 64 bits: 256 products of up to 2 * (q - 1) reach about 4.29 * 10^9, past the
  // range of int32_t.
  int64_t want[kN] = {};
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kN; ++j) {
      int64_t p = int64_t{a.c[i]} * b.c[j];
      if (i + j < kN) {
        want[i + j] += p;
      } else {
        // X^256 equals -1 in this ring, so a product that runs past the top comes back with its
        // sign changed: i = 200 and j = 100 subtract from coefficient 44.
        want[i + j - kN] -= p;
      }
    }
  }
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    Poly ah = a;
    Poly bh = b;
    backend->ntt(ah);
    backend->ntt(bh);
    Poly c;
    // Both inputs come from the same backend and so share one order, which is why no
    // TransformIndex is needed. The result is compared with the plain product, so whatever
    // constant factor pointwise leaves must be removed by inv_ntt; the two have to be changed
    // together.
    backend->pointwise(c, ah, bh);
    backend->inv_ntt(c);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(c.c[i]), kQ);
      ASSERT_EQ(Freeze(c.c[i]), (want[i] % kQ + kQ) % kQ) << i;
    }
  }
}

TEST(NttTest, Avx2GivesThePortableValues) {
  if (!CpuHasAvx2()) {
    GTEST_SKIP() << "no AVX2 on this CPU";
  }
  const Backend& p = PortableBackend();
  const Backend& v = Avx2Backend();
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    Poly a[4];
    Poly b[4];
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < kN; ++j) {
        a[i].c[j] = static_cast<int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
        b[i].c[j] = static_cast<int32_t>(rng() % kQ);
      }
    }
    Poly pa = a[0];
    Poly va = a[0];
    p.ntt(pa);
    v.ntt(va);
    for (int j = 0; j < kN; ++j) {
      // Compared without Freeze: the AVX2 code must return the very same representative as the
      // portable code, not just the same residue. A different reduction in one of them breaks this
      // test even if it is right mod q. The portable order is used as the reference, so pa is read
      // at j directly.
      ASSERT_EQ(va.c[TransformIndex(v, j)], pa.c[j]) << j;
    }
    // Same inputs in each order give the same inverse.
    Poly pi = b[1];
    Poly vi;
    for (int j = 0; j < kN; ++j) {
      // Places the same transform values where the AVX2 inverse expects them. The outputs are
      // ordinary coefficients, in plain order on both sides, so they are compared index by index.
      vi.c[TransformIndex(v, j)] = b[1].c[j];
    }
    p.inv_ntt(pi);
    v.inv_ntt(vi);
    for (int j = 0; j < kN; ++j) {
      ASSERT_EQ(vi.c[j], pi.c[j]) << j;
    }
    Poly pd;
    Poly vd;
    // dot and pointwise work on each index by itself, so random polynomials can stand for
    // transformed ones and both backends can take them in the same order.
    p.dot(pd, a, b, 4);
    v.dot(vd, a, b, 4);
    Poly pp;
    Poly vp;
    p.pointwise(pp, a[2], b[3]);
    v.pointwise(vp, a[2], b[3]);
    for (int j = 0; j < kN; ++j) {
      ASSERT_EQ(vd.c[j], pd.c[j]) << j;
      ASSERT_EQ(vp.c[j], pp.c[j]) << j;
    }
  }
}

// The coefficient-wise kernels over every value mod q (and negative inputs), each backend against
// the scalar functions of arith.h.
TEST(KernelTest, MatchTheScalarFunctionsForEveryValue) {
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    // Runs w through the 2q - 1 values from -(q - 1) to q - 1 in steps of 256. That count is 65472
    // * 256 + 1, so the last block starts at q - 1 itself and the min fills all of it with that
    // value.
    for (int32_t base = -kQ + 1; base < kQ; base += kN) {
      Poly w;
      Poly p;
      Poly h;
      for (int j = 0; j < kN; ++j) {
        w.c[j] = std::min(base + j, kQ - 1);
        p.c[j] = (base + 7 * j) % kQ;  // any value of magnitude below q
        h.c[j] = j & 1;
      }
      // freeze_high_bits reduces its first argument in place, so it gets a copy. The raw w is
      // still needed: use_hints is given the unreduced values, and the expected results below
      // start from them.
      Poly frozen = w;
      Poly w1;
      backend->freeze_high_bits(frozen, w1);
      Poly hinted;
      backend->use_hints(hinted, w, h);
      Poly r;
      // Takes the frozen polynomial, so it has to follow freeze_high_bits. It returns one flag for
      // the whole polynomial, true if any low part of the difference reaches gamma2 - beta in
      // magnitude, which is why want_big gathers over all 256 coefficients.
      bool big = backend->sub_low_bits(r, frozen, p, kGamma2 - kBeta);
      bool want_big = false;
      for (int j = 0; j < kN; ++j) {
        int32_t f = Freeze(w.c[j]);
        ASSERT_EQ(frozen.c[j], f) << w.c[j];
        ASSERT_EQ(w1.c[j], HighBits(f)) << w.c[j];
        ASSERT_EQ(hinted.c[j], UseHint(h.c[j] != 0, f)) << w.c[j];
        int32_t rj = Freeze(f - Center(Freeze(p.c[j])));
        ASSERT_EQ(r.c[j], rj) << w.c[j];
        want_big = want_big || std::abs(LowBits(rj)) >= kGamma2 - kBeta;
      }
      ASSERT_EQ(big, want_big) << base;
    }
  }
}

// MakeHints on each backend is MakeHint of the standard coefficient by coefficient, counts its ones and
// refuses a c t0 whose centered form reaches gamma2, on either side.
TEST(KernelTest, MakeHintsMatchesTheStandardAndFlagsTheBound) {
  std::mt19937_64 rng(11);
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    for (int round = 0; round < 20; ++round) {
      Poly r;
      Poly ct0;
      for (int j = 0; j < kN; ++j) {
        r.c[j] = static_cast<int32_t>(rng() % kQ);
        const int32_t small = static_cast<int32_t>(rng() % (2 * kGamma2 - 1)) - (kGamma2 - 1);
        // The shift by q changes the residue's representative but not its value: -5 becomes q - 5,
        // 5 becomes 5 - q and 0 becomes -q. Center(Freeze(...)) below brings each back to small,
        // and the backend must agree for either form.
        ct0.c[j] = rng() % 2 == 0 ? small : small + (small < 0 ? kQ : -kQ);  // either representative
      }
      Poly h;
      int want = 0;
      for (int j = 0; j < kN; ++j) {
        const int32_t p = Center(Freeze(ct0.c[j]));
        want += HighBits(Freeze(r.c[j] + p)) != HighBits(r.c[j]) ? 1 : 0;
      }
      ASSERT_EQ(backend->make_hints(h, r, ct0), want);
      for (int j = 0; j < kN; ++j) {
        const int32_t p = Center(Freeze(ct0.c[j]));
        ASSERT_EQ(h.c[j], HighBits(Freeze(r.c[j] + p)) != HighBits(r.c[j]) ? 1 : 0) << j;
        // The property verification relies on: UseHint applied to r + p with this hint gives back
        // the high bits of r.
        ASSERT_EQ(UseHint(h.c[j] != 0, Freeze(r.c[j] + p)), HighBits(r.c[j])) << j;
      }
      for (int32_t edge : {kGamma2, -kGamma2}) {
        Poly over = ct0;
        // Puts a single value exactly on the bound at positions 0, 12, up to 228, moving with the
        // round. One such coefficient must turn the result from a count into -1, so the bound is
        // strict: gamma2 - 1 passes and gamma2 does not.
        over.c[round * 12] = edge;
        ASSERT_EQ(backend->make_hints(h, r, over), -1) << edge;
      }
    }
  }
}

TEST(KernelTest, AddCenteredFlagsTheBound) {
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    Poly y;
    Poly p;
    for (int j = 0; j < kN; ++j) {
      // Chosen so that y + p is gamma1 - beta - 1 at each index, the largest sum still allowed.
      // The odd indices hold j - q, so a backend that adds without centering p first gets a wrong
      // sum.
      y.c[j] = kGamma1 - kBeta - 1 - j;
      p.c[j] = j % 2 == 0 ? j : j - kQ;  // the same small value, as two representatives
    }
    Poly z;
    EXPECT_FALSE(backend->add_centered(z, y, p, kGamma1 - kBeta));
    for (int j = 0; j < kN; ++j) {
      ASSERT_EQ(z.c[j], kGamma1 - kBeta - 1);
    }
    for (int edge : {0, 5, kN - 1}) {
      Poly moved = y;
      moved.c[edge] += 1;  // exactly the bound
      EXPECT_TRUE(backend->add_centered(z, moved, p, kGamma1 - kBeta)) << edge;
      // p at this index is edge once centered, so the sum becomes exactly -(gamma1 - beta), which
      // must be flagged as the positive bound is. The three indices cover the first, one inner and
      // the last coefficient.
      moved.c[edge] = -(kGamma1 - kBeta) - edge;  // the negative side
      EXPECT_TRUE(backend->add_centered(z, moved, p, kGamma1 - kBeta)) << edge;
    }
  }
}

TEST(SampleTest, ExpandAAgreesAcrossBackends) {
  if (!CpuHasAvx2()) {
    GTEST_SKIP() << "no AVX2 on this CPU";
  }
  uint8_t rho[32];
  for (int i = 0; i < 32; ++i) {
    rho[i] = static_cast<uint8_t>(i * 7);
  }
  struct Both {
    Matrix portable;
    Matrix avx2;
  };
  // Keeps the two matrices in one heap allocation instead of on the test's stack.
  auto both = std::make_unique<Both>();
  Matrix* pa = &both->portable;
  Matrix* va = &both->avx2;
  ExpandA(PortableBackend(), rho, *pa);
  ExpandA(Avx2Backend(), rho, *va);
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      for (int j = 0; j < kN; ++j) {
        // ExpandA samples its entries as transform values, so each backend writes them in its own
        // order and the comparison goes through TransformIndex. The portable entries are also
        // checked to be canonical, in [0, q).
        ASSERT_EQ((*va)[r][s].c[TransformIndex(Avx2Backend(), j)], (*pa)[r][s].c[j]);
        ASSERT_GE((*pa)[r][s].c[j], 0);
        ASSERT_LT((*pa)[r][s].c[j], kQ);
      }
    }
  }
}

// Candidates at and around q, most of them rejected, fed in the pieces ExpandA uses (five blocks,
// then one block at a time), against the definition.
TEST(SampleTest, RejUniformKeepsTheCandidatesBelowQInOrder) {
  std::mt19937_64 rng(8);
  for (int round = 0; round < 40; ++round) {
    // 30 blocks of 168 bytes hold 1680 candidates of three bytes, so even the rounds that reject
    // about half leave far more than the 256 needed. 168 is a multiple of 3, so no candidate is
    // split between two pieces.
    Bytes stream(30 * kShake128Rate);
    for (size_t i = 0; i < stream.size(); i += 3) {
      // One round in four draws candidates near q, where about half are rejected; the rest uniform.
      uint32_t v = round % 4 == 0 ? static_cast<uint32_t>(kQ - 300 + rng() % 600) : static_cast<uint32_t>(rng());
      if (round % 4 == 0 && rng() % 2 == 0) {
        v |= 0x800000;  // the dropped top bit must not matter
      }
      stream[i] = static_cast<uint8_t>(v);
      stream[i + 1] = static_cast<uint8_t>(v >> 8);
      stream[i + 2] = static_cast<uint8_t>(v >> 16);
    }
    std::vector<int32_t> want;
    for (size_t i = 0; i + 3 <= stream.size() && want.size() < kN; i += 3) {
      // Three bytes, least significant first, with the top bit of the last one masked off, give a
      // 23-bit candidate. It is kept only if below q and is never reduced, which would favour the
      // small values.
      int32_t t = stream[i] | stream[i + 1] << 8 | (stream[i + 2] & 0x7F) << 16;
      if (t < kQ) {
        want.push_back(t);
      }
    }
    ASSERT_EQ(want.size(), static_cast<size_t>(kN));
    for (const Backend* backend : Backends()) {
      SCOPED_TRACE(backend->name);
      // The eight spare entries here, and the eight spare bytes in piece, leave room for
      // whole-vector stores and loads at the end. Only the first kN results are compared.
      alignas(32) int32_t out[kN + 8];
      Bytes piece(5 * kShake128Rate + 8);
      std::copy_n(stream.begin(), 5 * kShake128Rate, piece.begin());
      int ctr = backend->rej_uniform(out, 0, piece.data(), 5 * kShake128Rate);
      // ctr carries the number of coefficients already filled from one call to the next. Five
      // blocks hold 280 candidates, so uniform rounds will nearly always finish without this loop,
      // while the rounds near q need it.
      for (size_t pos = 5 * kShake128Rate; ctr < kN; pos += kShake128Rate) {
        ASSERT_LT(pos, stream.size());
        // Clears out the previous piece. Three 0xFF bytes read as 0x7FFFFF, which is above q, so
        // whatever lies past the new block cannot be taken for a valid candidate.
        std::fill(piece.begin(), piece.end(), 0xFF);
        std::copy_n(stream.begin() + static_cast<long>(pos), kShake128Rate, piece.begin());
        ctr = backend->rej_uniform(out, ctr, piece.data(), kShake128Rate);
      }
      ASSERT_EQ(ctr, kN);
      EXPECT_EQ(std::vector<int32_t>(out, out + kN), want);
    }
  }
}

// Half-bytes with many 15s (rejected) and runs of every value, fed a block at a time as ExpandS does,
// against the definition.
TEST(SampleTest, RejEtaKeepsTheHalfBytesBelow15InOrder) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 40; ++round) {
    Bytes stream(12 * kShake256Rate);
    for (auto& b : stream) {
      // Every other round, half of the half-bytes are 15.
      const auto lo = static_cast<uint8_t>(round % 2 == 0 && rng() % 2 == 0 ? 15 : rng() % 16);
      const auto hi = static_cast<uint8_t>(round % 2 == 0 && rng() % 2 == 0 ? 15 : rng() % 16);
      b = static_cast<uint8_t>(lo | hi << 4);
    }
    std::vector<int32_t> want;
    for (size_t i = 0; i < stream.size() && want.size() < kN; ++i) {
      for (int b : {stream[i] & 0x0F, stream[i] >> 4}) {
        // The size is checked again inside the byte because its two halves may straddle the last
        // free place: with 255 found, the low half can fill it and the high half must then be
        // dropped.
        if (b < 15 && want.size() < kN) {
          // Maps 0 to 14 evenly onto 2 down to -2, three half-bytes for each value: 0 gives 2, 4
          // gives -2 and 7 gives 0. Keeping 15 would make 2 more likely than the others.
          want.push_back(2 - b % 5);
        }
      }
    }
    ASSERT_EQ(want.size(), static_cast<size_t>(kN));
    for (const Backend* backend : Backends()) {
      SCOPED_TRACE(backend->name);
      alignas(32) int32_t out[kN + 8];
      int ctr = 0;
      for (size_t pos = 0; ctr < kN; pos += kShake256Rate) {
        ASSERT_LT(pos, stream.size());
        ctr = backend->rej_eta(out, ctr, stream.data() + pos, kShake256Rate);
      }
      ASSERT_EQ(ctr, kN);
      EXPECT_EQ(std::vector<int32_t>(out, out + kN), want);
    }
  }
}

TEST(SampleTest, SampleInBallHasTauSigns) {
  for (int seed = 0; seed < 50; ++seed) {
    // Only the first byte differs from seed to seed; the initializer sets the rest to zero.
    uint8_t c_tilde[kCTildeBytes] = {static_cast<uint8_t>(seed)};
    Poly c;
    SampleInBall(c_tilde, c);
    int nonzero = 0;
    for (int32_t v : c.c) {
      ASSERT_TRUE(v == 0 || v == 1 || v == -1);
      nonzero += v != 0 ? 1 : 0;
    }
    EXPECT_EQ(nonzero, kTau);
  }
}

TEST(EncodingTest, HintDecodingAcceptsOnlyTheCanonicalForm) {
  // A valid hint section: polynomial 0 has ones at 3 and 9, polynomial 2 at 0.
  auto make = [](auto edit) {
    uint8_t sig[kSignatureBytes] = {};
    // The hint section follows the challenge hash and the kL packed z polynomials. It holds kOmega
    // position bytes and then one count per polynomial, and the counts are running totals: 2, 2,
    // 3, 3 means two ones, none, one and none.
    uint8_t* h = sig + kCTildeBytes + kL * kPolyZBytes;
    h[0] = 3;
    h[1] = 9;
    h[2] = 0;
    h[kOmega + 0] = 2;
    h[kOmega + 1] = 2;
    h[kOmega + 2] = 3;
    h[kOmega + 3] = 3;
    edit(h);
    SignatureParts parts;
    return DecodeSignature(PortableBackend(), sig, parts);
  };
  EXPECT_TRUE(make([](uint8_t*) {}));
  // Each case changes one byte of the valid form. Accepting any of them would give one set of
  // hints several encodings, and thus a second valid signature from a first. A count above omega
  // would also make the decoder read positions beyond their area.
  const struct {
    const char* name;
    void (*edit)(uint8_t*);
  } kBad[] = {
      {"count falls", [](uint8_t* h) { h[kOmega + 1] = 1; }},
      {"count above omega", [](uint8_t* h) { h[kOmega + 3] = kOmega + 1; }},
      {"positions not increasing", [](uint8_t* h) { h[1] = 3; }},
      {"positions decreasing", [](uint8_t* h) { h[1] = 2; }},
      {"stray byte after the last position", [](uint8_t* h) { h[kOmega - 1] = 1; }},
      {"stray byte right after the used ones", [](uint8_t* h) { h[3] = 7; }},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(make(c.edit));
  }
  // Positions may restart from a small value in the next polynomial, and all omega may be used.
  EXPECT_TRUE(make([](uint8_t* h) {
    for (int i = 0; i < kOmega; ++i) {
      h[i] = static_cast<uint8_t>(i % 20 + 1);
    }
    // The totals are 20, 40, 60 and 80, so each polynomial owns twenty positions running from 1 to
    // 20, and the last total equals omega.
    for (int i = 0; i < kK; ++i) {
      h[kOmega + i] = static_cast<uint8_t>(20 * (i + 1));
    }
  }));
}

// The hints are packed eight coefficients at a time: ones at the edges of such groups and of the
// polynomials, dense and sparse, come back as they went in; more than omega keep the first omega.
TEST(EncodingTest, HintsRoundTripAndMoreThanOmegaKeepTheFirst) {
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> ones;  // (polynomial, coefficient)
  } kCases[] = {
      {"none", {}},
      {"group edges", {{0, 0}, {0, 7}, {0, 8}, {0, 15}, {1, 255}, {2, 0}, {3, 248}, {3, 255}}},
      {"a dense run", [] {
         std::vector<std::pair<int, int>> v;
         // Coefficients 100 to 179 of one polynomial: exactly omega ones, the most that can still
         // round trip.
         for (int j = 100; j < 100 + kOmega; ++j) {
           v.emplace_back(2, j);
         }
         return v;
       }()},
      {"one past omega", [] {
         std::vector<std::pair<int, int>> v;
         // Gives 81 ones spread over the four polynomials. The packer goes polynomial by
         // polynomial, so the one dropped is not the last added here but the last in that order:
         // polynomial 3, coefficient 3 * 79 = 237.
         for (int j = 0; j <= kOmega; ++j) {
           v.emplace_back(j % kK, 3 * j);
         }
         return v;
       }()},
      {"every coefficient", [] {
         std::vector<std::pair<int, int>> v;
         for (int i = 0; i < kK; ++i) {
           for (int j = 0; j < kN; ++j) {
             v.emplace_back(i, j);
           }
         }
         return v;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SignatureParts parts{};
    for (auto [i, j] : c.ones) {
      parts.h[i].c[j] = 1;
    }
    uint8_t sig[kSignatureBytes];
    EncodeSignature(PortableBackend(), parts, sig);
    const uint8_t* h = sig + kCTildeBytes + kL * kPolyZBytes;
    // What HintBitPack writes, kept to omega ones: positions in order, counts per polynomial.
    uint8_t want[kOmega + kK] = {};
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kN; ++j) {
        // Once omega ones are written the rest are passed over, while the counts go on being
        // stored as 80. For the group-edge case the counts come out as 4, 5, 6 and 8.
        if (parts.h[i].c[j] != 0 && index < kOmega) {
          want[index++] = static_cast<uint8_t>(j);
        }
      }
      want[kOmega + i] = static_cast<uint8_t>(index);
    }
    EXPECT_EQ(Bytes(h, h + kOmega + kK), Bytes(want, want + kOmega + kK));
    // With more ones than omega some were dropped, so the decoded hints could not equal the input;
    // only the bytes are checked then.
    if (c.ones.size() <= static_cast<size_t>(kOmega)) {
      SignatureParts back;
      ASSERT_TRUE(DecodeSignature(PortableBackend(), sig, back));
      for (int i = 0; i < kK; ++i) {
        EXPECT_TRUE(std::equal(back.h[i].c, back.h[i].c + kN, parts.h[i].c)) << "polynomial " << i;
      }
    }
  }
}

TEST(EncodingTest, PrivateKeyDecodingRejectsEtaOutOfRange) {
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    uint8_t sk[kPrivateKeyBytes] = {};
    PrivateKeyParts parts;
    // All-zero bytes are the coefficient eta - 0 = 2 everywhere: in range.
    EXPECT_TRUE(DecodePrivateKey(*backend, sk, parts));
    EXPECT_EQ(parts.s1[0].c[0], 2);
    const size_t kEtaStart = 2 * kSeedBytes + kTrBytes;
    const size_t kEtaEnd = kEtaStart + (kL + kK) * kPolyEtaBytes;
    // Three bits a coefficient, least significant first: 8 coefficients in each 3 bytes.
    const struct {
      size_t pos;
      uint8_t value;
    } kBad[] = {
        {kEtaStart, 0x05},                      // s1 coefficient 0 is 5: eta - 5 = -3
        {kEtaStart, 0x07},                      // ... 7
        {kEtaStart + 1, 0x0A},                  // s1 coefficient 3 is 5
        {kEtaStart + kL * kPolyEtaBytes, 0x06},  // first coefficient of s2
        {kEtaEnd - 1, 0xA0},                    // last coefficient of s2 is 5
        {kEtaEnd - 1, 0xE0},                    // ... 7
    };
    for (const auto& c : kBad) {
      SCOPED_TRACE(::testing::Message() << "byte " << c.pos << " = " << int{c.value});
      sk[c.pos] = c.value;
      EXPECT_FALSE(DecodePrivateKey(*backend, sk, parts));
      // Puts the byte back so that the next case has only its own bad coefficient.
      sk[c.pos] = 0;
    }
    sk[kEtaStart] = 0x24;  // values 4 and 4: -2, -2, in range
    EXPECT_TRUE(DecodePrivateKey(*backend, sk, parts));
  }
}

// Every backend writes a private key's polynomials as the portable code does and reads back what it wrote,
// at the ends of their ranges too; a key of random bytes reads the same everywhere.
// z at both ends of its range and at random packs to the same bytes on every backend, and unpacks back.
TEST(EncodingTest, ZPackingAgreesAcrossBackendsAndUnpacks) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4; ++round) {
    Poly z;
    for (int j = 0; j < kN; ++j) {
      // Round 0 alternates the two ends of the range, gamma1 and 1 - gamma1; the other rounds draw
      // from the same 2 * gamma1 values, both ends included.
      z.c[j] = round == 0 ? (j % 2 == 0 ? kGamma1 : 1 - kGamma1)
                          : static_cast<int32_t>(rng() % (2 * kGamma1)) - kGamma1 + 1;
    }
    Bytes want(kPolyZBytes + 16);
    PackZPortable(z, want.data());
    for (const Backend* backend : Backends()) {
      SCOPED_TRACE(backend->name);
      // The 16 spare bytes start at zero and take part in the comparison, so a backend that leaves
      // nonzero bytes past the packed data where the portable code does not will fail.
      Bytes got(kPolyZBytes + 16);
      backend->pack_z(z, got.data());
      EXPECT_EQ(got, want);
      Poly back;
      backend->unpack_mask(back, got.data());
      EXPECT_TRUE(std::equal(back.c, back.c + kN, z.c));
    }
  }
}

// w1 at both ends of its range and at random packs to the same bytes on every backend, six bits each in order.
TEST(EncodingTest, W1PackingAgreesAcrossBackends) {
  std::mt19937_64 rng(6);
  PolyVecK w1;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      w1[i].c[j] = i == 0 ? (j % 2 == 0 ? 0 : 43) : static_cast<int32_t>(rng() % 44);
    }
  }
  Bytes want(kK * kPolyW1Bytes);
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      for (int bit = 0; bit < 6; ++bit) {
        // Bit position in the whole output, least significant bit first. Coefficient 1 of the
        // first polynomial takes bits 6 to 11: its value 43, binary 101011, puts 0xC0 into byte 0
        // and 0x0A into byte 1.
        const size_t at = static_cast<size_t>(i * kPolyW1Bytes * 8 + 6 * j + bit);
        want[at / 8] = static_cast<uint8_t>(want[at / 8] | ((w1[i].c[j] >> bit) & 1) << (at % 8));
      }
    }
  }
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    Bytes got(kK * kPolyW1Bytes);
    EncodeW1(*backend, w1, got.data());
    EXPECT_EQ(got, want);
  }
}

TEST(EncodingTest, PrivateKeyPackingAgreesAcrossBackends) {
  std::mt19937_64 rng(5);
  PrivateKeyParts parts{};
  for (int i = 0; i < kL; ++i) {
    for (int j = 0; j < kN; ++j) {
      parts.s1[i].c[j] = j < 2 ? (j == 0 ? -kEta : kEta) : static_cast<int32_t>(rng() % 5) - kEta;
    }
  }
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      parts.s2[i].c[j] = static_cast<int32_t>(rng() % 5) - kEta;
      // t0 lies in (-4096, 4096], the low-part range of Power2Round. The last two coefficients are
      // set to its ends, -4095 and 4096, and the others are drawn from the full range.
      parts.t0[i].c[j] = j == kN - 1 ? (1 << (kD - 1)) : j == kN - 2 ? 1 - (1 << (kD - 1))
                                                        : static_cast<int32_t>(rng() % (1 << kD)) - (1 << (kD - 1)) + 1;
    }
  }
  uint8_t want[kPrivateKeyBytes];
  EncodePrivateKey(PortableBackend(), parts, want);
  Bytes noise = RandomBytes(rng, kPrivateKeyBytes);
  PrivateKeyParts noise_want;
  // Among so many random 3-bit fields some will almost surely be 5 or more, so this key is
  // expected to be refused. The portable verdict is recorded rather than assumed.
  const bool noise_ok = DecodePrivateKey(PortableBackend(), noise.data(), noise_want);
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    uint8_t got[kPrivateKeyBytes];
    EncodePrivateKey(*backend, parts, got);
    EXPECT_EQ(Bytes(got, got + kPrivateKeyBytes), Bytes(want, want + kPrivateKeyBytes));
    PrivateKeyParts back;
    ASSERT_TRUE(DecodePrivateKey(*backend, got, back));
    EXPECT_EQ(std::memcmp(&back, &parts, sizeof back), 0);
    PrivateKeyParts noise_got;
    EXPECT_EQ(DecodePrivateKey(*backend, noise.data(), noise_got), noise_ok);
    // Compares the output even for a refused key, so DecodePrivateKey must go on filling all of
    // the struct after it meets a bad coefficient, with the same values on each backend. An early
    // return in one of them would break this.
    EXPECT_EQ(std::memcmp(&noise_got, &noise_want, sizeof noise_got), 0);
  }
}

// The vectors through the internal functions with each backend, so the portable code is checked on
// machines where the public functions pick AVX2.
TEST(SchemeTest, VectorsPassOnEveryBackend) {
  const testvectors::Vectors vectors = testvectors::LoadVectors();
  for (const Backend* backend : Backends()) {
    SCOPED_TRACE(backend->name);
    for (const auto& v : vectors.keygen) {
      uint8_t pk[kPublicKeyBytes];
      uint8_t sk[kPrivateKeyBytes];
      KeyGenInternal(*backend, v.seed.data(), pk, sk);
      EXPECT_EQ(Bytes(pk, pk + sizeof pk), v.public_key);
      EXPECT_EQ(Bytes(sk, sk + sizeof sk), v.private_key);
      uint8_t derived[kPublicKeyBytes];
      // Rebuilds the public key from the private key alone, which must match the one key
      // generation gave.
      EXPECT_TRUE(PublicKeyFromPrivateInternal(*backend, sk, derived));
      EXPECT_EQ(Bytes(derived, derived + sizeof derived), v.public_key);
    }
    // The two bytes put before the message: a zero, then the context length, here zero for no
    // context. The verify vectors below build the same header with their own length.
    const uint8_t header[2] = {0, 0};
    const uint8_t zeros[32] = {};
    for (const auto& v : vectors.sign) {
      uint8_t pk[kPublicKeyBytes];
      uint8_t sk[kPrivateKeyBytes];
      KeyGenInternal(*backend, v.seed.data(), pk, sk);
      uint8_t sig[kSignatureBytes];
      // The zeros array takes the place of fresh randomness, so signing is repeatable and the
      // signature can be compared byte for byte. ASSERT is used because sig holds nothing to
      // compare if signing fails.
      ASSERT_EQ(SignInternal(*backend, sk, {header, v.message}, zeros, sig), SignStatus::kOk);
      EXPECT_EQ(Bytes(sig, sig + sizeof sig), v.signature);
    }
    for (const auto& v : vectors.verify) {
      SCOPED_TRACE(v.comment);
      // VerifyInternal takes bare pointers with no lengths, so a key or signature of the wrong
      // size must not reach it. Such a vector has to be marked invalid, and that is all that is
      // checked for it.
      if (v.public_key.size() != kPublicKeyBytes || v.signature.size() != kSignatureBytes) {
        EXPECT_FALSE(v.valid);
        continue;
      }
      const uint8_t ctx_header[2] = {0, static_cast<uint8_t>(v.context.size())};
      EXPECT_EQ(VerifyInternal(*backend, v.public_key.data(), {ctx_header, v.context, v.message},
                               v.signature.data()),
                v.valid);
    }
  }
}

}  // namespace
}  // namespace quorvane::mldsa44::internal
