// quorvane-sign-dir: signs every file of a directory, or of a tree, into .vrfy sidecars with one profile.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cmd/quorvane-sign-dir/collect.h"
#include "cmd/quorvane-sign-dir/sidecar_batch.h"
#include "internal/cliargs/reorder.h"
#include "internal/config/config.h"
#include "internal/console/console.h"
#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"
#include "internal/setup/settled_keys.h"
#include "internal/signer/signer.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/atomic_file.h"
#include "platform/flag/flag.h"
#include "platform/parallel/each_at_once.h"
#include "platform/text/strings.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

struct Options {
  std::string profile;
  std::string reason;
  std::string location;
  bool recursive = false;
  bool dry_run = false;
  bool no_timestamp = false;
  bool require_timestamp = false;  // --tsa
};

// Clean makes the directory absolute without "." or ".." steps or a trailing separator, so its final name
// is the folder's own.
errors::Result<fs::path> Clean(const std::string& arg) {
  std::error_code ec;
  fs::path abs = fs::absolute(arg, ec);
  if (ec) {
    return errors::Fail(ec.message());
  }
  abs = abs.lexically_normal();
  if (abs.filename().empty() && abs.has_relative_path()) {
    abs = abs.parent_path();
  }
  return abs;
}

std::string JoinDids(const std::vector<config::TSAAuthority>& authorities) {
  std::vector<std::string> dids;
  dids.reserve(authorities.size());
  for (const auto& a : authorities) {
    dids.push_back(a.did);
  }
  return text::JoinSkippingLeadingEmpty(dids, ", ");
}

// SayGivenUp says once of each timestamp authority that failed that the rest of the run does without it.
void SayGivenUp(const std::vector<signer::AuthorityFailures::GivenUp>& given_up) {
  for (const signer::AuthorityFailures::GivenUp& authority : given_up) {
    std::cout << console::Sprintf("  Timestamp authority %s failed (%s); it is not asked again in this run\n",
                                  authority.authority, authority.error);
  }
}

// The longest a signed file's line waits for its batch to be put in place.
constexpr std::chrono::milliseconds kLongestSilence{500};

// Pending is a signed file whose line waits until its sidecar is in place (or has failed to be): the batch's
// commit decides.
struct Pending {
  std::string name;
  errors::Result<signer::SignResult> result;
  std::vector<signer::AuthorityFailures::GivenUp> given_up;  // said before the file's line
};

// Tally is what the lines said, for the summary.
struct Tally {
  int signed_count = 0;
  int failed = 0;
  int stamped = 0;
  std::map<std::string, int> without;  // the signer's reason for no token -> files
};

// Flush puts the batch in place and says the line of each pending file, in order.
void Flush(files::AtomicFileBatch& batch, std::vector<Pending>& pending, Tally& tally) {
  std::vector<files::AtomicFileBatch::Committed> committed = vrfy::CommitStaged(batch);
  // The batch holds the sidecars of the successful signings, each named by its path.
  std::unordered_map<std::string, errors::Status*> put_of;
  for (files::AtomicFileBatch::Committed& c : committed) {
    put_of.emplace(c.path.native(), &c.status);
  }
  for (Pending& p : pending) {
    SayGivenUp(p.given_up);
    if (p.result.has_value()) {
      const auto put = put_of.find(p.result->vrfy_path);
      if (put == put_of.end()) {
        p.result = errors::Failf("failed to create .vrfy file: %s was not staged", p.result->vrfy_path);
      } else if (!*put->second) {
        p.result = std::unexpected(std::move(put->second->error()));
      }
    }
    if (!p.result.has_value()) {
      std::cout << console::Sprintf("  [FAIL] %s — %s\n", p.name, p.result.error().Text());
      ++tally.failed;
      continue;
    }
    ++tally.signed_count;
    if (p.result->timestamp.has_value()) {
      std::cout << console::Sprintf("  [OK]   %s  (stamped %s)\n", p.name, p.result->timestamp->time);
      ++tally.stamped;
    } else {
      std::cout << console::Sprintf("  [OK]   %s  (no trusted timestamp)\n", p.name);
      ++tally.without[p.result->timestamp_skipped];
    }
  }
  pending.clear();
}

