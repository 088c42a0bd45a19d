/*
 * Puts the public ML-DSA-44 calls on top of the internal scheme: it checks sizes, draws randomness
 * from OpenSSL and turns internal results into error texts. Sign and SignDeterministic differ only
 * in the 32 bytes they hand to SignWith, which frames the message and signs. Every call uses the
 * backend that DefaultBackend returns.
 */
#include "platform/mldsa44/mldsa44.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/mldsa44/scheme.h"
#include "platform/text/format.h"

namespace quorvane::mldsa44 {
namespace {

namespace in = internal;

// The internal functions write through bare pointers into buffers of the public sizes, so the two
// sets of sizes must agree.
static_assert(kPublicKeySize == in::kPublicKeyBytes && kPrivateKeySize == in::kPrivateKeyBytes &&
              kSignatureSize == in::kSignatureBytes && kSeedSize == in::kSeedBytes);

errors::Result<std::vector<uint8_t>> SignWith(std::span<const uint8_t> private_key,
                                              std::span<const uint8_t> message, std::span<const uint8_t> context,
                                              const uint8_t rnd[32]) {
  // SignInternal gets only a pointer to the key, so its length has to be checked here.
  if (private_key.size() != kPrivateKeySize) {
    return errors::Failf("ML-DSA-44 private key is %d bytes, want %d", private_key.size(), kPrivateKeySize);
  }
  if (context.size() > kMaxContextSize) {
    return errors::Failf("ML-DSA-44 context is %d bytes, at most %d allowed", context.size(), kMaxContextSize);
  }
  // The cast is exact only after the check above: 255 becomes 0xFF, but 256 would wrap to 0 and
  // claim an empty context.
  const uint8_t header[2] = {0, static_cast<uint8_t>(context.size())};
  std::vector<uint8_t> sig(kSignatureSize);
  switch (in::SignInternal(in::DefaultBackend(), private_key.data(), {header, context, message}, rnd, sig.data())) {
    case in::SignStatus::kOk:
      return sig;
    case in::SignStatus::kBadPrivateKey:
      return errors::Fail("ML-DSA-44 private key has coefficients out of range");
    case in::SignStatus::kNoCandidate:
      break;
  }
  return errors::Fail("ML-DSA-44 signing found no acceptable candidate");
}

}  // namespace

KeyPair GenerateKey(std::span<const uint8_t, kSeedSize> seed) {
  KeyPair pair;
  in::KeyGenInternal(in::DefaultBackend(), seed.data(), pair.public_key.data(), pair.private_key.data());
  return pair;
}

errors::Result<KeyPair> GenerateKey() {
  std::array<uint8_t, kSeedSize> seed;
  // RAND_bytes returns 1 on success; on any other result the seed must not be used.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return errors::Fail("generating ML-DSA-44 key: random generator failed");
  }
  KeyPair pair = GenerateKey(seed);
  // A plain memset of a dying buffer may be optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

errors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> private_key, std::span<const uint8_t> message,
                                          std::span<const uint8_t> context) {
  uint8_t rnd[32];
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    return errors::Fail("ML-DSA-44 signing: random generator failed");
  }
  auto sig = SignWith(private_key, message, context, rnd);
  // The result is held in sig first, so rnd is cleared whether signing worked or failed.
  OPENSSL_cleanse(rnd, sizeof rnd);
  return sig;
}

errors::Result<std::vector<uint8_t>> SignDeterministic(std::span<const uint8_t> private_key,
                                                       std::span<const uint8_t> message,
                                                       std::span<const uint8_t> context) {
  const uint8_t zeros[32] = {};
  return SignWith(private_key, message, context, zeros);
}

bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature, std::span<const uint8_t> context) {
  // The context length is framed in one byte, hence 255. No size is checked here: the inputs go on
  // as spans, which carry their lengths.
  static_assert(kMaxContextSize == 255);
  return in::VerifyPure(in::DefaultBackend(), public_key, message, signature, context);
}

errors::Result<std::array<uint8_t, kPublicKeySize>> PublicKeyFromPrivate(std::span<const uint8_t> private_key) {
  if (private_key.size() != kPrivateKeySize) {
    return errors::Failf("ML-DSA-44 private key is %d bytes, want %d", private_key.size(), kPrivateKeySize);
  }
  std::array<uint8_t, kPublicKeySize> pk;
  // The internal check answers only yes or no, so this one text covers each reason it has to
  // refuse a key.
  if (!in::PublicKeyFromPrivateInternal(in::DefaultBackend(), private_key.data(), pk.data())) {
    return errors::Fail("ML-DSA-44 private key is malformed: its parts do not fit together");
  }
  return pk;
}

}  // namespace quorvane::mldsa44
