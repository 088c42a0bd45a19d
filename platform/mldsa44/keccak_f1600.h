// The Keccak-f[1600] permutation of FIPS 202, written once over a lane type so that the same rounds
// serve one state (64-bit lanes) and four interleaved states (one AVX2 register a lane).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvane::mldsa44::internal::keccak {

inline constexpr int kRounds = 24;

// Round constants from the LFSR of FIPS 202 section 3.2.5 (x^8 + x^6 + x^5 + x^4 + 1). The
// tables read at run time are plain arrays: the vector file must not emit library code.
struct RoundConstants {
  uint64_t v[kRounds];
};
constexpr RoundConstants MakeRoundConstants() {
  RoundConstants rc{};
  unsigned r = 1;
  for (int round = 0; round < kRounds; ++round) {
    for (int j = 0; j < 7; ++j) {
      if ((r & 1) != 0) {
        rc.v[round] ^= uint64_t{1} << ((1 << j) - 1);
      }
      r = ((r & 0x80) != 0) ? ((r << 1) ^ 0x71) & 0xFF : (r << 1);
    }
  }
  return rc;
}
inline constexpr RoundConstants kRoundConstants = MakeRoundConstants();

// Rho offsets by lane index x + 5y, walking (x, y) -> (y, 2x + 3y) from (1, 0).
constexpr std::array<int, 25> MakeRho() {
  std::array<int, 25> rho{};
  int x = 1;
  int y = 0;
  for (int t = 0; t < 24; ++t) {
    rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y;
    int ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return rho;
}
inline constexpr std::array<int, 25> kRho = MakeRho();

// Round writes the round of a to e (pi moves lane (x, y) to (y, 2x + 3y)), one output plane (y) at a time, so only five rotated lanes
// are live at once. Output lane (x, y) comes through pi from lane (x + 3y mod 5, x) of a.
template <size_t X, size_t Y>
inline constexpr size_t kSourceOf = (X + 3 * Y) % 5 + 5 * X;

// Ops gives Lane, Xor, AndNot (~a & b), Rotl<n> and Broadcast of a round constant.
template <class Ops, size_t Y>
[[gnu::always_inline]] inline void Plane(const typename Ops::Lane (&a)[25], const typename Ops::Lane (&d)[5],
                                         typename Ops::Lane (&e)[25]) {
  using Lane = typename Ops::Lane;
  constexpr size_t s0 = kSourceOf<0, Y>;
  constexpr size_t s1 = kSourceOf<1, Y>;
  constexpr size_t s2 = kSourceOf<2, Y>;
  constexpr size_t s3 = kSourceOf<3, Y>;
  constexpr size_t s4 = kSourceOf<4, Y>;
  const Lane b0 = Ops::template Rotl<kRho[s0]>(Ops::Xor(a[s0], d[s0 % 5]));
  const Lane b1 = Ops::template Rotl<kRho[s1]>(Ops::Xor(a[s1], d[s1 % 5]));
  const Lane b2 = Ops::template Rotl<kRho[s2]>(Ops::Xor(a[s2], d[s2 % 5]));
  const Lane b3 = Ops::template Rotl<kRho[s3]>(Ops::Xor(a[s3], d[s3 % 5]));
  const Lane b4 = Ops::template Rotl<kRho[s4]>(Ops::Xor(a[s4], d[s4 % 5]));
  e[5 * Y + 0] = Ops::Xor(b0, Ops::AndNot(b1, b2));
  e[5 * Y + 1] = Ops::Xor(b1, Ops::AndNot(b2, b3));
  e[5 * Y + 2] = Ops::Xor(b2, Ops::AndNot(b3, b4));
  e[5 * Y + 3] = Ops::Xor(b3, Ops::AndNot(b4, b0));
  e[5 * Y + 4] = Ops::Xor(b4, Ops::AndNot(b0, b1));
}

// Theta's column parities folded into the five values each lane of column x takes: d[x] = c[x - 1] ^ rotl(c[x + 1], 1).
template <class Ops>
[[gnu::always_inline]] inline void Theta(const typename Ops::Lane (&a)[25], typename Ops::Lane (&d)[5]) {
  using Lane = typename Ops::Lane;
  // Written out: loops with computed indices here keep the state out of registers.
  const Lane c0 = Ops::Xor(Ops::Xor(Ops::Xor(a[0], a[5]), Ops::Xor(a[10], a[15])), a[20]);
  const Lane c1 = Ops::Xor(Ops::Xor(Ops::Xor(a[1], a[6]), Ops::Xor(a[11], a[16])), a[21]);
  const Lane c2 = Ops::Xor(Ops::Xor(Ops::Xor(a[2], a[7]), Ops::Xor(a[12], a[17])), a[22]);
  const Lane c3 = Ops::Xor(Ops::Xor(Ops::Xor(a[3], a[8]), Ops::Xor(a[13], a[18])), a[23]);
  const Lane c4 = Ops::Xor(Ops::Xor(Ops::Xor(a[4], a[9]), Ops::Xor(a[14], a[19])), a[24]);
  d[0] = Ops::Xor(c4, Ops::template Rotl<1>(c1));
  d[1] = Ops::Xor(c0, Ops::template Rotl<1>(c2));
  d[2] = Ops::Xor(c1, Ops::template Rotl<1>(c3));
  d[3] = Ops::Xor(c2, Ops::template Rotl<1>(c4));
  d[4] = Ops::Xor(c3, Ops::template Rotl<1>(c0));
}

template <class Ops>
[[gnu::always_inline]] inline void Round(const typename Ops::Lane (&a)[25], typename Ops::Lane (&e)[25],
                                         uint64_t rc) {
  typename Ops::Lane d[5];
  Theta<Ops>(a, d);
  Plane<Ops, 0>(a, d, e);
  Plane<Ops, 1>(a, d, e);
  Plane<Ops, 2>(a, d, e);
  Plane<Ops, 3>(a, d, e);
  Plane<Ops, 4>(a, d, e);
  e[0] = Ops::Xor(e[0], Ops::Broadcast(rc));
}

// RoundBoth is a round of two kinds of state at once, plane by plane in turn, so that a processor with
// separate units for the two kinds of lane keeps both busy.
template <class OpsA, class OpsB>
[[gnu::always_inline]] inline void RoundBoth(const typename OpsA::Lane (&a)[25], typename OpsA::Lane (&e)[25],
                                             const typename OpsB::Lane (&b)[25], typename OpsB::Lane (&f)[25],
                                             uint64_t rc) {
  typename OpsA::Lane da[5];
  typename OpsB::Lane db[5];
  Theta<OpsA>(a, da);
  Theta<OpsB>(b, db);
  Plane<OpsA, 0>(a, da, e);
  Plane<OpsB, 0>(b, db, f);
  Plane<OpsA, 1>(a, da, e);
  Plane<OpsB, 1>(b, db, f);
  Plane<OpsA, 2>(a, da, e);
  Plane<OpsB, 2>(b, db, f);
  Plane<OpsA, 3>(a, da, e);
  Plane<OpsB, 3>(b, db, f);
  Plane<OpsA, 4>(a, da, e);
  Plane<OpsB, 4>(b, db, f);
  e[0] = OpsA::Xor(e[0], OpsA::Broadcast(rc));
  f[0] = OpsB::Xor(f[0], OpsB::Broadcast(rc));
}

template <class Ops>
[[gnu::always_inline]] inline void Permute(typename Ops::Lane (&state)[25]) {
  // Two rounds a pass, the state's own memory and one scratch state in turn: no copy in or out.
  typename Ops::Lane e[25];
  for (int round = 0; round < kRounds; round += 2) {
    Round<Ops>(state, e, kRoundConstants.v[round]);
    Round<Ops>(e, state, kRoundConstants.v[round + 1]);
  }
}

}  // namespace quorvane::mldsa44::internal::keccak
