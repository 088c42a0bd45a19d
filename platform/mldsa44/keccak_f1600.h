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

// Round writes the round of a to e (pi moves lane (x, y) to (y, 2x + 3y)), one output plane (y) at a time, so
// only five rotated lanes are live at once. Output lane (x, y) comes through pi from lane (x + 3y mod 5, x) of a.
template <size_t X, size_t Y>
inline constexpr size_t kSourceOf = (X + 3 * Y) % 5 + 5 * X;

// Ops gives Lane, Xor, AndNot (~a & b), Rotl<n> and Broadcast of a round constant. Plane writes output plane Y
// and folds it into c, the column parities of the output that theta of the next round needs: so the state is
// read once a round, not twice. Plane 0 takes the round constant (iota).
template <class Ops, size_t Y>
[[gnu::always_inline]] inline void Plane(const typename Ops::Lane (&a)[25], const typename Ops::Lane (&d)[5],
                                         typename Ops::Lane (&e)[25], typename Ops::Lane (&c)[5], uint64_t rc) {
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
  Lane o[5] = {
      Ops::Xor(b0, Ops::AndNot(b1, b2)), Ops::Xor(b1, Ops::AndNot(b2, b3)), Ops::Xor(b2, Ops::AndNot(b3, b4)),
      Ops::Xor(b3, Ops::AndNot(b4, b0)), Ops::Xor(b4, Ops::AndNot(b0, b1)),
  };
  if constexpr (Y == 0) {
    o[0] = Ops::Xor(o[0], Ops::Broadcast(rc));
  }
  for (size_t x = 0; x < 5; ++x) {
    e[5 * Y + x] = o[x];
    c[x] = Y == 0 ? o[x] : Ops::Xor(c[x], o[x]);
  }
}

// Parities gives the column parities of a state, which the first round needs.
template <class Ops>
[[gnu::always_inline]] inline void Parities(const typename Ops::Lane (&a)[25], typename Ops::Lane (&c)[5]) {
  for (size_t x = 0; x < 5; ++x) {
    c[x] = Ops::Xor(Ops::Xor(Ops::Xor(a[x], a[x + 5]), Ops::Xor(a[x + 10], a[x + 15])), a[x + 20]);
  }
}

// Theta's values from the column parities c: lane (x, y) takes d[x] = c[x - 1] ^ rotl(c[x + 1], 1).
template <class Ops>
[[gnu::always_inline]] inline void Theta(const typename Ops::Lane (&c)[5], typename Ops::Lane (&d)[5]) {
  d[0] = Ops::Xor(c[4], Ops::template Rotl<1>(c[1]));
  d[1] = Ops::Xor(c[0], Ops::template Rotl<1>(c[2]));
  d[2] = Ops::Xor(c[1], Ops::template Rotl<1>(c[3]));
  d[3] = Ops::Xor(c[2], Ops::template Rotl<1>(c[4]));
  d[4] = Ops::Xor(c[3], Ops::template Rotl<1>(c[0]));
}

// Round takes a and its column parities c, and leaves the round's output in e and e's parities in c.
template <class Ops>
[[gnu::always_inline]] inline void Round(const typename Ops::Lane (&a)[25], typename Ops::Lane (&e)[25],
                                         typename Ops::Lane (&c)[5], uint64_t rc) {
  typename Ops::Lane d[5];
  Theta<Ops>(c, d);
  Plane<Ops, 0>(a, d, e, c, rc);
  Plane<Ops, 1>(a, d, e, c, rc);
  Plane<Ops, 2>(a, d, e, c, rc);
  Plane<Ops, 3>(a, d, e, c, rc);
  Plane<Ops, 4>(a, d, e, c, rc);
}

// RoundBoth is a round of two kinds of state at once, plane by plane in turn, so that a processor with
// separate units for the two kinds of lane keeps both busy.
template <class OpsA, class OpsB>
[[gnu::always_inline]] inline void RoundBoth(const typename OpsA::Lane (&a)[25], typename OpsA::Lane (&e)[25],
                                             typename OpsA::Lane (&ca)[5], const typename OpsB::Lane (&b)[25],
                                             typename OpsB::Lane (&f)[25], typename OpsB::Lane (&cb)[5],
                                             uint64_t rc) {
  typename OpsA::Lane da[5];
  typename OpsB::Lane db[5];
  Theta<OpsA>(ca, da);
  Theta<OpsB>(cb, db);
  Plane<OpsA, 0>(a, da, e, ca, rc);
  Plane<OpsB, 0>(b, db, f, cb, rc);
  Plane<OpsA, 1>(a, da, e, ca, rc);
  Plane<OpsB, 1>(b, db, f, cb, rc);
  Plane<OpsA, 2>(a, da, e, ca, rc);
  Plane<OpsB, 2>(b, db, f, cb, rc);
  Plane<OpsA, 3>(a, da, e, ca, rc);
  Plane<OpsB, 3>(b, db, f, cb, rc);
  Plane<OpsA, 4>(a, da, e, ca, rc);
  Plane<OpsB, 4>(b, db, f, cb, rc);
}

template <class Ops>
[[gnu::always_inline]] inline void Permute(typename Ops::Lane (&state)[25]) {
  // Two rounds a pass, the state's own memory and one scratch state in turn: no copy in or out.
  typename Ops::Lane e[25];
  typename Ops::Lane c[5];
  Parities<Ops>(state, c);
  for (int round = 0; round < kRounds; round += 2) {
    Round<Ops>(state, e, c, kRoundConstants.v[round]);
    Round<Ops>(e, state, c, kRoundConstants.v[round + 1]);
  }
}

// PermuteBoth permutes a state of each kind at once.
template <class OpsA, class OpsB>
[[gnu::always_inline]] inline void PermuteBoth(typename OpsA::Lane (&a)[25], typename OpsB::Lane (&b)[25]) {
  typename OpsA::Lane e[25];
  typename OpsB::Lane f[25];
  typename OpsA::Lane ca[5];
  typename OpsB::Lane cb[5];
  Parities<OpsA>(a, ca);
  Parities<OpsB>(b, cb);
  for (int round = 0; round < kRounds; round += 2) {
    RoundBoth<OpsA, OpsB>(a, e, ca, b, f, cb, kRoundConstants.v[round]);
    RoundBoth<OpsA, OpsB>(e, a, ca, f, b, cb, kRoundConstants.v[round + 1]);
  }
}

}  // namespace quorvane::mldsa44::internal::keccak
