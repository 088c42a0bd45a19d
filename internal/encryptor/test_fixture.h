// What the encryption and decryption tests share: one nginx publishing recipient DID documents, a home
// directory with config.json and key sets (test::ProfileHome's), and options that capture the routines' output.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/crypto/x25519.h"
#include "internal/didcore/document.h"
#include "internal/encryptor/options.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::encryptor::testing_util {

namespace fs = std::filesystem;

// Key is an X25519 key pair with its key file.
struct Key {
  std::unique_ptr<crypto::X25519PrivateKey> key;
  std::string multibase;
  fs::path file;
};

inline mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names lists a folder's entries, sorted, hidden ones included.
inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  return names;
}

inline std::string Str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

class EncryptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = test::NginxServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    home_env_ = std::make_unique<test::ScopedEnv>("QUORVANE_HOME", home_.Path().c_str());
    fs::create_directories(config::KeysDir(home_.Path()));
  }

  // NewKey makes the key set of a profile `name` in the home and gives its encryption key.
  Key NewKey(std::string_view name) {
    const test::KeySet keys = test::NewKeySet(config::KeysDir(home_.Path()), name);
    auto key = pemio::LoadX25519PrivateKey(keys.EncryptionKey());
    EXPECT_TRUE(key.has_value());
    return Key{.key = key ? std::make_unique<crypto::X25519PrivateKey>(*key) : nullptr,
               .multibase = keys.encryption_multibase,
               .file = keys.EncryptionKey()};
  }
  // SaveKey saves `key` as the encryption key of a profile `name` in the home.
  Key SaveKey(std::string_view name, const crypto::X25519PrivateKey& key) {
    const fs::path folder = config::KeyFolder(home_.Path(), name);
    fs::create_directories(folder);
    Key out{.key = std::make_unique<crypto::X25519PrivateKey>(key),
            .multibase = multibase::EncodeKey(multibase::Kind::kX25519, key.PublicKey().bytes),
            .file = folder / config::kEncryptionKey.name};
    EXPECT_TRUE(pemio::SaveX25519PrivateKey(key, out.file).has_value());
    return out;
  }

  // Publish puts a DID document at the DID of `path` ("" for the server's root DID) listing the keys
  // (fragment, multibase) as key-agreement keys, and gives the DID.
  std::string Publish(std::string_view path, const std::vector<std::pair<std::string, std::string>>& keys) {
    const std::string did = server_->Did(path);
    didcore::DIDDocument doc;
    doc.context = std::vector<std::string>{std::string(didcore::kContextDIDv1)};
    doc.id = did;
    doc.verification_method.emplace();
    doc.key_agreement.emplace();
    for (const auto& [fragment, value] : keys) {
      doc.verification_method->push_back({.id = did + "#" + fragment,
                                          .type = "X25519KeyAgreementKey2020",
                                          .controller = did,
                                          .public_key_multibase = value});
      doc.key_agreement->push_back(did + "#" + fragment);
    }
    server_->PublishDid(path, didcore::MarshalDIDDocument(doc, true));
    return did;
  }

  // Profile is one entry of config.json.
  struct ProfileEntry {
    std::string name;
    std::string did;
    std::string encrypt_key_id;
    std::string encrypt_key_path;
  };
  void WriteConfig(const std::vector<ProfileEntry>& profiles, std::string_view active) {
    config::Config cfg = test::EmptyConfig();
    cfg.active_profile = std::string(active);
    for (const ProfileEntry& p : profiles) {
      cfg.profiles[p.name] = config::Profile{.did = p.did,
                                             .key_type = "org",
                                             .key_id = p.name + "-sign",
                                             .encrypt_key_id = p.encrypt_key_id,
                                             .encrypt_key_path = p.encrypt_key_path};
    }
    test::SaveConfig(cfg, home_.Path());
  }

  Options Capture() {
    out_.str("");
    err_.str("");
    return Options{.out = &out_,
                   .err = &err_,
                   .in = &in_,
                   .fetch = {.timeout = std::chrono::seconds(20), .ca_file = server_->CaFile()}};
  }

  static test::NginxServer* server_;
  test::TempHome home_;
  std::unique_ptr<test::ScopedEnv> home_env_;
  test::TempDir work_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
};

inline test::NginxServer* EncryptorTest::server_ = nullptr;

}  // namespace quorvane::encryptor::testing_util