// SignInTurn signs the files one after another, for a run that asks timestamp authorities: the run's memory of
// the authorities that failed is used by one signing at a time, and a --tsa run stops at the first file that
// gets no timestamp.
void SignInTurn(const signer::Signer& s, const fs::path& dir, const signdir::PathList& files, const Options& opt,
                files::AtomicFileBatch& batch, Tally& tally) {
  signer::AuthorityFailures failed_authorities;  // a best-effort run asks an authority that failed no more
  const signer::SignOptions sign_options{.failed_authorities = &failed_authorities,
                                         .reason = opt.reason,
                                         .location = opt.location,
                                         .no_timestamp = opt.no_timestamp,
                                         .require_timestamp = opt.require_timestamp,
                                         .batch = &batch};
  std::vector<Pending> pending;
  auto oldest = std::chrono::steady_clock::now();  // about when the first line of `pending` came
  const auto flush = [&] {
    Flush(batch, pending, tally);
    oldest = std::chrono::steady_clock::now();
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name(files[i]);
    // An authority given up on is said just before the line of the file it failed on.
    pending.push_back({name, s.SignWithResult(dir / name, sign_options), failed_authorities.TakeNew()});
    const errors::Result<signer::SignResult>& result = pending.back().result;
    // Only a timestamp that could not be had stops a --tsa run; the signer marks that failure by type.
    const bool stop = !result.has_value() && opt.require_timestamp &&
                      errors::Find<signer::TimestampUnavailable>(result.error()) != nullptr;
    if (stop) {
      flush();
      const std::size_t left = files.size() - i - 1;
      if (left > 0) {
        std::cout << console::Sprintf(
            "\nStopping: --tsa requires a trusted timestamp on every file and the authority did not provide "
            "one; %d file(s) left unsigned.\n",
            left);
      }
      return;
    }
    // A slow signing (a timestamp authority far away) must not hold its lines back for long.
    if (batch.Full() || std::chrono::steady_clock::now() - oldest >= kLongestSilence) {
      flush();
    }
  }
  flush();
}

// SignAtOnce signs the files of each batch on a few threads, for a run that asks no timestamp authority: each
// signing is then the file's own work alone. A batch takes files until it is full or its first line has
// waited long enough (large files), and the lines keep the order of the files.
void SignAtOnce(const signer::Signer& s, const fs::path& dir, const signdir::PathList& files, const Options& opt,
                files::AtomicFileBatch& batch, Tally& tally) {
  const signer::SignOptions sign_options{.reason = opt.reason,
                                         .location = opt.location,
                                         .no_timestamp = opt.no_timestamp,
                                         .require_timestamp = opt.require_timestamp,
                                         .batch = &batch};
  const std::size_t threads = parallel::CpuThreads();
  std::vector<Pending> pending;
  for (std::size_t begin = 0; begin < files.size();) {
    const std::size_t room = std::min(files.size() - begin, files::AtomicFileBatch::kMaxFiles);
    pending.resize(room);
    const auto until = std::chrono::steady_clock::now() + kLongestSilence;
    const std::size_t taken = parallel::EachAtOnce(
        room, threads,
        [&](std::size_t i) {
          pending[i].name = std::string(files[begin + i]);
          pending[i].result = s.SignWithResult(dir / pending[i].name, sign_options);
        },
        [&](std::size_t i) { return i == 0 || std::chrono::steady_clock::now() < until; });
    pending.resize(taken);
    Flush(batch, pending, tally);
    begin += taken;
  }
}

