// Encryption and decryption of a 1 GiB document against age (Debian's, X25519 recipient) on the same file, in
// the same run: the whole-file form (Encrypt, Decrypt: the document in base64 in a bundle, its recipient's
// DID document served by the test nginx, as in real use) and the raw form (EncryptRaw, DecryptRaw: the bytes
// as they are, to a key file), each against age. Age runs as a child process and ours in a forked child of
// this process, so that each peak memory is its own (getrusage of the child); both meet the same page cache.
// The two sides run in turn, round by round, ours first in every other round (see Alternately), and the
// median of the rounds' ratios counts.
//
// Before each run of the fresh-output benchmarks the outputs are removed and the file system is synced, so
// that no one pays for deleting the other's file or for the write-back of the other's dirty pages. The
// replacing benchmark leaves each side's previous output in place (synced), so both pay for replacing it.
//
// Reported per benchmark: the medians of each side's time, the median of the ratios (ours over age; the goal
// for raw encryption is at most 0.65) and the peak resident memory of both. QUORVANE_ENCRYPTOR_BENCH_MIB sets
// another document size, QUORVANE_BENCH_ROUNDS the rounds, QUORVANE_ENCRYPTOR_BENCH_VERBOSE prints every run.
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
#include <optional>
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
#include "internal/encryptor/raw.h"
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
  fs::path public_key_file;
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

struct Peaks {
  double age = 0;
  double ours = 0;
};

// Alternately is a benchmark's rounds: both sides each round, the order swapped every other round. On a
// virtual machine a run that follows the removal of a large file reuses its warm pages and one that comes
// first may pay for fresh ones, so each side gets both places.
void Alternately(benchmark::State& state, const char* what, const std::function<Run()>& age_run,
                 const std::function<Run()>& ours_run) {
  Peaks peaks;
  const auto side = [&](const std::function<Run()>& run, double& peak) -> std::optional<double> {
    const Run r = run();
    if (std::getenv("QUORVANE_ENCRYPTOR_BENCH_VERBOSE") != nullptr) {
      std::fprintf(stderr, "  %s: %s %.3f s (cpu %.3f s, %.1f MiB)\n", what, &peak == &peaks.age ? "age" : "ours",
                   r.seconds, r.cpu_seconds, PeakMiB(r));
    }
    peak = std::max(peak, PeakMiB(r));
    return r.ok ? std::optional(r.seconds) : std::nullopt;
  };
  std::optional<quorvane::bench::Paired> paired;
  for (auto _ : state) {
    paired = quorvane::bench::Interleave(
        quorvane::bench::RoundsFromEnv(5), [&] { return side(age_run, peaks.age); },
        [&] { return side(ours_run, peaks.ours); }, /*alternate_first=*/true);
    if (!paired) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(paired->OursMedian());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(S().size) * state.iterations());
  state.counters["age_s"] = paired->TheirsMedian();
  state.counters["ours_s"] = paired->OursMedian();
  state.counters["ratio"] = paired->RatioMedian();
  state.counters["age_peak_MiB"] = peaks.age;
  state.counters["ours_peak_MiB"] = peaks.ours;
  std::fprintf(stderr, "%s; peak memory age %.1f MiB, ours %.1f MiB\n", paired->Line(what, "age", " s").c_str(),
               peaks.age, peaks.ours);
}

Run Age(std::vector<std::string> args) {
  args.insert(args.begin(), "age");
  return Spawn(std::move(args));
}

bool OursEncryptRaw(const fs::path& out) {
  auto done = enc::EncryptRaw(S().document.native(), S().public_key_file.native(), out.native());
  if (!done) {
    std::fprintf(stderr, "raw encrypt: %s\n", done.error().error.Text().c_str());
  }
  return done.has_value();
}

bool OursDecryptRaw(const fs::path& in, const fs::path& out) {
  // Each round writes over the last one's output, as age's -o does.
  auto done = enc::DecryptRaw(in.native(), S().key_file.native(), out.native(), /*replace=*/true);
  if (!done) {
    std::fprintf(stderr, "raw decrypt: %s\n", done.error().error.Text().c_str());
  }
  return done.has_value();
}

void BM_EncryptVsAge(benchmark::State& state) {
  const fs::path age_out = S().dir / "age.out";
  const fs::path ours_out = S().dir / "ours.enc";
  Alternately(
      state, "encryption",
      [&] {
        Clean({age_out, ours_out});
        return Age({"-r", S().age_recipient, "-o", age_out.native(), S().document.native()});
      },
      [&] {
        Clean({age_out, ours_out});
        return Forked([&] { return OursEncrypt(ours_out); });
      });
}

