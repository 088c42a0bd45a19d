// JWS signing and verification of the Gaia-X package against `openssl speed` in the same run: in each of a
// few rounds openssl measures the bare primitive (P-256 ECDSA or Ed25519 sign/s and verify/s, over its small
// fixed input), then we measure ours on a whole credential: SignJWT of LegalPerson claims (JSON writing,
// base64url, hashing, the signature) and VerifySignature of such a token with an in-memory resolver (the
// key lookup and the JWK import included). Both rates are per second of CPU time, as openssl speed counts
// them, so a busy machine slows both alike.
// Reported: ours/s, openssl's/s and their ratio; the aims are es256_sign_ratio >= 0.7,
// es256_verify_ratio >= 0.55, eddsa_sign_ratio >= 0.75, eddsa_verify_ratio >= 0.7.
// QUORVANE_JWS_BENCH_SECONDS sets how long each measurement of a round runs (default 1), and
// QUORVANE_JWS_BENCH_ROUNDS how many rounds there are (default 3).
#include <time.h>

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

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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

// RateFor runs `op` until it has used `cpu_seconds` of this thread's CPU time and gives its rate.
template <class Op>
std::optional<double> RateFor(double cpu_seconds, Op op) {
  const double start = ThreadCpuSeconds();
  std::size_t done = 0;
  double used = 0;
  while ((used = ThreadCpuSeconds() - start) < cpu_seconds) {
    for (int i = 0; i < 64; ++i, ++done) {
      if (!op()) {
        return std::nullopt;
      }
    }
  }
  return static_cast<double>(done) / used;
}

// Measure alternates rounds of openssl's measurement and ours, so that a machine whose load changes
// while the benchmark runs weighs on both alike, and reports the ratios of the sums.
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
  const std::size_t rounds = bench::CountFromEnv("QUORVANE_JWS_BENCH_ROUNDS", 3);
  Rates theirs, ours;
  for (auto _ : state) {
    for (std::size_t round = 0; round < rounds; ++round) {
      const auto reference = OpensslRates(algorithm);
      const auto sign = RateFor(seconds, [&] {
        auto t = gaiax::SignJWT(signer, s.org.Did(), "vc+jwt", s.claims);
        benchmark::DoNotOptimize(t);
        return t.has_value();
      });
      const auto verify = RateFor(seconds, [&] { return gaiax::VerifySignature(cred, s.resolver).has_value(); });
      if (!reference || !sign || !verify) {
        state.SkipWithError("openssl speed, SignJWT or VerifySignature failed");
        return;
      }
      theirs.sign += reference->sign;
      theirs.verify += reference->verify;
      ours.sign += *sign;
      ours.verify += *verify;
    }
  }
  const double n = static_cast<double>(rounds * state.iterations());
  state.counters[prefix + "_sign_per_s"] = ours.sign / n;
  state.counters[prefix + "_verify_per_s"] = ours.verify / n;
  state.counters["openssl_sign_per_s"] = theirs.sign / n;
  state.counters["openssl_verify_per_s"] = theirs.verify / n;
  state.counters[prefix + "_sign_ratio"] = ours.sign / theirs.sign;
  state.counters[prefix + "_verify_ratio"] = ours.verify / theirs.verify;
  state.counters["token_bytes"] = static_cast<double>(token->size());
}

void BM_ES256(benchmark::State& state) { Measure(state, Bench().org.Gx(), "ecdsap256", "es256"); }
void BM_EdDSA(benchmark::State& state) { Measure(state, Bench().org.Active(), "ed25519", "eddsa"); }

BENCHMARK(BM_ES256)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EdDSA)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
