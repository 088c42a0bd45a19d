// The in-process tests of quorvane-setup: a temporary home that the program's functions see, answers fed to
// the shared prompt reader through a pipe, and a small organisation document.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/config/environment.h"
#include "internal/console/prompt.h"
#include "platform/text/format.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"

namespace quorvane::setupcli::testing {

// OrgDocument is a small organisation document of `id` with one Ed25519 key, "#active".
inline std::string OrgDocument(std::string_view id) {
  return text::Sprintf(
      R"({"@context": ["https://www.w3.org/ns/did/v1"], "id": "%s", "verificationMethod": [{"id": "%s#active", )"
      R"("type": "Ed25519VerificationKey2020", "controller": "%s", )"
      R"("publicKeyMultibase": "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"}]})",
      id, id, id);
}

// SetupFixture gives each test a fresh home (QUORVANE_HOME, HOME), no QUORVANE_ENV, no run environment,
// and answers from a pipe: Answer writes to it, EndInput closes it.
class SetupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    old_input_ = console::SetPromptInput(fds_[0]);
    config::SetRunEnvironment(config::Environment());
  }
  void TearDown() override {
    config::SetRunEnvironment(config::Environment());
    console::SetPromptInput(old_input_);
    ::close(fds_[0]);
    EndInput();
  }
  // Answer queues `text` for the prompts; it must fit the pipe's buffer (64 KiB) unless a reader drains it.
  void Answer(std::string_view text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  std::filesystem::path ConfigFile() const { return home_.Path() / "config.json"; }

  test::TempHome home_;
  test::ScopedEnv home_variable_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv user_home_{"HOME", home_.UserHome().c_str()};
  test::ScopedEnv no_env_{"QUORVANE_ENV", nullptr};
  test::ScopedEnv no_api_url_{"QUORVANE_API_URL", nullptr};
  test::ScopedEnv no_cache_age_{"QUORVANE_CACHE_MAX_AGE", nullptr};
  int fds_[2] = {-1, -1};

 private:
  int old_input_ = -1;
};

}  // namespace quorvane::setupcli::testing