int SignAll(const fs::path& dir, const signdir::PathList& files, const Options& opt) {
  auto made = setup::ReadSettledKeys(config::QuorvaneDir(), std::cout, [&] { return signer::New(opt.profile); });
  if (!made.has_value()) {
    std::cerr << console::Sprintf("\nError: initializing signer: %v\n", made.error());
    return 1;
  }
  const signer::Signer& s = *made;
  std::cout << console::Sprintf("\nSigning as: %s#%s\n", s.did(), s.key_id());
  if (!opt.reason.empty()) {
    std::cout << console::Sprintf("Reason:     %s\n", opt.reason);
  }
  if (!opt.location.empty()) {
    std::cout << console::Sprintf("Location:   %s\n", opt.location);
  }
  if (opt.no_timestamp) {
    std::cout << "Timestamps: off (--no-timestamp) — manifests carry this machine's clock only\n";
  } else if (opt.require_timestamp) {
    std::cout << console::Sprintf("Timestamps: required (--tsa) from %s\n", JoinDids(s.config().TSAAuthorities()));
  } else {
    std::cout << console::Sprintf("Timestamps: best effort from %s\n", JoinDids(s.config().TSAAuthorities()));
  }
  std::cout << "\n";

  files::AtomicFileBatch batch;
  signdir::KillHook(batch);
  Tally tally;
  const auto start = std::chrono::steady_clock::now();
  signdir::SweepLeftovers(dir, files);
  if (signer::TimestampsSkipped(s.config(), opt.no_timestamp, opt.require_timestamp)) {
    SignAtOnce(s, dir, files, opt, batch, tally);
  } else {
    SignInTurn(s, dir, files, opt, batch, tally);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cout << console::Sprintf("\nDone in %.1fs — %d signed, %d failed, %d total\n", took.count(),
                                tally.signed_count, tally.failed, files.size());
  if (!opt.no_timestamp) {
    std::cout << console::Sprintf("Trusted timestamps: %d of %d signed files\n", tally.stamped, tally.signed_count);
    for (const auto& [reason, count] : tally.without) {
      std::cout << console::Sprintf("  %d without: %s\n", count, reason);
    }
  }
  if (tally.failed > 0 ||
      (opt.require_timestamp && static_cast<std::size_t>(tally.signed_count) < files.size())) {
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool version = false;
  flag::Set flags(std::string(signdir::kProgram));
  flags.StringVar(&opt.profile, "profile", "", "signing profile name (default: activeProfile)");
  flags.StringVar(&opt.reason, "reason", "", "reason for signing");
  flags.StringVar(&opt.location, "location", "", "location information");
  flags.BoolVar(&opt.recursive, "recursive", false, "sign files in all subdirectories");
  flags.BoolVar(&opt.dry_run, "dry-run", false, "list files that would be signed, without signing");
  flags.BoolVar(&opt.no_timestamp, "no-timestamp", false,
                "sign without requesting trusted timestamps (manifests then carry only this machine's clock)");
  flags.BoolVar(&opt.require_timestamp, "tsa", false,
                "require a trusted timestamp on every file: stop at the first file the authority cannot stamp");
  const std::vector<std::string>& excludes =
      flags.Strings("exclude", "additional extension to skip (repeatable, e.g. --exclude .log)");
  flags.BoolVar(&version, "version", false, "print version and exit");
  flags.SetUsage([&flags](std::ostream& out) {
    out << "Usage: quorvane-sign-dir <directory> [flags]\n\nFlags:\n";
    flags.PrintDefaults();
    out << "\nExamples:\n"
        << "  quorvane-sign-dir ./content --profile finance --reason \"Release v2.1\"\n"
        << "  quorvane-sign-dir /var/www/html --recursive --profile active\n"
        << "  quorvane-sign-dir ./docs --recursive --dry-run\n"
        << "  quorvane-sign-dir ./releases --recursive --tsa\n";
  });

  if (auto exit_status = cliargs::ParseCommandLine(flags, argc, argv)) {
    return *exit_status;
  }
  if (version) {
    std::cout << console::Sprintf("quorvane-sign-dir v%s\n", signdir::kVersion);
    return 0;
  }
  if (auto exit_status = cliargs::RefuseExtraArguments(flags, signdir::kProgram, 1, "one directory")) {
    return *exit_status;
  }
  if (flags.NArg() == 0) {
    flags.Usage();
    if (argc == 1) {
      console::HoldForExit();  // started from a double-click: keep the window open
    }
    return 1;
  }
  auto dir = Clean(flags.Arg(0));
  if (!dir.has_value()) {
    console::PrintError(dir.error());
    return 1;
  }
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) {
    console::PrintErrorf("'%s' is not a directory.", dir->native());
    return 1;
  }

  signdir::SkippedExtensions skipped;
  for (const auto& value : excludes) {
    skipped.Add(value);
  }
  const signdir::Collection found = signdir::CollectFiles(*dir, opt.recursive, skipped);
  // What could not be read is not signed, but it must not vanish from a run that reports success.
  for (const auto& problem : found.unreadable) {
    std::cerr << console::Sprintf("Warning: cannot read %s\n", problem);
  }
  if (found.files.empty()) {
    std::cout << "No files to sign.\n";
    return 0;
  }
  std::cout << console::Sprintf("Quorvane v%s — Batch Directory Signer\n", signdir::kVersion);
  std::cout << console::Sprintf("Found %d file(s) to sign in %s (%s)\n", found.files.size(), dir->native(),
                             opt.recursive ? "recursive" : "flat");
  if (opt.dry_run) {
    std::cout << "\nDry run — files that would be signed:\n";
    for (std::size_t i = 0; i < found.files.size(); ++i) {
      std::cout << console::Sprintf("  %s\n", found.files[i]);
    }
    return 0;
  }
  return SignAll(*dir, found.files, opt);
}
