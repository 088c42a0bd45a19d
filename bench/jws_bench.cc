// JWS signing and verification of the Gaia-X package against `openssl speed` in the same run: in each round
// openssl measures the bare primitive (P-256 ECDSA or Ed25519 sign/s and verify/s, over its small fixed
// input), then we measure ours on a whole credential: SignJWT of LegalPerson claims (JSON writing, base64url,
// hashing, the signature) and VerifySignature of such a token with an in-memory resolver (the key lookup and
// the JWK import included); the next round starts with ours, so that neither side always follows the other.
// Both rates are per second of CPU time, as openssl speed counts them, and each round gives its own ratios,
// so a load that comes and goes weighs on both sides of a ratio alike; the medians of the rounds count.
// Reported: ours/s, openssl's/s and their ratio; the goals are es256_sign_ratio >= 0.85 and
// es256_verify_ratio >= 0.75. QUORVANE_JWS_BENCH_SECONDS sets how long each measurement of a round runs
// (default 1), and QUORVANE_BENCH_ROUNDS how many rounds there are (default 7).
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/sign.h"
#include "internal/gaiax/test_support.h"
#include "internal/gaiax/verify.h"

namespace {

using namespace quorvane;

struct Rates {
  double sign = 0;
  double verify = 0;
};

// OpensslRates runs `openssl speed -mr` for one algorithm ("ecdsap256" or "ed25519") and reads its
// machine-readable result line: "+F4:<n>:<bits>:<sign/s>:<verify/s>" for ECDSA, "+F6:<n>:<bits>:<name>:
// <sign/s>:<verify/s>" for EdDSA.
std::optional<Rates> OpensslRates(const std::string& algorithm) {
  const std::string seconds = std::to_string(bench::CountFromEnv("QUORVANE_JWS_BENCH_SECONDS", 1));
  bench::ChildRun run =
      bench::RunChild({"openssl", "speed", "-mr", "-seconds", seconds, algorithm}, bench::ChildOutput::kCapture, true);
  if (!run.ok) {
    return std::nullopt;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const bool ecdsa = line.starts_with("+F4:");
    const bool eddsa = line.starts_with("+F6:");
    if (!ecdsa && !eddsa) {
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ':');) {
      fields.push_back(f);
    }
    const std::size_t first = ecdsa ? 3 : 4;
    if (fields.size() < first + 2) {
      return std::nullopt;
    }
    return Rates{std::stod(fields[first]), std::stod(fields[first + 1])};
  }
  return std::nullopt;
}

struct Setup {
  gaiax::testing::Issuer org{"did:web:org.example"};
  json::Value claims = gaiax::testing::LegalPersonClaims(org.Did(), "Smith & Sons Consulting Ltd.",
                                                         gaiax::testing::ValidFor(90));
  gaiax::Resolver resolver;
  Setup() {
    gaiax::testing::MemoryResolver docs;
    docs.documents[org.Did()] = org.Document();
    resolver = docs.AsResolver();
  }
};

Setup& Bench() {
  static Setup setup;
  return setup;
}

// Measure runs the rounds: openssl's measurement and ours in turn, ours first in every other round.
void Measure(benchmark::State& state, const gaiax::Signer& signer, const std::string& algorithm,
             const std::string& prefix) {
  Setup& s = Bench();
  auto token = gaiax::SignJWT(signer, s.org.Did(), "vc+jwt", s.claims);
  if (!token) {
    state.SkipWithError("SignJWT failed");
    return;
  }
  const gaiax::Credential cred = gaiax::Parse(*token).value();
  const double seconds = static_cast<double>(bench::CountFromEnv("QUORVANE_JWS_BENCH_SECONDS", 1));
  const std::size_t rounds = bench::RoundsFromEnv(7);
  bench::Paired sign;
  bench::Paired verify;
  for (auto _ : state) {
    for (std::size_t round = 0; round < rounds; ++round) {
      std::optional<Rates> reference;
      std::optional<double> ours_sign;
      std::optional<double> ours_verify;
      const auto ours = [&] {
        ours_sign = bench::RateFor(seconds, [&] {
          auto t = gaiax::SignJWT(signer, s.org.Did(), "vc+jwt", s.claims);
          benchmark::DoNotOptimize(t);
          return t.has_value();
        });
        ours_verify = bench::RateFor(seconds, [&] { return gaiax::VerifySignature(cred, s.resolver).has_value(); });
      };
      if (round % 2 == 0) {
        reference = OpensslRates(algorithm);
        ours();
      } else {
        ours();
        reference = OpensslRates(algorithm);
      }
      if (!reference || !ours_sign || !ours_verify) {
        state.SkipWithError("openssl speed, SignJWT or VerifySignature failed");
        return;
      }
      sign.theirs.push_back(reference->sign);
      sign.ours.push_back(*ours_sign);
      sign.ratios.push_back(*ours_sign / reference->sign);
      verify.theirs.push_back(reference->verify);
      verify.ours.push_back(*ours_verify);
      verify.ratios.push_back(*ours_verify / reference->verify);
    }
  }
  state.counters[prefix + "_sign_per_s"] = sign.OursMedian();
  state.counters[prefix + "_verify_per_s"] = verify.OursMedian();
  state.counters["openssl_sign_per_s"] = sign.TheirsMedian();
  state.counters["openssl_verify_per_s"] = verify.TheirsMedian();
  state.counters[prefix + "_sign_ratio"] = sign.RatioMedian();
  state.counters[prefix + "_verify_ratio"] = verify.RatioMedian();
  state.counters["token_bytes"] = static_cast<double>(token->size());
  std::fprintf(stderr, "%s\n%s\n", sign.Line(prefix + " signing", "openssl speed", "/s").c_str(),
               verify.Line(prefix + " verification", "openssl speed", "/s").c_str());
}

void BM_ES256(benchmark::State& state) { Measure(state, Bench().org.Gx(), "ecdsap256", "es256"); }
void BM_EdDSA(benchmark::State& state) { Measure(state, Bench().org.Active(), "ed25519", "eddsa"); }

BENCHMARK(BM_ES256)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EdDSA)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
