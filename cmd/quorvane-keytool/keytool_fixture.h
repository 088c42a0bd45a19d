// An installation for quorvane-keytool's tests: profiles whose key sets lie in their folders under keys as
// the setup program leaves them, their DID document, config.json, and the built program run in it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/didcore/keys.h"
#include "internal/pemio/keyfile.h"
#include "internal/verifier/verifier.h"
#include "internal/vrfy/vrfy.h"
#include "test/enrolment_double.h"
#include "test/profile_home.h"
#include "test/program_fixture.h"
#include "test/scoped_env.h"

namespace quorvane::keytool::testing {

namespace fs = std::filesystem;

struct ProfileOptions {
  std::string did;  // empty: the nginx DID
  std::string key_type = "org";
  std::string key_id = "active";
  bool pq = false;
};

class KeytoolFixture : public test::ProgramFixture {
 protected:
  // AddKeyProfile writes a fresh key set into keys/<name>/ under the standard names and records the profile.
  test::ProfileKeys AddKeyProfile(const std::string& name, const ProfileOptions& o = {}) {
    return profile_home_.Add({.name = name,
                              .did = o.did.empty() ? nginx_->Did() : o.did,
                              .key_type = o.key_type,
                              .key_id = o.key_id,
                              .pq = o.pq});
  }

  // StartEnrolment starts the enrolment-service double, which the program trusts.
  void StartEnrolment() {
    auto started = test::EnrolmentDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    enrol_ = std::move(*started);
    ca_files_.push_back(enrol_->CaFile());
  }
  // EnrolBusiness makes the profile belong to the organisation's business identity at the double, reached
  // at `api_url` (empty: the environment's service, or QUORVANE_API_URL).
  void EnrolBusiness(const std::string& profile, const std::string& api_url) {
    enrol_->AddBusiness({.uuid = std::string(kBusiness), .token = std::string(kOrgToken), .name = "Acme",
                         .org_did = config_.profiles[profile].did});
    config_.identities[std::string(kBusinessIdentity)] =
        config::Identity{.kind = "business", .role = "org", .did = config_.profiles[profile].did,
                         .org_did = config_.profiles[profile].did, .customer_id = std::string(kBusiness),
                         .api_token = std::string(kOrgToken), .api_url = api_url};
    config_.profiles[profile].identity = std::string(kBusinessIdentity);
  }
  // EnrolProfessional makes an individual profile a professional's, whose user id is the profile's name.
  void EnrolProfessional(const std::string& profile, const std::string& api_url) {
    enrol_->AddProfessional({.uuid = profile, .token = std::string(kProToken), .name = "Dora"});
    config_.identities["pro"] = config::Identity{.kind = "professional", .did = config_.profiles[profile].did,
                                                 .customer_id = profile, .api_token = std::string(kProToken),
                                                 .api_url = api_url};
    config_.profiles[profile].identity = "pro";
  }
  static constexpr std::string_view kBusiness = "b-7f3a";
  static constexpr std::string_view kBusinessIdentity = "acme";
  static constexpr std::string_view kOrgToken = "qvp_org_token";
  static constexpr std::string_view kProToken = "qvp_pro_token";

  void SaveConfig() { profile_home_.Save(); }

  // DocumentOf gives the DID document publishing these profiles' keys (all of `did`), created at `created`.
  static didcore::DIDDocument DocumentOf(const std::string& did, const std::vector<test::ProfileKeys>& profiles,
                                         const std::string& created) {
    std::vector<const test::ProfileKeys*> all;
    for (const test::ProfileKeys& p : profiles) {
      all.push_back(&p);
    }
    return test::DocumentOf(did, all, created);
  }

  // SignDocument writes the sidecar of `document` (the file as it is) signed with the profile's key, headed by
  // comment lines, as an earlier signing left it.
  static void SignDocument(const test::ProfileKeys& p, const fs::path& document, const std::string& reason = "") {
    auto key = pemio::LoadEd25519PrivateKey(p.profile.private_key_path);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    const std::string bytes = ReadFile(document);
    auto hash = crypto::HashFile(document);
    ASSERT_TRUE(hash.has_value());
    auto sidecar = vrfy::Create({.did = p.profile.did,
                                 .key_id = p.profile.key_id,
                                 .private_key = *key,
                                 .document_hash = *hash,
                                 .file_name = "did.json",
                                 .file_size = static_cast<std::int64_t>(bytes.size()),
                                 .mime_type = "application/json",
                                 .timestamp = "2026-01-02T03:04:05.000006Z",
                                 .reason = reason});
    ASSERT_TRUE(sidecar.has_value()) << sidecar.error().Text();
    std::ofstream(document.native() + ".vrfy") << "// the signature of did.json\n" << vrfy::Marshal(*sidecar);
  }

  static void WriteText(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  test::RunResult Keytool(const std::vector<std::string>& args, std::string_view stdin_text = "",
                          std::vector<std::string> extra_env = {}) const {
    return RunProgram("quorvane-keytool", args, stdin_text, std::move(extra_env));
  }

  // Snapshot is every entry under the home directory: its kind, mode and content. The set-up lock's file is
  // left out: a run that took the lock leaves its holder line there, which is no change to the home.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
      if (e.path().filename() == config::kSetupLockFileName) {
        continue;
      }
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string facts = std::to_string(st.st_mode);
      if (e.is_regular_file()) {
        facts += ":" + ReadFile(e.path());
      }
      out[fs::relative(e.path(), home_.Path()).native()] = facts;
    }
    return out;
  }

  // Verify checks a signed file as a verifier elsewhere would: the DID resolved over https from nginx, the
  // authority doubles trusted, no DNS.
  verifier::Verification Verify(const fs::path& document, const fs::path& sidecar) const {
    test::ScopedEnv home("QUORVANE_HOME", home_.Path().c_str());
    test::ScopedEnv cert("SSL_CERT_FILE", nginx_->CaFile().c_str());
    test::ScopedEnv cache("QUORVANE_CACHE_MAX_AGE", "0");
    verifier::VerifyOptions options;
    for (const auto& tsa : tsas_) {
      options.trusted_tsas.push_back(tsa->Did());
    }
    options.tsa_resolver = Resolver();
    options.dns.query = [](const dnsclient::Question&) -> errors::Result<dnsclient::Response> {
      return errors::Fail("no DNS in this test");
    };
    return verifier::Verify(document.native(), sidecar.native(), options);
  }

  static unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  test::ProfileHome profile_home_{home_.Path(), {.display_name = "Key Tool Test"}};
  config::Config& config_ = profile_home_.Config();
  std::unique_ptr<test::EnrolmentDouble> enrol_;
};

}  // namespace quorvane::keytool::testing
