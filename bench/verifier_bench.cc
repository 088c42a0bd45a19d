// Verify of a 1 GiB document with its sidecar against `openssl dgst -sha256` on the same file, in the same
// run: each iteration times the openssl command (a child process, its digest checked against the sidecar)
// and then a whole verification, so both meet the same page cache. The signer's DID resolves from a local
// did.json (nothing listens on the DID's port) and DNS answers at once with a failure, so no network is
// involved. Reported: both throughputs, time_ratio (the verification over openssl; the aim is at most 1.05)
// and how much the process's peak memory grew while verifying (the aim is under 32 MiB).
// QUORVANE_VERIFIER_BENCH_MIB sets another file size.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/keys.h"
#include "internal/multibase/multibase.h"
#include "internal/verifier/verifier.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/time.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvane;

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

std::size_t FileSize() {
  const char* mib = std::getenv("QUORVANE_VERIFIER_BENCH_MIB");
  const long n = mib != nullptr ? std::atol(mib) : 0;
  return static_cast<std::size_t>(n > 0 ? n : 1024) << 20;
}

bool WriteDocument(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(std::size_t{1} << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15u;  // xorshift: content that no layer can shortcut
  for (std::size_t written = 0; written < size; written += chunk.size()) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
  }
  return static_cast<bool>(out.flush());
}

// Prepare writes the document, signs it into report.bin.vrfy and writes the signer's did.json beside it.
bool Prepare(BenchFiles& files) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/verifier-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  files.dir = pattern;
  files.document = files.dir / "report.bin";
  files.did_json = files.dir / "did.json";
  files.size = FileSize();
  // The cache of this run lives in the folder too, so no snapshot of another run is read.
  ::setenv("QUORVANE_HOME", (files.dir / "home").c_str(), 1);
  if (!WriteDocument(files.document, files.size)) {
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

// OpensslDigest runs `openssl dgst -sha256 -r <file>` and gives the hex digest it printed, or "" on failure.
std::string OpensslDigest(const fs::path& path) {
  int out[2];
  if (::pipe(out) != 0) {
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string file = path.string();
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>("-r"), file.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) {
    return "";
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "";
  }
  return text.substr(0, text.find(' '));
}

long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

verifier::VerifyOptions Options(const BenchFiles& files) {
  verifier::VerifyOptions options;
  options.local_did_path = files.did_json.string();
  options.dns.query = [](const dnsclient::Question&) -> errors::Result<dnsclient::Response> {
    return errors::Fail("no network in this benchmark");
  };
  return options;
}

void BM_VerifyVsOpenssl(benchmark::State& state) {
  const BenchFiles& files = Files();
  const verifier::VerifyOptions options = Options(files);
  // Read once so that the first timed pass does not pay for the disk alone.
  if (verifier::Verify(files.document.string(), "", options).result.authenticity.state != verifier::kAuthentic) {
    state.SkipWithError("the warm-up verification was not authentic");
    return;
  }
  double openssl_seconds = 0;
  double ours_seconds = 0;
  const long rss_before = MaxRssKiB();
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string theirs = OpensslDigest(files.document);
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
  state.counters["rss_growth_KiB"] = static_cast<double>(MaxRssKiB() - rss_before);
}

BENCHMARK(BM_VerifyVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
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
