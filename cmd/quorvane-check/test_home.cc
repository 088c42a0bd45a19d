/*
 * Builds the fixtures a test needs: real key pairs on disk, the DID document that publishes them,
 * and a matching configuration. MakeKeys comes first, since its Keys value holds both the file
 * paths that Configured copies into config.json and the public texts that EntriesOf turns into
 * document entries. DocumentFor joins those entries for several profiles and hands them to
 * Document, which a test can also call itself with altered or retired entries. No state is shared
 * between calls; what links the results is the key ids and the home directory the caller passes.
 */
#include "cmd/quorvane-check/test_home.h"

#include <gtest/gtest.h>

#include "internal/keygen/keygen.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace quorvane::check::testutil {

Keys MakeKeys(const std::filesystem::path& home, KeySpec wanted) {
  Keys k{.wanted = wanted};
  k.dir = home / "keys" / wanted.name;
  std::filesystem::create_directories(k.dir);
  auto sign = keygen::GenerateEd25519();
  auto enc = keygen::GenerateX25519();
  EXPECT_TRUE(sign && enc);
  // EXPECT_TRUE records a failure but runs on, so this return keeps the dereferences below off an
  // empty result. The caller then gets only `wanted` and `dir` filled in.
  if (!sign || !enc) {
    return k;
  }
  k.profile = config::Profile{.did = wanted.did,
                              .key_type = wanted.key_type,
                              .key_id = wanted.key_id,
                              .private_key_path = (k.dir / "signing.pem").native(),
                              .encrypt_key_id = wanted.key_id + "-enc",
                              .encrypt_key_path = (k.dir / "encryption.pem").native(),
                              .identity = wanted.identity};
  k.signing = sign->public_multibase;
  k.encryption = enc->public_multibase;
  EXPECT_TRUE(pemio::SaveEd25519PrivateKey(sign->private_key, k.dir / "signing.pem").has_value());
  EXPECT_TRUE(pemio::SaveEd25519PublicKey(sign->private_key.PublicKey(), k.dir / "signing.pub").has_value());
  EXPECT_TRUE(pemio::SaveX25519PrivateKey(enc->private_key, k.dir / "encryption.pem").has_value());
  EXPECT_TRUE(pemio::SaveX25519PublicKey(enc->private_key.PublicKey(), k.dir / "encryption.pub").has_value());
  // The profile's ML-DSA-44 fields and k.pq are set only once a key exists, so an empty k.pq means
  // there is none; EntriesOf relies on that. With key_id "active" the ids are "active",
  // "active-enc" and "active-pq".
  if (wanted.pq) {
    auto pq = keygen::GenerateMLDSA44();
    EXPECT_TRUE(pq.has_value());
    if (pq) {
      k.profile.pq_key_id = wanted.key_id + "-pq";
      k.profile.pq_private_key_path = (k.dir / "signing_pq.pem").native();
      k.pq = pq->public_multibase;
      EXPECT_TRUE(pemio::SavePQPrivateKey(pq->private_key, k.dir / "signing_pq.pem").has_value());
      EXPECT_TRUE(pemio::SavePQPublicKey(pq->public_key, k.dir / "signing_pq.pub").has_value());
    }
  }
  return k;
}

std::string Legacy(std::string_view standard) {
  // Any text without the X25519 prefix is decoded as Ed25519, so an ML-DSA-44 text does not belong
  // here. A failed decode fails the test and gives an empty string.
  const multibase::Kind kind = standard.starts_with("z6LS") ? multibase::Kind::kX25519 : multibase::Kind::kEd25519;
  auto raw = multibase::DecodeKey(kind, standard);
  EXPECT_TRUE(raw.has_value());
  return raw ? "u" + text::Base64Encode(*raw, text::Base64::kRawUrl) : std::string();
}

std::vector<KeyEntry> EntriesOf(const Keys& keys) {
  std::vector<KeyEntry> out = {{keys.profile.key_id, "Ed25519VerificationKey2020", keys.signing}};
  if (!keys.pq.empty()) {
    out.push_back({keys.profile.pq_key_id, "Multikey", keys.pq});
  }
  out.push_back({keys.profile.encrypt_key_id, "X25519KeyAgreementKey2020", keys.encryption});
  return out;
}

std::string Document(std::string_view did, const std::vector<KeyEntry>& keys, const std::vector<KeyEntry>& history) {
  auto method = [did](const KeyEntry& k) {
    return json::Value::MakeObject({
        {"id", json::Value::String(std::string(did) + "#" + k.id)},
        {"type", json::Value::String(k.type)},
        {"controller", json::Value::String(std::string(did))},
        {"created", json::Value::String(k.created)},
        {"publicKeyMultibase", json::Value::String(k.multibase)},
    });
  };
  json::Value::Array current;
  json::Value::Array auth;
  json::Value::Array agreement;
  // Every type but X25519KeyAgreementKey2020 counts as a signing key, so a Multikey entry lands in
  // `auth` too. `auth` is later copied, not moved, because two members list it.
  for (const KeyEntry& k : keys) {
    current.push_back(method(k));
    (k.type == "X25519KeyAgreementKey2020" ? agreement : auth)
        .push_back(json::Value::String(std::string(did) + "#" + k.id));
  }
  json::Value doc = json::Value::MakeObject({
      {"@context", json::Value::MakeArray({json::Value::String("https://www.w3.org/ns/did/v1")})},
      {"id", json::Value::String(std::string(did))},
      {"verificationMethod", json::Value::MakeArray(std::move(current))},
      {"authentication", json::Value::MakeArray(auth)},
      {"assertionMethod", json::Value::MakeArray(auth)},
      {"keyAgreement", json::Value::MakeArray(std::move(agreement))},
  });
  if (!history.empty()) {
    json::Value::Array retired;
    // Retired keys appear under keyHistory alone, with no authentication or keyAgreement
    // reference.
    for (const KeyEntry& k : history) {
      json::Value m = method(k);
      m.Set("deactivated", json::Value::String("2025-06-30T08:00:00Z"));
      retired.push_back(std::move(m));
    }
    doc.Set("keyHistory", json::Value::MakeArray(std::move(retired)));
  }
  return json::WriteIndented(doc);
}

std::string DocumentFor(std::string_view did, const std::vector<const Keys*>& profiles) {
  std::vector<KeyEntry> keys;
  for (const Keys* p : profiles) {
    // Ids are not made unique: two profiles with the same key_id give the same id twice under
    // `did`, whatever DID each profile names.
    for (KeyEntry& k : EntriesOf(*p)) {
      keys.push_back(std::move(k));
    }
  }
  return Document(did, keys);
}

void SaveConfig(config::Config config, const std::filesystem::path& home) {
  auto saved = config::Save(config, home / "config.json");
  // ASSERT_TRUE leaves only this function; the calling test runs on after the failure.
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
}

config::Config Configured(const std::vector<const Keys*>& profiles, std::string_view active) {
  config::Config c;
  c.version = std::string(config::kConfigVersion);
  c.created = "2026-01-01T00:00:00Z";
  c.display_name = "Acme Test";
  c.active_profile = std::string(active);
  c.email_map.Make();
  c.profiles.Make();
  for (const Keys* p : profiles) {
    // Profiles are keyed by name, so names must differ. `active` is not checked against them,
    // which lets a test name a missing profile.
    c.profiles[p->wanted.name] = p->profile;
    c.email_map[p->wanted.name + "@acme.test"] = p->wanted.name;
  }
  return c;
}

}  // namespace quorvane::check::testutil
