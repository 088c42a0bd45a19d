// Encrypt and Decrypt of a 1 GiB document against age (Debian's, X25519 recipient) on the same file, in the
// same run. Each iteration times age as a child process and ours in a forked child of this process, so that
// each peak memory is its own (getrusage of the child); both meet the same page cache. Before each run the
// outputs are removed and the file system is synced, so that no one pays for deleting the other's file or
// for the write-back of the other's dirty pages, and the order alternates (see Alternately).
//
// Reported per benchmark: the best time of each side over the iterations, their ratio (ours over age; the
// targets are at most 0.6 for encryption and 1.0 for decryption) and the peak resident memory of both.
// QUORVANE_ENCRYPTOR_BENCH_MIB sets another document size, QUORVANE_ENCRYPTOR_BENCH_VERBOSE prints every
// run; the recipient's DID document is served by the test nginx, as in real use.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/x25519.h"
#include "internal/didcore/document.h"
#include "internal/encryptor/decrypt.h"
#include "internal/encryptor/encrypt.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "test/nginx_harness.h"

namespace {

namespace fs = std::filesystem;
namespace enc = quorvane::encryptor;
using quorvane::bench::Clock;
using Run = quorvane::bench::ChildRun;

struct Setup {
  fs::path dir;
  fs::path document;
  std::size_t size = 0;
  std::string document_hash;
  // age
  fs::path age_identity;
  std::string age_recipient;
  // ours
  std::unique_ptr<quorvane::test::NginxServer> server;
  std::string did;
  fs::path key_file;
};

Setup& S() {
  static Setup setup;
  return setup;
}

bool MakeDocument(Setup& s) {
  s.document = s.dir / "document.bin";
  s.size = quorvane::bench::SizeFromEnv("QUORVANE_ENCRYPTOR_BENCH_MIB", 1024);
  if (!quorvane::bench::WritePatternFile(s.document, s.size)) {
    return false;
  }
  auto hash = quorvane::crypto::HashFile(s.document);
  if (!hash) {
    return false;
  }
  s.document_hash = *hash;
  return true;
}

Run Spawn(std::vector<std::string> args) {
  return quorvane::bench::RunChild(std::move(args), quorvane::bench::ChildOutput::kInherit);
}

double PeakMiB(const Run& run) { return static_cast<double>(run.max_rss_kib) / 1024.0; }

// Forked runs `work` in a child of this process, which exits with its outcome.
Run Forked(const std::function<bool()>& work) {
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return {};
  }
  if (pid == 0) {
    ::_exit(work() ? 0 : 1);
  }
  return quorvane::bench::ChildRunFrom(pid, start);
}

bool SameAsDocument(const fs::path& p) {
  auto hash = quorvane::crypto::HashFile(p);
  return hash && *hash == S().document_hash;
}

enc::Options Quiet() {
  static std::ostringstream sink;  // the progress lines are not what is measured
  return enc::Options{.out = &sink, .err = &sink, .fetch = {.ca_file = S().server->CaFile()}};
}

bool OursEncrypt(const fs::path& out) {
  auto files = enc::Encrypt({.document = S().document.native(), .recipient = S().did, .output = out.native()}, Quiet());
  if (!files) {
    std::fprintf(stderr, "encrypt: %s\n", files.error().Text().c_str());
  }
  return files.has_value();
}

bool OursDecrypt(const fs::path& in, const fs::path& out_dir) {
  auto got = enc::Decrypt(
      {.enc_path = in.native(), .key_path = S().key_file.native(), .output_dir = out_dir.native()}, Quiet());
  if (!got) {
    std::fprintf(stderr, "decrypt: %s\n", got.error().Text().c_str());
  }
  return got.has_value();
}

