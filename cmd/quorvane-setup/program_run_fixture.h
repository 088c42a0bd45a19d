// The program tests' machine: a temporary home for the built quorvane-setup, a trust store holding the
// test CAs of the peers a test starts, and the runs of the program in it (answers piped in, or typed on a
// terminal while the test acts in between).
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "test/enrolment_double.h"
#include "test/profile_home.h"
#include "test/pty.h"
#include "test/testing.h"

namespace quorvane::setupcli::testing {

// WriteStaleJournal leaves in `home` what a rotation of `profile` killed once its journal was written leaves,
// with `target` (relative to the home) changed since: the staged file would put an older `target` back.
inline void WriteStaleJournal(const std::filesystem::path& home, std::string_view profile, std::string_view target) {
  const std::filesystem::path folder = config::KeyFolder(home, profile) / ".rotation";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "staged") << "{\"staged\": \"before the later command\"}\n";
  std::ofstream(folder / "journal.json") << "{\"profile\": \"" << profile
                                         << "\", \"moves\": [{\"staged\": \"staged\", \"target\": \"" << target
                                         << "\", \"before\": \"what it was before another command wrote it\"}]}";
}

class SetupProgramTest : public ::testing::Test {
 protected:
  // Trust adds a CA to the store the program is given.
  void Trust(const std::filesystem::path& ca_file) { ca_files_.push_back(ca_file); }
  // StartService starts the enrolment-service double, which the runs of Enrol reach and trust.
  void StartService() {
    auto started = test::EnrolmentDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    service_ = std::move(*started);
    Trust(service_->CaFile());
  }
  test::RunResult Enrol(const std::vector<std::string>& args, std::string_view answers = "") const {
    return Setup(args, answers, service_->ClientEnv());
  }
  std::size_t Count(test::EnrolRoute route) const { return service_->Requests(route).size(); }
  // Env is the program's environment: this home, the trust store, nothing inherited that changes the run.
  test::EnvVars Env(std::vector<std::string> extra = {}) const {
    std::string bundle;
    for (const auto& ca : ca_files_) {
      std::ifstream in(ca);
      bundle.append(std::istreambuf_iterator<char>(in), {});
      bundle += "\n";
    }
    std::vector<std::string> env = home_.Env();
    env.push_back("SSL_CERT_FILE=" + tmp_.Write("ca-bundle.pem", bundle).native());
    for (const char* name : {"SSL_CERT_DIR", "QUORVANE_ENV", "QUORVANE_API_URL", "QUORVANE_CACHE_MAX_AGE"}) {
      env.push_back(name);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return test::EnvVars(env);
  }
  test::RunResult Setup(const std::vector<std::string>& args, std::string_view answers = "",
                        std::vector<std::string> extra_env = {}) const {
    return test::Run(test::ProgramPath("quorvane-setup"), args, Env(std::move(extra_env)), answers);
  }
  // OnTerminal starts the program on a terminal, for a test that acts while a question waits.
  std::unique_ptr<test::PtyProcess> OnTerminal(const std::vector<std::string>& args,
                                               std::vector<std::string> extra_env = {}) const {
    auto started = test::PtyProcess::Start(test::ProgramPath("quorvane-setup"), args, Env(std::move(extra_env)),
                                           {.columns = 200});
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    return started ? std::move(*started) : nullptr;
  }

  std::filesystem::path ConfigFile() const { return home_.Path() / "config.json"; }
  void SaveConfig(config::Config c) const { test::SaveConfig(std::move(c), home_.Path()); }
  config::Config LoadConfig() const {
    auto loaded = config::Load(ConfigFile());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
    return loaded ? std::move(*loaded) : config::Config{};
  }
  std::string ConfigText() const {
    return std::filesystem::exists(ConfigFile()) ? home_.Read("config.json") : std::string();
  }

  test::TempHome home_;
  test::TempDir tmp_;
  std::vector<std::filesystem::path> ca_files_;
  std::unique_ptr<test::EnrolmentDouble> service_;
};

}  // namespace quorvane::setupcli::testing