void BM_EncryptRawVsAge(benchmark::State& state) {
  const fs::path age_out = S().dir / "age.out";
  const fs::path ours_out = S().dir / "ours.raw.enc";
  Alternately(
      state, "raw encryption",
      [&] {
        Clean({age_out, ours_out});
        return Age({"-r", S().age_recipient, "-o", age_out.native(), S().document.native()});
      },
      [&] {
        Clean({age_out, ours_out});
        return Forked([&] { return OursEncryptRaw(ours_out); });
      });
}

// Each side replaces the output of its previous run, flushed to the disk as a finished file would be.
void BM_EncryptRawReplacingVsAge(benchmark::State& state) {
  const fs::path age_out = S().dir / "age.out";
  const fs::path ours_out = S().dir / "ours.raw.enc";
  Clean({age_out, ours_out});
  if (!Age({"-r", S().age_recipient, "-o", age_out.native(), S().document.native()}).ok ||
      !OursEncryptRaw(ours_out)) {
    state.SkipWithError("making the outputs to replace failed");
    return;
  }
  Alternately(
      state, "raw encryption over an existing output",
      [&] {
        ::sync();
        return Age({"-r", S().age_recipient, "-o", age_out.native(), S().document.native()});
      },
      [&] {
        ::sync();
        return Forked([&] { return OursEncryptRaw(ours_out); });
      });
}

void BM_DecryptVsAge(benchmark::State& state) {
  const fs::path age_in = S().dir / "age.in";
  const fs::path ours_in = S().dir / "ours-in.enc";
  const fs::path age_out = S().dir / "age.dec";
  const fs::path ours_dir = S().dir / "ours-out";
  if (!Age({"-r", S().age_recipient, "-o", age_in.native(), S().document.native()}).ok || !OursEncrypt(ours_in)) {
    state.SkipWithError("encrypting the inputs failed");
    return;
  }
  Alternately(
      state, "decryption",
      [&] {
        Clean({age_out, ours_dir});
        return Age({"-d", "-i", S().age_identity.native(), "-o", age_out.native(), age_in.native()});
      },
      [&] {
        Clean({age_out, ours_dir});
        fs::create_directories(ours_dir);
        return Forked([&] { return OursDecrypt(ours_in, ours_dir); });
      });
  // The outputs are checked after one more run of each, not timed.
  fs::create_directories(ours_dir);
  if (!Age({"-d", "-i", S().age_identity.native(), "-o", age_out.native(), age_in.native()}).ok ||
      !OursDecrypt(ours_in, ours_dir)) {
    state.SkipWithError("a check run failed");
    return;
  }
  if (!SameAsDocument(age_out) || !SameAsDocument(ours_dir / "document.bin")) {
    state.SkipWithError("a decrypted document differs from the original");
  }
}

void BM_DecryptRawVsAge(benchmark::State& state) {
  const fs::path age_in = S().dir / "age.in";
  const fs::path ours_in = S().dir / "ours-in.raw.enc";
  const fs::path age_out = S().dir / "age.dec";
  const fs::path ours_out = S().dir / "ours.dec";
  if (!Age({"-r", S().age_recipient, "-o", age_in.native(), S().document.native()}).ok || !OursEncryptRaw(ours_in)) {
    state.SkipWithError("encrypting the inputs failed");
    return;
  }
  Alternately(
      state, "raw decryption",
      [&] {
        Clean({age_out, ours_out});
        return Age({"-d", "-i", S().age_identity.native(), "-o", age_out.native(), age_in.native()});
      },
      [&] {
        Clean({age_out, ours_out});
        return Forked([&] { return OursDecryptRaw(ours_in, ours_out); });
      });
  if (!OursDecryptRaw(ours_in, ours_out) || !SameAsDocument(ours_out)) {
    state.SkipWithError("the decrypted document differs from the original");
  }
}

BENCHMARK(BM_EncryptRawVsAge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncryptRawReplacingVsAge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecryptRawVsAge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncryptVsAge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecryptVsAge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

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
  s.public_key_file = s.dir / "recipient.pub";
  if (!key || !quorvane::pemio::SaveX25519PrivateKey(*key, s.key_file) ||
      !quorvane::pemio::SaveX25519PublicKey(key->PublicKey(), s.public_key_file)) {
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