void Remove(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Clean removes the outputs of both sides and waits until the disk has taken all that is pending.
void Clean(std::initializer_list<fs::path> outputs) {
  for (const fs::path& p : outputs) {
    Remove(p);
  }
  ::sync();
}

struct Best {
  double age = std::numeric_limits<double>::infinity();
  double ours = std::numeric_limits<double>::infinity();
  double age_peak = 0;
  double ours_peak = 0;
  void Add(const Run& a, const Run& o) {
    if (std::getenv("QUORVANE_ENCRYPTOR_BENCH_VERBOSE") != nullptr) {
      std::fprintf(stderr, "  age %.3f s (cpu %.3f s, %.1f MiB), ours %.3f s (cpu %.3f s, %.1f MiB)\n", a.seconds,
                   a.cpu_seconds, PeakMiB(a), o.seconds, o.cpu_seconds, PeakMiB(o));
    }
    age = std::min(age, a.seconds);
    ours = std::min(ours, o.seconds);
    age_peak = std::max(age_peak, PeakMiB(a));
    ours_peak = std::max(ours_peak, PeakMiB(o));
  }
  void Report(benchmark::State& state, const char* what) const {
    state.counters["age_s"] = age;
    state.counters["ours_s"] = ours;
    state.counters["ratio"] = ours / age;
    state.counters["age_peak_MiB"] = age_peak;
    state.counters["ours_peak_MiB"] = ours_peak;
    std::fprintf(stderr, "%s: age %.3f s, ours %.3f s, ratio %.2f; peak memory age %.1f MiB, ours %.1f MiB\n", what,
                 age, ours, ours / age, age_peak, ours_peak);
  }
};

// Alternately is one iteration: both sides, the order swapped every time. On a virtual machine a run
// that follows the removal of a large file reuses its warm pages and one that comes first may pay for
// fresh ones, so each side gets both places and its best time counts.
template <class AgeRun, class OursRun>
std::pair<Run, Run> Alternately(std::int64_t iteration, const AgeRun& age_run, const OursRun& ours_run) {
  Run age;
  Run ours;
  if (iteration % 2 == 0) {
    age = age_run();
    ours = ours_run();
  } else {
    ours = ours_run();
    age = age_run();
  }
  return {age, ours};
}

void BM_EncryptVsAge(benchmark::State& state) {
  const fs::path age_out = S().dir / "age.out";
  const fs::path ours_out = S().dir / "ours.enc";
  Best best;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    auto [age, ours] = Alternately(
        iteration++,
        [&] {
          Clean({age_out, ours_out});
          return Spawn({"age", "-r", S().age_recipient, "-o", age_out.native(), S().document.native()});
        },
        [&] {
          Clean({age_out, ours_out});
          return Forked([&] { return OursEncrypt(ours_out); });
        });
    if (!age.ok || !ours.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    best.Add(age, ours);
    state.SetIterationTime(ours.seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(S().size) * state.iterations());
  best.Report(state, "encryption");
}

void BM_DecryptVsAge(benchmark::State& state) {
  const fs::path age_in = S().dir / "age.in";
  const fs::path ours_in = S().dir / "ours-in.enc";
  const fs::path age_out = S().dir / "age.dec";
  const fs::path ours_dir = S().dir / "ours-out";
  if (!Spawn({"age", "-r", S().age_recipient, "-o", age_in.native(), S().document.native()}).ok ||
      !OursEncrypt(ours_in)) {
    state.SkipWithError("encrypting the inputs failed");
    return;
  }
  Best best;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    auto [age, ours] = Alternately(
        iteration++,
        [&] {
          Clean({age_out, ours_dir});
          return Spawn({"age", "-d", "-i", S().age_identity.native(), "-o", age_out.native(), age_in.native()});
        },
        [&] {
          Clean({age_out, ours_dir});
          fs::create_directories(ours_dir);
          return Forked([&] { return OursDecrypt(ours_in, ours_dir); });
        });
    if (!age.ok || !ours.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    best.Add(age, ours);
    state.SetIterationTime(ours.seconds);
  }
  // The outputs are checked after one more run of each, not timed.
  fs::create_directories(ours_dir);
  if (!Spawn({"age", "-d", "-i", S().age_identity.native(), "-o", age_out.native(), age_in.native()}).ok ||
      !OursDecrypt(ours_in, ours_dir)) {
    state.SkipWithError("a check run failed");
    return;
  }
  if (!SameAsDocument(age_out) || !SameAsDocument(ours_dir / "document.bin")) {
    state.SkipWithError("a decrypted document differs from the original");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(S().size) * state.iterations());
  best.Report(state, "decryption");
}

BENCHMARK(BM_EncryptVsAge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_DecryptVsAge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

bool Prepare(Setup& s) {
  s.dir = quorvane::bench::MakeTempDir("encryptor-bench");
  if (s.dir.empty()) {
    return false;
  }
  // No config.json here: the sender stays empty, as it does without a profile.
  ::setenv("QUORVANE_HOME", (s.dir / "home").c_str(), 1);
  if (!MakeDocument(s)) {
    std::fprintf(stderr, "cannot write the document\n");
    return false;
  }

  s.age_identity = s.dir / "age-identity.txt";
  if (!Spawn({"age-keygen", "-o", s.age_identity.native()}).ok) {
    std::fprintf(stderr, "age-keygen failed (is age installed?)\n");
    return false;
  }
  std::ifstream identity(s.age_identity);
  for (std::string line; std::getline(identity, line);) {
    if (auto at = line.find("age1"); at != std::string::npos && line.starts_with("# public key:")) {
      s.age_recipient = line.substr(at);
    }
  }

  auto server = quorvane::test::NginxServer::Start();
  if (!server) {
    std::fprintf(stderr, "nginx: %s\n", server.error().Text().c_str());
    return false;
  }
  s.server = std::move(*server);
  auto key = quorvane::crypto::X25519PrivateKey::Generate();
  s.key_file = s.dir / "recipient.pem";
  if (!key || !quorvane::pemio::SaveX25519PrivateKey(*key, s.key_file)) {
    return false;
  }
  s.did = s.server->Did();
  quorvane::didcore::DIDDocument doc;
  doc.id = s.did;
  doc.verification_method = std::vector<quorvane::didcore::VerificationMethod>{
      {.id = s.did + "#active-encrypt",
       .type = "X25519KeyAgreementKey2020",
       .controller = s.did,
       .public_key_multibase =
           quorvane::multibase::EncodeKey(quorvane::multibase::Kind::kX25519, key->PublicKey().bytes)}};
  doc.key_agreement = std::vector<std::string>{s.did + "#active-encrypt"};
  s.server->PublishDid("", quorvane::didcore::MarshalDIDDocument(doc, false));
  return !s.age_recipient.empty();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Prepare(S())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  S().server.reset();
  Remove(S().dir);
  return 0;
}
