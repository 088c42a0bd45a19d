// quorvane-sign-dir on 1,000 files of 20 KB (flat, no timestamps) against a shell loop that signs the same
// files with `minisign -S`, one process per file, in the same run: the two in turn, A B A B, round by round.
// Both sign their own copy of the files so that neither sees the other's signatures; from the second round on
// both replace what they wrote before. Reported: the median of each side's time and the median of the
// rounds' ratios (the goal is at most 0.2). QUORVANE_SIGN_DIR_BENCH_FILES sets another number of files,
// QUORVANE_BENCH_ROUNDS the number of rounds; QUORVANE_SIGN_DIR_BENCH_KEEP keeps the folders and the home
// for a look at a single run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path dir;
  fs::path ours;    // files for quorvane-sign-dir
  fs::path theirs;  // the same files for minisign
  fs::path minisign_key;
  std::size_t files = 0;
};

Setup& Bench() {
  static Setup setup;
  return setup;
}

// Run starts argv with its output discarded, waits for it and gives its wall time, or a negative value when it
// failed.
double Run(std::vector<std::string> args) {
  const quorvane::bench::ChildRun run =
      quorvane::bench::RunChild(std::move(args), quorvane::bench::ChildOutput::kDiscard, true);
  return run.ok ? run.seconds : -1;
}

bool Prepare(Setup& s) {
  s.dir = quorvane::bench::MakeTempDir("sign-dir-bench");
  if (s.dir.empty() || !quorvane::bench::MakeBenchHome(s.dir / "home")) {
    return false;
  }
  s.files = quorvane::bench::CountFromEnv("QUORVANE_SIGN_DIR_BENCH_FILES", 1000);
  s.ours = s.dir / "ours";
  s.theirs = s.dir / "theirs";
  fs::create_directories(s.ours);
  fs::create_directories(s.theirs);
  std::string content(20 * 1000, '\0');
  for (std::size_t i = 0; i < s.files; ++i) {
    for (std::size_t k = 0; k < content.size(); ++k) {
      content[k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
    }
    const std::string name = "file-" + std::to_string(100000 + i) + ".bin";
    for (const fs::path& d : {s.ours, s.theirs}) {
      std::ofstream(d / name, std::ios::binary) << content;
    }
  }
  s.minisign_key = s.dir / "minisign.key";
  // -W: a key without a password, so signing never waits for input.
  return Run({"minisign", "-G", "-W", "-p", (s.dir / "minisign.pub").string(), "-s", s.minisign_key.string()}) >= 0;
}

void BM_SignDirVsMinisignLoop(benchmark::State& state) {
  const Setup& s = Bench();
  const std::string loop = "for f in '" + s.theirs.string() +
                           "'/*.bin; do minisign -S -s '" + s.minisign_key.string() + "' -m \"$f\" || exit 1; done";
  std::optional<quorvane::bench::Paired> paired;
  for (auto _ : state) {
    paired = quorvane::bench::Interleave(
        quorvane::bench::RoundsFromEnv(7),
        [&]() -> std::optional<double> {
          const double t = Run({"sh", "-c", loop});
          return t < 0 ? std::nullopt : std::optional(t);
        },
        [&]() -> std::optional<double> {
          const double t = Run({QUORVANE_SIGN_DIR_PROGRAM, s.ours.string(), "--no-timestamp"});
          return t < 0 ? std::nullopt : std::optional(t);
        });
    if (!paired) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(paired->OursMedian());
  }
  state.counters["files"] = static_cast<double>(s.files);
  state.counters["sign_dir_s"] = paired->OursMedian();
  state.counters["minisign_loop_s"] = paired->TheirsMedian();
  state.counters["ratio"] = paired->RatioMedian();
  std::fprintf(stderr, "%s\n", paired->Line("sign-dir", "minisign loop", " s").c_str());
}

BENCHMARK(BM_SignDirVsMinisignLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Prepare(Bench())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("QUORVANE_SIGN_DIR_BENCH_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s (QUORVANE_HOME=%s)\n", Bench().dir.c_str(), (Bench().dir / "home").c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(Bench().dir, ec);
  return 0;
}
