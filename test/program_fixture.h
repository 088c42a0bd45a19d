// A user's machine for the programs' tests: a temporary home with profiles (signing and encryption keys),
// their DID document on a real nginx, timestamp authority doubles over HTTPS, and the built programs run in
// it as a user runs them.
#pragma once

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/signer/sidecar_check.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/testing.h"
#include "test/tsa_double.h"

namespace quorvane::test {

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::NginxServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    nginx_ = std::move(*started);
    std::filesystem::create_directories(docs_);
    std::ofstream(doc_) << "the agreed terms\n";
  }

  void StartTsas(int n) {
    for (int i = 0; i < n; ++i) {
      auto started = test::TsaDouble::Start();
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      tsas_.push_back(std::move(*started));
    }
  }
  config::TSAAuthority Authority(int i, bool required = false) const {
    return {tsas_[i]->Endpoint(), tsas_[i]->Did(), required};
  }
  static config::TSAAuthority DeadAuthority(bool required = false) {
    const std::string port = std::to_string(test::ClosedPort());
    return {"https://127.0.0.1:" + port + "/timestamp", "did:web:127.0.0.1%3A" + port, required};
  }
  // EditTime makes authority i answer with exactly `time`, signed anew.
  void EditTime(int i, const text::Time& time) {
    test::TsaDouble* tsa = tsas_[i].get();
    const std::string at = time.UTC().FormatRFC3339Nano();
    tsa->SetTokenEdit([tsa, at](vrfy::TimestampProof& token) {
      token.time = at;
      token = tsa->SignToken(token);
    });
  }

  // AddProfile makes a profile of the nginx DID with its private keys alone (the programs read no .pub file,
  // and the check's report of such a folder is the one the narrow-screen test reads whole); Install writes
  // config.json and publishes the DID document of the published profiles.
  test::ProfileKeys AddProfile(std::string name, std::string key_id, bool publish = true, bool pq = false) {
    auto p = test::WriteProfile(
        home_.Path(),
        {.name = std::move(name), .did = nginx_->Did(), .key_id = key_id, .pq = pq, .public_files = false});
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    profiles_.push_back(*p);
    published_.push_back(publish);
    return profiles_.back();
  }
  void Install(std::string_view active, std::vector<config::TSAAuthority> authorities = {},
               std::string_view mode = "") {
    config::Config c = test::ConfigOf(
        profiles_, active, {.authorities = std::move(authorities), .tsa_mode = std::string(mode)});
    ASSERT_NO_FATAL_FAILURE(test::SaveConfig(std::move(c), home_.Path()));
    std::vector<test::ProfileKeys> shown;
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
      if (published_[i]) {
        shown.push_back(profiles_[i]);
      }
    }
    if (!shown.empty()) {
      nginx_->PublishDid("", test::DocumentText(nginx_->Did(), shown));
    }
  }
  // InstallOne is the common machine: one published profile "acme" and these authorities.
  void InstallOne(std::vector<config::TSAAuthority> authorities = {}, std::string_view mode = "") {
    AddProfile("acme", "active");
    Install("acme", std::move(authorities), mode);
  }

  // Env is the child's environment: this home, a trust store holding every test CA (nginx's, the timestamp
  // authorities', ca_files_), nothing inherited that would change the run.
  test::EnvVars Env(std::vector<std::string> extra = {}) const {
    std::string bundle;
    auto add = [&bundle](const std::filesystem::path& pem) {
      std::ifstream in(pem);
      bundle.append(std::istreambuf_iterator<char>(in), {});
      bundle += "\n";
    };
    add(nginx_->CaFile());
    for (const auto& tsa : tsas_) {
      add(tsa->CaFile());
    }
    for (const auto& ca_file : ca_files_) {
      add(ca_file);
    }
    const std::filesystem::path ca = tmp_.Write("ca-bundle.pem", bundle);
    std::vector<std::string> env = home_.Env();
    env.push_back("SSL_CERT_FILE=" + ca.native());
    env.push_back("SSL_CERT_DIR");
    env.push_back("QUORVANE_METADATA");
    env.push_back("QUORVANE_ENV");
    env.push_back("QUORVANE_CACHE_MAX_AGE");
    env.push_back("QUORVANE_API_URL");
    env.insert(env.end(), extra.begin(), extra.end());
    return test::EnvVars(env);
  }
  // RunProgram runs the built program `name` in this machine.
  test::RunResult RunProgram(std::string_view name, const std::vector<std::string>& args,
                             std::string_view stdin_text = "", std::vector<std::string> extra_env = {}) const {
    return test::Run(test::ProgramPath(name), args, Env(std::move(extra_env)), stdin_text);
  }
  test::RunResult Sign(const std::vector<std::string>& args, std::string_view stdin_text = "",
                       std::vector<std::string> extra_env = {}) const {
    return RunProgram("quorvane-sign", args, stdin_text, std::move(extra_env));
  }

  std::string Sidecar() const { return doc_.native() + ".vrfy"; }
  timestamp::DIDResolver Resolver() const {
    return [this](std::string_view did) -> errors::Result<didcore::DIDDocument> {
      for (const auto& tsa : tsas_) {
        if (tsa->Did() == did) {
          return tsa->Resolver()(did);
        }
      }
      return errors::Fail("unknown TSA DID");
    };
  }
  void ExpectVerifies(const test::ProfileKeys& profile) const {
    auto ok = signer::testutil::VerifySidecar(doc_, Sidecar(), profile, Resolver());
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  }
  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Files lists what the documents folder holds.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(docs_)) {
      out.push_back(entry.path().filename().native());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempHome home_;
  test::TempDir tmp_;
  std::filesystem::path docs_ = home_.UserHome() / "docs";
  std::filesystem::path doc_ = docs_ / "contract.pdf";
  std::unique_ptr<test::NginxServer> nginx_;
  std::vector<std::unique_ptr<test::TsaDouble>> tsas_;
  // Further CAs the child trusts (those of other doubles a test starts).
  std::vector<std::filesystem::path> ca_files_;
  std::vector<test::ProfileKeys> profiles_;
  std::vector<bool> published_;
};

}  // namespace quorvane::test
