// What the tests of quorvane-setup's operations share: captured streams, files read back, key sets written
// as the installer writes them, and a configuration to start from.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quorvane-setup/streams.h"
#include "internal/config/config.h"
#include "internal/crypto/ed25519.h"
#include "internal/keygen/keygen.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"

namespace quorvane::setupcli::testing {

namespace fs = std::filesystem;

// CapturedStreams are an operation's two streams as strings.
struct CapturedStreams {
  std::ostringstream out;
  std::ostringstream err;
  Streams streams{out, err};
};

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// KeySet is a profile's key folder as the installer writes it: signing.pem and .pub, encryption.pem and
// .pub, and with `pq` signing_pq.pem and .pub.
struct KeySet {
  fs::path dir;
  std::string signing_multibase;
  std::string encrypt_multibase;
  std::string pq_multibase;  // empty without pq

  fs::path SigningPem() const { return dir / "signing.pem"; }
  fs::path EncryptionPem() const { return dir / "encryption.pem"; }
  fs::path PQPem() const { return dir / "signing_pq.pem"; }
};

inline KeySet WriteKeySet(const fs::path& keys_dir, const std::string& name, bool pq = false) {
  const fs::path dir = keys_dir / name;
  fs::create_directories(dir);
  auto sign = keygen::GenerateEd25519();
  auto enc = keygen::GenerateX25519();
  EXPECT_TRUE(sign.has_value() && enc.has_value());
  EXPECT_TRUE(pemio::SaveEd25519PrivateKey(sign->private_key, dir / "signing.pem").has_value());
  EXPECT_TRUE(pemio::SaveEd25519PublicKey(sign->private_key.PublicKey(), dir / "signing.pub").has_value());
  EXPECT_TRUE(pemio::SaveX25519PrivateKey(enc->private_key, dir / "encryption.pem").has_value());
  EXPECT_TRUE(pemio::SaveX25519PublicKey(enc->private_key.PublicKey(), dir / "encryption.pub").has_value());
  KeySet out{dir, sign->public_multibase, enc->public_multibase, ""};
  if (pq) {
    auto made = keygen::GenerateMLDSA44();
    EXPECT_TRUE(made.has_value());
    EXPECT_TRUE(pemio::SavePQPrivateKey(made->private_key, dir / "signing_pq.pem").has_value());
    EXPECT_TRUE(pemio::SavePQPublicKey(made->public_key, dir / "signing_pq.pub").has_value());
    out.pq_multibase = made->public_multibase;
  }
  return out;
}

// ProfileOf is the config.json record of a key set.
inline config::Profile ProfileOf(const KeySet& keys, std::string did, std::string key_type, std::string key_id,
                                 std::string identity = "") {
  config::Profile p{.did = std::move(did),
                    .key_type = std::move(key_type),
                    .key_id = key_id,
                    .private_key_path = keys.SigningPem().native(),
                    .encrypt_key_id = key_id + "-encrypt",
                    .encrypt_key_path = keys.EncryptionPem().native(),
                    .identity = std::move(identity)};
  if (!keys.pq_multibase.empty()) {
    p.pq_key_id = key_id + "-pq";
    p.pq_private_key_path = keys.PQPem().native();
  }
  return p;
}

// NewConfig is the config.json record of an installation without profiles yet.
inline config::Config NewConfig() {
  config::Config c;
  c.version = std::string(config::kConfigVersion);
  c.created = "2026-01-01T00:00:00Z";
  c.display_name = "Acme";
  c.email_map.Make();
  c.profiles.Make();
  return c;
}

}  // namespace quorvane::setupcli::testing
