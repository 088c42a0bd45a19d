// What a hostile recipient's DID document costs before it is refused or listed: the encryption keys of a
// document that names one key 3,000 times in keyAgreement and in verificationMethod (under the 1 MiB cap on
// fetched documents), and a publicKeyMultibase a megabyte long. Reported per iteration: the time and the
// number of keys listed (1: each key once). The aim is a few milliseconds for each, against the seconds and
// gigabytes of listing every pairing or decoding the megabyte.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/didcore/document.h"
#include "internal/encryptor/recipient.h"
#include "internal/multibase/multibase.h"

namespace {

using namespace quorvane;

void BM_RepeatedKeyDocument(benchmark::State& state) {
  didcore::DIDDocument doc;
  doc.id = "did:web:acme.example";
  std::vector<didcore::VerificationMethod> methods;
  std::vector<std::string> refs;
  const std::string key = multibase::EncodeKey(multibase::Kind::kX25519, std::vector<std::uint8_t>(32, 7));
  for (int i = 0; i < 3000; ++i) {
    methods.push_back({.id = "did:web:acme.example#active-encrypt", .public_key_multibase = key});
    refs.push_back("did:web:acme.example#active-encrypt");
  }
  doc.verification_method = std::move(methods);
  doc.key_agreement = std::move(refs);
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto keys = encryptor::ListEncryptionKeys(doc);
    listed = keys.size();
    benchmark::DoNotOptimize(keys.data());
  }
  state.counters["keys_listed"] = static_cast<double>(listed);
}

void BM_MegabyteKeyText(benchmark::State& state) {
  const std::string text = "z" + std::string(1'000'000, '2');
  bool refused = false;
  for (auto _ : state) {
    auto key = multibase::DecodeKey(multibase::Kind::kX25519, text);
    refused = !key.has_value();
    benchmark::DoNotOptimize(refused);
  }
  state.counters["refused"] = refused ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_RepeatedKeyDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MegabyteKeyText)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
