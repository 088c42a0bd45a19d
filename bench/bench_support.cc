/*
 * Times child processes and reduces paired figures to medians and ratios. RunChild starts a
 * program, drains its output when asked, then hands the process id and start time to ChildRunFrom,
 * which waits and fills in the account; code that forks for itself can call ChildRunFrom directly.
 * Interleave gathers one figure per side and round into a Paired, whose methods work out their
 * summaries from those lists when called.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace quorvane::bench {

std::filesystem::path MakeTempDir(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return {};
  }
  return pattern;
}

std::size_t CountFromEnv(const char* variable, std::size_t fallback) {
  const char* text = std::getenv(variable);
  // atol gives 0 for text with no leading number, so "abc", "0" and "-3" all take the fallback,
  // while "12x" counts as 12.
  const long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

std::size_t SizeFromEnv(const char* variable, std::size_t default_mib) {
  return CountFromEnv(variable, default_mib) << 20;
}

bool WritePatternFile(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(std::size_t{1} << 20);
  // The fixed non-zero start gives the same bytes on every run; xorshift would stay at zero if it
  // began there. The state carries over from chunk to chunk, so the file is not one block
  // repeated.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::size_t written = 0; written < size; written += chunk.size()) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    // The last chunk is cut to fit: for 1.5 MiB the first pass writes 1048576 bytes and the second
    // 524288.
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
  }
  return static_cast<bool>(out.flush());
}

ChildRun ChildRunFrom(int pid, Clock::time_point start) {
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and gives the usage of that child alone, where getrusage with
  // RUSAGE_CHILDREN would mix in earlier ones.
  if (::wait4(pid, &status, 0, &usage) != pid) {
    return {};
  }
  ChildRun run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.ok = run.exit_status == 0;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.max_rss_kib = usage.ru_maxrss;
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

ChildRun RunChild(std::vector<std::string> args, ChildOutput output, bool quiet_errors,
                  std::vector<std::string> env) {
  // posix_spawnp wants null-terminated arrays of writable pointers. These point into the strings
  // of `args` and `env`, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (output == ChildOutput::kCapture && ::pipe(pipe_fds) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == ChildOutput::kDiscard) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (output == ChildOutput::kCapture) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The child drops its copy of the read end, which only this process reads from.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  if (quiet_errors) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  std::string text;
  // The parent's write end must be closed first, or read would never see the end of input. Reading
  // comes before waiting because a child that fills the pipe blocks until someone drains it.
  if (output == ChildOutput::kCapture) {
    ::close(pipe_fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  // A failed spawn is reported only here, after both pipe ends are closed, and leaves no process
  // to wait for.
  if (spawned != 0) {
    return {};
  }
  ChildRun run = ChildRunFrom(pid, start);
  run.out = std::move(text);
  return run;
}

std::string OpensslSha256Hex(const std::filesystem::path& path) {
  ChildRun run = RunChild({"openssl", "dgst", "-sha256", "-r", path.string()}, ChildOutput::kCapture);
  // With -r the digest comes first on the line, so everything before the first space is the hex.
  return run.ok ? run.out.substr(0, run.out.find(' ')) : "";
}

long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the
// middle two: {4, 1, 3, 2} gives 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Paired::RatioMin() const { return ratios.empty() ? 0 : std::ranges::min(ratios); }
double Paired::RatioMax() const { return ratios.empty() ? 0 : std::ranges::max(ratios); }

// The ratio shown is the median of the rounds' ratios, not the quotient of the two medians. With
// ours {1, 4, 9} and theirs {1, 2, 10} the medians are 4 and 2, yet the ratio is 1. Text beyond
// 511 characters is cut off.
std::string Paired::Line(const std::string& what, const std::string& reference, const std::string& unit) const {
  char line[512];
  std::snprintf(line, sizeof line, "%s: ours %.4g%s, %s %.4g%s (medians of %zu rounds), ratio %.3f (%.3f-%.3f)",
                what.c_str(), OursMedian(), unit.c_str(), reference.c_str(), TheirsMedian(), unit.c_str(),
                ratios.size(), RatioMedian(), RatioMin(), RatioMax());
  return line;
}

std::optional<Paired> Interleave(std::size_t rounds, const Side& theirs, const Side& ours, bool alternate_first) {
  Paired paired;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::optional<double> a;
    std::optional<double> b;
    if (alternate_first && round % 2 == 1) {
      b = ours();
      a = theirs();
    } else {
      a = theirs();
      b = ours();
    }
    // One failed run discards the rounds already measured. A figure of zero or less from `theirs`
    // counts as a failure too, since it is the divisor of the ratio.
    if (!a || !b || *a <= 0) {
      return std::nullopt;
    }
    paired.theirs.push_back(*a);
    paired.ours.push_back(*b);
    paired.ratios.push_back(*b / *a);
  }
  return paired;
}

std::size_t RoundsFromEnv(std::size_t fallback) { return CountFromEnv("QUORVANE_BENCH_ROUNDS", fallback); }

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace quorvane::bench
