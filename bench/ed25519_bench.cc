// Ed25519 signing and verification, and SHA-256 of a buffer, through internal/crypto against OpenSSL used
// the way `openssl speed` uses it (one key, one context made once and used for every operation, a 20-byte
// message; one EVP_Digest call per 16 KiB buffer), in the same run: the two sides take turns, round by round,
// each for a slice of this thread's CPU time, and the median of the rounds' rate ratios counts (ours over
// OpenSSL's; the goal for signing with one key is at least 0.9). QUORVANE_BENCH_ROUNDS sets the rounds,
// QUORVANE_ED25519_BENCH_MS the slice (default 200 ms of CPU time).
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/openssl.h"
#include "internal/crypto/sha256.h"

namespace {

using namespace quorvane;

double Slice() { return static_cast<double>(bench::CountFromEnv("QUORVANE_ED25519_BENCH_MS", 200)) / 1000.0; }

const std::array<std::uint8_t, 20> kMessage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

const crypto::Ed25519PrivateKey& Key() {
  static const crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::Generate().value();
  return key;
}

void Report(benchmark::State& state, const std::string& what, const std::optional<bench::Paired>& paired) {
  if (!paired) {
    state.SkipWithError("an operation failed");
    return;
  }
  state.counters["ours_per_s"] = paired->OursMedian();
  state.counters["openssl_per_s"] = paired->TheirsMedian();
  state.counters["ratio"] = paired->RatioMedian();
  std::fprintf(stderr, "%s\n", paired->Line(what, "OpenSSL", "/s").c_str());
}

void BM_SignVsOpenssl(benchmark::State& state) {
  auto pkey = Key().ToPKey();
  crypto::MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1) {
    state.SkipWithError("OpenSSL's signing context");
    return;
  }
  std::optional<bench::Paired> paired;
  for (auto _ : state) {
    paired = bench::Interleave(
        bench::RoundsFromEnv(9),
        [&] {
          return bench::RateFor(Slice(), [&] {
            std::uint8_t sig[64];
            std::size_t len = sizeof sig;
            return EVP_DigestSign(ctx.get(), sig, &len, kMessage.data(), kMessage.size()) == 1;
          });
        },
        [&] {
          return bench::RateFor(Slice(), [&] {
            auto sig = crypto::SignEd25519(Key(), kMessage);
            benchmark::DoNotOptimize(sig);
            return sig.has_value();
          });
        });
  }
  Report(state, "Ed25519 signing", paired);
}

void BM_VerifyVsOpenssl(benchmark::State& state) {
  const auto sig = crypto::SignEd25519(Key(), kMessage).value();
  const auto pub = Key().PublicKey();
  auto pkey = pub.ToPKey();
  crypto::MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1) {
    state.SkipWithError("OpenSSL's verification context");
    return;
  }
  std::optional<bench::Paired> paired;
  for (auto _ : state) {
    paired = bench::Interleave(
        bench::RoundsFromEnv(9),
        [&] {
          return bench::RateFor(Slice(), [&] {
            return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), kMessage.data(), kMessage.size()) == 1;
          });
        },
        [&] {
          return bench::RateFor(Slice(), [&] { return crypto::VerifyEd25519Signature(pub.bytes, kMessage, sig); });
        });
  }
  Report(state, "Ed25519 verification", paired);
}

void BM_Sha256VsOpenssl(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer(std::size_t{16} << 10, 0x5A);
  std::optional<bench::Paired> paired;
  for (auto _ : state) {
    paired = bench::Interleave(
        bench::RoundsFromEnv(9),
        [&] {
          return bench::RateFor(Slice(), [&] {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            return EVP_Digest(buffer.data(), buffer.size(), md, &len, EVP_sha256(), nullptr) == 1;
          });
        },
        [&] {
          return bench::RateFor(Slice(), [&] {
            auto digest = crypto::Sha256(buffer);
            benchmark::DoNotOptimize(digest);
            return digest.has_value();
          });
        });
  }
  Report(state, "SHA-256 of 16 KiB", paired);
}

BENCHMARK(BM_SignVsOpenssl)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_VerifyVsOpenssl)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Sha256VsOpenssl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
