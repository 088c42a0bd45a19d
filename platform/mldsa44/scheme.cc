#include "platform/mldsa44/scheme.h"

#include <cstring>

#include <openssl/crypto.h>

#include "platform/mldsa44/arith.h"
#include "platform/mldsa44/encoding.h"
#include "platform/mldsa44/keccak.h"
#include "platform/mldsa44/sample.h"
#include "platform/mldsa44/wipe.h"

namespace quorvane::mldsa44::internal {
namespace {

// kappa is a 16-bit counter stepped by l; far more attempts than this never happen (each attempt
// is accepted with probability about 1/4).
constexpr int kMaxSignAttempts = 1000;

void Hash(Shake& shake, MessageParts parts) {
  for (auto part : parts) {
    shake.Absorb(part);
  }
}

// HashAllButLast absorbs the message's parts but the last (the framing before the message), which it gives
// back to be hashed beside the matrix.
std::span<const uint8_t> HashAllButLast(Shake& shake, MessageParts parts) {
  std::span<const uint8_t> last;
  for (auto part : parts) {
    shake.Absorb(last);
    last = part;
  }
  return last;
}

// ComputeTRow gives row i of t = NTT^-1(A * NTT(s1)) + s2 in [0, q), split by Power2Round, from row i of A,
// s1_hat = NTT(s1) and s2[i].
void ComputeTRow(const Backend& backend, const Poly (&row)[kL], const PolyVecL& s1_hat, const Poly& s2, Poly& t1,
                 Poly& t0) {
  Poly t;
  backend.dot(t, row, s1_hat, kL);
  backend.inv_ntt(t);
  for (int j = 0; j < kN; ++j) {
    Power2Round(Freeze(t.c[j] + s2.c[j]), &t1.c[j], &t0.c[j]);
  }
  Wipe(t);
}

// TransformedCopy gives NTT(s1), leaving s1 as it is.
void TransformedCopy(const Backend& backend, const PolyVecL& s1, PolyVecL& s1_hat) {
  std::memcpy(&s1_hat, &s1, sizeof s1_hat);
  for (auto& p : s1_hat) {
    backend.ntt(p);
  }
}

// ExceedsNorm tells whether some |p_j| >= bound, for centered p; the whole polynomial is looked at, in a loop
// without branches that the compiler makes vector code of.
bool ExceedsNorm(const Poly& p, int32_t bound) {
  int32_t worst = 0;
  for (int j = 0; j < kN; ++j) {
    worst |= (bound - 1 - Abs(p.c[j])) >> 31;  // all ones once some |p_j| >= bound
  }
  return worst != 0;
}

// Everything signing derives from the private key; wiped at the end. The matrix A is public. The key's
// polynomials are taken into the transform domain where they were decoded (sk.s1 holds NTT(s1), and so on),
// and the attempt's checks share one polynomial for r: the less there is, the more of it stays in the cache.
struct SignWork {
  PrivateKeyParts sk;
  uint8_t mu[64];
  uint8_t rho_pp[64];
  PolyVecL y;
  PolyVecL y_hat;
  PolyVecK w;
  PolyVecK w1;
  uint8_t w1_bytes[kK * kPolyW1Bytes];
  Poly c_hat;
  Poly product;
  Poly r;
  SignatureParts sig;
};

}  // namespace

void KeyGenInternal(const Backend& backend, const uint8_t seed[kSeedBytes], uint8_t pk[kPublicKeyBytes],
                    uint8_t sk[kPrivateKeyBytes]) {
  uint8_t expanded[128];  // rho, rho', K
  Shake h = Shake::Shake256();
  h.Absorb(std::span<const uint8_t>(seed, kSeedBytes));
  h.AbsorbByte(kK);
  h.AbsorbByte(kL);
  h.Squeeze(expanded);
  h.Wipe();

  PrivateKeyParts parts;
  std::memcpy(parts.rho, expanded, 32);
  std::memcpy(parts.key, expanded + 96, 32);
  ExpandS(backend, expanded + 32, parts.s1, parts.s2);
  PolyVecL s1_hat;
  TransformedCopy(backend, parts.s1, s1_hat);

  // The public key row by row, one row of A at a time; tr = H(pk) takes in what is written of it while the
  // next row is sampled.
  std::memcpy(pk, parts.rho, 32);
  Shake tr = Shake::Shake256();
  HashBeside key_beside{&tr, std::span<const uint8_t>(pk, 32)};
  for (int i = 0; i < kK; ++i) {
    Poly row[kL];
    ExpandARow(backend, parts.rho, i, row, &key_beside);
    Poly t1;
    ComputeTRow(backend, row, s1_hat, parts.s2[i], t1, parts.t0[i]);
    uint8_t* packed = pk + 32 + i * kPolyT1Bytes;
    PackT1(t1, packed);
    key_beside.input = std::span<const uint8_t>(key_beside.input.data(), packed + kPolyT1Bytes);
  }
  tr.Absorb(key_beside.input);
  tr.Squeeze(parts.tr);
  EncodePrivateKey(backend, parts, sk);
  Wipe(s1_hat);
  Wipe(parts);
  Wipe(expanded);
}

SignStatus SignInternal(const Backend& backend, const uint8_t sk[kPrivateKeyBytes], MessageParts message,
                        const uint8_t rnd[32], uint8_t sig[kSignatureBytes]) {
  SignWork wk;
  const bool key_ok = DecodePrivateKey(backend, sk, wk.sk);
  bool ok = false;
  if (key_ok) {
    for (int i = 0; i < kL; ++i) {
      backend.ntt(wk.sk.s1[i]);
    }
    for (int i = 0; i < kK; ++i) {
      backend.ntt(wk.sk.s2[i]);
      backend.ntt(wk.sk.t0[i]);
    }
    const PolyVecL& s1_hat = wk.sk.s1;
    const PolyVecK& s2_hat = wk.sk.s2;
    const PolyVecK& t0_hat = wk.sk.t0;
    // mu = H(tr || M'), the message hashed while the matrix is sampled.
    Shake mu = Shake::Shake256();
    mu.Absorb(wk.sk.tr);
    HashBeside message_beside{&mu, HashAllButLast(mu, message)};
    Matrix a;
    ExpandA(backend, wk.sk.rho, a, &message_beside);
    mu.Absorb(message_beside.input);
    mu.Squeeze(wk.mu);
    Shake rho_pp = Shake::Shake256();
    rho_pp.Absorb(wk.sk.key);
    rho_pp.Absorb(std::span<const uint8_t>(rnd, 32));
    rho_pp.Absorb(wk.mu);
    rho_pp.Squeeze(wk.rho_pp);
    rho_pp.Wipe();

    for (int attempt = 0; attempt < kMaxSignAttempts && !ok; ++attempt) {
      const auto kappa = static_cast<uint16_t>(attempt * kL);
      ExpandMask(backend, wk.rho_pp, kappa, wk.y);
      std::memcpy(&wk.y_hat, &wk.y, sizeof wk.y_hat);
      for (auto& p : wk.y_hat) {
        backend.ntt(p);
      }
      for (int i = 0; i < kK; ++i) {
        backend.dot(wk.w[i], a[i], wk.y_hat, kL);
        backend.inv_ntt(wk.w[i]);
        backend.freeze_high_bits(wk.w[i], wk.w1[i]);
      }
      EncodeW1(backend, wk.w1, wk.w1_bytes);
      Shake ch = Shake::Shake256();
      ch.Absorb(wk.mu);
      ch.Absorb(wk.w1_bytes);
      ch.Squeeze(wk.sig.c_tilde);
      SampleInBall(wk.sig.c_tilde, wk.c_hat);
      backend.ntt(wk.c_hat);

      // z = y + c s1 must stay below gamma1 - beta. Which polynomial fails first may show in the
      // timing; that is independent of the secret, and no sign of a coefficient ever shows.
      bool reject = false;
      for (int i = 0; i < kL && !reject; ++i) {
        backend.pointwise(wk.product, wk.c_hat, s1_hat[i]);
        backend.inv_ntt(wk.product);
        reject = backend.add_centered(wk.sig.z[i], wk.y[i], wk.product, kGamma1 - kBeta);
      }
      // For each polynomial: r0 = LowBits(w - c s2) must stay below gamma2 - beta, c t0 below gamma2, and
      // h = MakeHint(-c t0, w - c s2 + c t0) gets the ones of which all polynomials may have omega.
      int hints = 0;
      for (int i = 0; i < kK && !reject; ++i) {
        backend.pointwise(wk.product, wk.c_hat, s2_hat[i]);
        backend.inv_ntt(wk.product);
        reject = backend.sub_low_bits(wk.r, wk.w[i], wk.product, kGamma2 - kBeta);
        if (reject) {
          break;
        }
        backend.pointwise(wk.product, wk.c_hat, t0_hat[i]);
        backend.inv_ntt(wk.product);
        const int n = backend.make_hints(wk.sig.h[i], wk.r, wk.product);
        reject = n < 0;
        hints += n;
      }
      ok = !reject && hints <= kOmega;
    }
    if (ok) {
      EncodeSignature(backend, wk.sig, sig);
    }
  }
  Wipe(wk);
  if (!key_ok) {
    return SignStatus::kBadPrivateKey;
  }
  return ok ? SignStatus::kOk : SignStatus::kNoCandidate;
}

bool VerifyInternal(const Backend& backend, const uint8_t pk[kPublicKeyBytes], MessageParts message,
                    const uint8_t sig[kSignatureBytes]) {
  SignatureParts s;
  if (!DecodeSignature(backend, sig, s)) {
    return false;
  }
  for (const auto& p : s.z) {
    if (ExceedsNorm(p, kGamma1 - kBeta)) {
      return false;
    }
  }
  PublicKeyParts key;
  DecodePublicKey(pk, key);
  // tr = H(pk), hashed while the matrix is sampled.
  Shake trh = Shake::Shake256();
  HashBeside key_beside{&trh, std::span<const uint8_t>(pk, kPublicKeyBytes)};
  Matrix a;
  ExpandA(backend, key.rho, a, &key_beside);
  uint8_t tr[kTrBytes];
  trh.Absorb(key_beside.input);
  trh.Squeeze(tr);
  uint8_t mu[64];
  Shake muh = Shake::Shake256();
  muh.Absorb(tr);
  Hash(muh, message);
  muh.Squeeze(mu);

  Poly c_hat;
  SampleInBall(s.c_tilde, c_hat);
  backend.ntt(c_hat);
  for (auto& p : s.z) {
    backend.ntt(p);
  }
  PolyVecK w1;
  for (int i = 0; i < kK; ++i) {
    Poly& t1 = key.t1[i];  // used once: scaled and transformed in place
    for (int j = 0; j < kN; ++j) {
      t1.c[j] *= 1 << kD;
    }
    backend.ntt(t1);
    Poly ct1;
    backend.pointwise(ct1, c_hat, t1);
    Poly w;
    backend.dot(w, a[i], s.z, kL);
    for (int j = 0; j < kN; ++j) {
      w.c[j] = Reduce32(w.c[j] - ct1.c[j]);  // back below q for the inverse transform
    }
    backend.inv_ntt(w);
    backend.use_hints(w1[i], w, s.h[i]);
  }
  uint8_t w1_bytes[kK * kPolyW1Bytes];
  EncodeW1(backend, w1, w1_bytes);
  uint8_t c_tilde[kCTildeBytes];
  Shake ch = Shake::Shake256();
  ch.Absorb(mu);
  ch.Absorb(w1_bytes);
  ch.Squeeze(c_tilde);
  return CRYPTO_memcmp(c_tilde, s.c_tilde, kCTildeBytes) == 0;
}

bool VerifyPure(const Backend& backend, std::span<const uint8_t> pk, std::span<const uint8_t> message,
                std::span<const uint8_t> sig, std::span<const uint8_t> context) {
  if (pk.size() != kPublicKeyBytes || sig.size() != kSignatureBytes || context.size() > 255) {
    return false;
  }
  const uint8_t header[2] = {0, static_cast<uint8_t>(context.size())};
  return VerifyInternal(backend, pk.data(), {header, context, message}, sig.data());
}

bool PublicKeyFromPrivateInternal(const Backend& backend, const uint8_t sk[kPrivateKeyBytes],
                                  uint8_t pk[kPublicKeyBytes]) {
  PrivateKeyParts parts;
  bool ok = DecodePrivateKey(backend, sk, parts);
  if (ok) {
    PolyVecL s1_hat;
    TransformedCopy(backend, parts.s1, s1_hat);
    PolyVecK t1;
    PolyVecK t0;
    for (int i = 0; i < kK; ++i) {
      Poly row[kL];
      ExpandARow(backend, parts.rho, i, row);
      ComputeTRow(backend, row, s1_hat, parts.s2[i], t1[i], t0[i]);
    }
    Wipe(s1_hat);
    ok = CRYPTO_memcmp(&t0, &parts.t0, sizeof t0) == 0;
    EncodePublicKey(parts.rho, t1, pk);
    uint8_t tr[kTrBytes];
    Shake h = Shake::Shake256();
    h.Absorb(std::span<const uint8_t>(pk, kPublicKeyBytes));
    h.Squeeze(tr);
    ok = ok && CRYPTO_memcmp(tr, parts.tr, kTrBytes) == 0;
    Wipe(t0);
  }
  Wipe(parts);
  return ok;
}

}  // namespace quorvane::mldsa44::internal
