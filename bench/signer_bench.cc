// Signing a 1 GiB file without a timestamp against a plain loop of 128 KiB read(2) calls into OpenSSL's
// SHA-256 on the same file, in the same run: both are child processes (this program started again with
// --read-and-hash is the loop), so both pay for a process start and meet the same page cache, and they run
// in turn, A B A B, round by round. Reported: the median of each side's wall time, the median of the rounds'
// ratios (signing over the loop; the goal is at most 1.15) and the peak resident memory of the signing
// program (the goal is under 32 MiB whatever the size). A second benchmark times SignWithResult in this
// process. QUORVANE_SIGNER_BENCH_MIB sets another file size, QUORVANE_BENCH_ROUNDS the number of rounds.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "bench/bench_support.h"
#include "internal/signer/signer.h"
#include "platform/files/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using quorvane::bench::ChildRun;
using quorvane::bench::Clock;
using quorvane::bench::RunChild;

struct Setup {
  fs::path dir;
  fs::path file;
  std::size_t size = 0;
};

Setup& Bench() {
  static Setup setup;
  return setup;
}

// ReadAndHash is the reference: the digest of the file by 128 KiB reads, printed in hex.
int ReadAndHash(const char* path) {
  const quorvane::files::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!fd || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return 1;
  }
  constexpr std::size_t kRead = std::size_t{128} << 10;
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kRead);
  for (ssize_t n; (n = ::read(fd.get(), buf.get(), kRead)) != 0;) {
    if (n < 0 || EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) {
      return 1;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return 1;
  }
  for (unsigned int i = 0; i < len; ++i) {
    std::printf("%02x", digest[i]);
  }
  std::printf("\n");
  return 0;
}

// Prepare makes a home with one profile (QUORVANE_HOME points at it from here on) and the file to sign.
bool Prepare(Setup& s) {
  s.dir = quorvane::bench::MakeTempDir("signer-bench");
  if (s.dir.empty() || !quorvane::bench::MakeBenchHome(s.dir / "home")) {
    return false;
  }
  s.file = s.dir / "data.bin";
  s.size = quorvane::bench::SizeFromEnv("QUORVANE_SIGNER_BENCH_MIB", 1024);
  return quorvane::bench::WritePatternFile(s.file, s.size);
}

void BM_SignProgramVsReadAndHash(benchmark::State& state) {
  const Setup& s = Bench();
  const std::vector<std::string> loop = {"/proc/self/exe", "--read-and-hash", s.file.string()};
  const std::vector<std::string> sign = {QUORVANE_SIGN_PROGRAM, s.file.string(), "--no-timestamp", "--local",
                                         "--no-tui", "--if-exists", "replace"};
  // Read once so that the first timed pass does not pay for the disk alone.
  const ChildRun first = RunChild(loop, quorvane::bench::ChildOutput::kCapture);
  if (!first.ok || first.out != quorvane::bench::OpensslSha256Hex(s.file) + "\n") {
    state.SkipWithError("the read-and-hash loop failed or gave another digest than openssl");
    return;
  }
  long peak_kib = 0;
  std::optional<quorvane::bench::Paired> paired;
  for (auto _ : state) {
    paired = quorvane::bench::Interleave(
        quorvane::bench::RoundsFromEnv(5),
        [&]() -> std::optional<double> {
          ChildRun run = RunChild(loop);
          return run.ok ? std::optional(run.seconds) : std::nullopt;
        },
        [&]() -> std::optional<double> {
          ChildRun run = RunChild(sign);
          peak_kib = std::max(peak_kib, run.max_rss_kib);
          return run.ok ? std::optional(run.seconds) : std::nullopt;
        });
    if (!paired) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(paired->OursMedian());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.size) * state.iterations());
  state.counters["loop_s"] = paired->TheirsMedian();
  state.counters["sign_s"] = paired->OursMedian();
  state.counters["ratio"] = paired->RatioMedian();
  state.counters["sign_peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  std::fprintf(stderr, "%s\n", paired->Line("sign", "read-and-hash loop", " s").c_str());
}

void BM_SignWithResult(benchmark::State& state) {
  const Setup& s = Bench();
  auto signer = quorvane::signer::New("");
  if (!signer) {
    state.SkipWithError(signer.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = signer->SignWithResult(s.file, {.no_timestamp = true});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!result) {
      state.SkipWithError(result.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.size) * state.iterations());
}

BENCHMARK(BM_SignProgramVsReadAndHash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SignWithResult)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--read-and-hash") {
    return ReadAndHash(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (!Prepare(Bench())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Bench().dir, ec);
  return 0;
}
