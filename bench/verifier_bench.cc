// Verify of a 1 GiB document with its sidecar against `openssl dgst -sha256` on the same file, in the same
// run: each iteration times the openssl command (a child process, its digest checked against the sidecar)
// and then a whole verification, so both meet the same page cache. The signer's DID resolves from a local
// did.json (nothing listens on the DID's port) and DNS answers at once with a failure, so no network is
// involved. Reported: both throughputs, time_ratio (the verification over openssl; the aim is at most 1.05)
// and the peak resident memory of a fresh process that verifies the document once (this program started
// again with --verify-once; the aim is under 32 MiB whatever the size), taken from the kernel's account of
// that child. QUORVANE_VERIFIER_BENCH_MIB sets another file size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/keys.h"
#include "internal/multibase/multibase.h"
#include "internal/verifier/verifier.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/time.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using bench::Clock;

constexpr std::string_view kDid = "did:web:127.0.0.1%3A1";

struct BenchFiles {
  fs::path dir;
  fs::path document;
  fs::path did_json;
  std::string digest;
  std::size_t size = 0;
};

BenchFiles& Files() {
  static BenchFiles files;
  return files;
}

// Prepare writes the document, signs it into report.bin.vrfy and writes the signer's did.json beside it.
// InFolder names the files of a run in `dir`. The cache of the run lives in the folder too (QUORVANE_HOME,
// which the fresh child inherits), so no snapshot of another run is read.
void InFolder(BenchFiles& files, const fs::path& dir) {
  files.dir = dir;
  files.document = files.dir / "report.bin";
  files.did_json = files.dir / "did.json";
  ::setenv("QUORVANE_HOME", (files.dir / "home").c_str(), 1);
}

bool Prepare(BenchFiles& files) {
  const fs::path dir = bench::MakeTempDir("verifier-bench");
  if (dir.empty()) {
    return false;
  }
  InFolder(files, dir);
  files.size = bench::SizeFromEnv("QUORVANE_VERIFIER_BENCH_MIB", 1024);
  if (!bench::WritePatternFile(files.document, files.size)) {
    return false;
  }
  auto digest = crypto::HashFile(files.document);
  auto key = crypto::Ed25519PrivateKey::Generate();
  if (!digest || !key) {
    return false;
  }
  files.digest = *digest;

  didcore::DIDDocumentOptions doc_options;
  doc_options.did = std::string(kDid);
  doc_options.public_key_multibase = multibase::EncodeKey(multibase::Kind::kEd25519, key->PublicKey().bytes);
  doc_options.encrypt_key_multibase = doc_options.public_key_multibase;
  std::ofstream(files.did_json) << didcore::MarshalDIDDocument(didcore::BuildDIDDocument(doc_options), true);

  vrfy::CreateOptions o;
  o.did = std::string(kDid);
  o.key_id = "active";
  o.private_key = *key;
  o.document_hash = *digest;
  o.file_name = "report.bin";
  o.file_size = static_cast<std::int64_t>(files.size);
  o.mime_type = "application/octet-stream";
  o.timestamp = text::Time::Now().UTC().FormatRFC3339Micro();
  auto sidecar = vrfy::Create(o);
  return sidecar && vrfy::Write(*sidecar, files.document.string() + ".vrfy").has_value();
}

verifier::VerifyOptions Options(const BenchFiles& files) {
  verifier::VerifyOptions options;
  options.local_did_path = files.did_json.string();
  options.dns.query = [](const dnsclient::Question&) -> errors::Result<dnsclient::Response> {
    return errors::Fail("no network in this benchmark");
  };
  return options;
}

bool Authentic(const BenchFiles& files) {
  const verifier::Verification v = verifier::Verify(files.document.string(), "", Options(files));
  return v.ok() && v.result.authenticity.state == verifier::kAuthentic;
}

void BM_VerifyVsOpenssl(benchmark::State& state) {
  const BenchFiles& files = Files();
  const verifier::VerifyOptions options = Options(files);
  // The fresh child comes first, while this process is still small: a child started by vfork and exec is
  // charged with its parent's peak as well as its own. Its read is also the one that warms the page cache.
  const bench::ChildRun once = bench::RunChild({"/proc/self/exe", "--verify-once", files.dir.string()});
  if (!once.ok) {
    state.SkipWithError("the fresh verifying process failed, or its verification was not authentic");
    return;
  }
  double openssl_seconds = 0;
  double ours_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string theirs = bench::OpensslSha256Hex(files.document);
    const double openssl_elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    const verifier::Verification v = verifier::Verify(files.document.string(), "", options);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    if (theirs != files.digest || !v.ok() || v.result.authenticity.state != verifier::kAuthentic) {
      state.SkipWithError("openssl disagrees, or the verification failed");
      return;
    }
    openssl_seconds += openssl_elapsed;
    ours_seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  const double mib = static_cast<double>(files.size) / (1 << 20) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(files.size) * state.iterations());
  state.counters["verify_MiBps"] = mib / ours_seconds;
  state.counters["openssl_MiBps"] = mib / openssl_seconds;
  state.counters["time_ratio"] = ours_seconds / openssl_seconds;
  state.counters["verify_once_peak_rss_MiB"] = static_cast<double>(once.max_rss_kib) / 1024.0;
}

BENCHMARK(BM_VerifyVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--verify-once") {
    InFolder(Files(), argv[2]);
    return Authentic(Files()) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (!Prepare(Files())) {
    std::fprintf(stderr, "verifier_bench: could not prepare the files\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Files().dir, ec);
  return 0;
}
