// ML-DSA-44 verification fed hostile input. The first byte picks the shape:
//   even: the input cut into public key, signature, context and message of any lengths (size checks);
//   odd:  a valid key, signature and message with the rest of the input XORed into the signature and
//         key, which reaches the hint and z checks. A changed signature that still verifies would be a
//         forgery, so it stops the run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/mldsa44/backend.h"
#include "platform/mldsa44/params.h"
#include "platform/mldsa44/scheme.h"

// The core library alone: the public wrapper's Verify is exactly VerifyPure with the default backend,
// and the core builds with every compiler the fuzzers use.
namespace {

namespace core = quorvane::mldsa44::internal;

bool Verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::span<const uint8_t> sig,
            std::span<const uint8_t> ctx = {}) {
  return core::VerifyPure(core::DefaultBackend(), pk, msg, sig, ctx);
}

struct Fixture {
  std::array<uint8_t, core::kPublicKeyBytes> public_key;
  std::vector<uint8_t> message;
  std::vector<uint8_t> signature;
};

const Fixture& Valid() {
  static const Fixture fixture = [] {
    Fixture f;
    const uint8_t seed[core::kSeedBytes] = {1, 2, 3};
    uint8_t sk[core::kPrivateKeyBytes];
    core::KeyGenInternal(core::DefaultBackend(), seed, f.public_key.data(), sk);
    f.message = {'m', 'a', 'n', 'i', 'f', 'e', 's', 't'};
    f.signature.resize(core::kSignatureBytes);
    const uint8_t header[2] = {0, 0};
    const uint8_t rnd[32] = {};
    if (core::SignInternal(core::DefaultBackend(), sk, {header, f.message}, rnd, f.signature.data()) !=
        core::SignStatus::kOk) {
      __builtin_trap();
    }
    return f;
  }();
  return fixture;
}

size_t Take(std::span<const uint8_t>& in, size_t want) {
  size_t n = want < in.size() ? want : in.size();
  in = in.subspan(n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::span<const uint8_t> in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    // Lengths come from the input so that every size, right or wrong, is tried.
    auto len = [&](size_t right) -> size_t {
      if (in.size() < 2) {
        return right;
      }
      size_t delta = in[0] | (in[1] & 0x0F) << 8;
      bool exact = (in[1] & 0x80) == 0;
      in = in.subspan(2);
      return exact ? right : delta;
    };
    size_t pk_len = len(core::kPublicKeyBytes);
    size_t sig_len = len(core::kSignatureBytes);
    size_t ctx_len = len(0);
    std::vector<uint8_t> pk(in.begin(), in.begin() + static_cast<long>(Take(in, pk_len)));
    std::vector<uint8_t> sig(in.begin(), in.begin() + static_cast<long>(Take(in, sig_len)));
    std::vector<uint8_t> ctx(in.begin(), in.begin() + static_cast<long>(Take(in, ctx_len)));
    // Exact-size copies: a read past the end of any of them is caught by the sanitizer.
    bool ok = Verify(pk, in, sig, ctx);
    if (ok && (pk.size() != core::kPublicKeyBytes || sig.size() != core::kSignatureBytes || ctx.size() > 255)) {
      __builtin_trap();
    }
    return 0;
  }
  const Fixture& f = Valid();
  std::vector<uint8_t> sig = f.signature;
  std::vector<uint8_t> pk(f.public_key.begin(), f.public_key.end());
  // Pairs of (offset into signature and key, XOR value), two bytes of offset each.
  while (in.size() >= 3) {
    size_t at = (in[0] | in[1] << 8) % (sig.size() + pk.size());
    uint8_t x = in[2];
    in = in.subspan(3);
    uint8_t& b = at < sig.size() ? sig[at] : pk[at - sig.size()];
    b ^= x;
  }
  const bool changed = sig != f.signature || !std::equal(pk.begin(), pk.end(), f.public_key.begin());
  bool ok = Verify(pk, f.message, sig);
  if (ok == changed) {
    __builtin_trap();  // a forgery, or the valid signature rejected
  }
  return 0;
}
