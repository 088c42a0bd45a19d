/*
 * Turns a wanted profile into key files, and those keys into DID documents and a configuration.
 * MakeKeys writes the keys, EntriesOf lists them in document order, and Document renders such a
 * list as JSON, with DocumentFor joining the two steps for several profiles. A test can change the
 * entries between the steps, for example to put in a Legacy encoding or a foreign key. Failures
 * are reported through gtest expectations, so these functions belong inside a running test.
 */
#include "cmd/quorvane-check/check_profiles.h"

#include <gtest/gtest.h>

#include "internal/multibase/multibase.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace quorvane::check::testutil {

test::ProfileKeys MakeKeys(const std::filesystem::path& home, test::WantedProfile wanted) {
  // The key id "sales" gives "sales-enc", the id the reports show for the encryption key.
  if (wanted.encrypt_key_id.empty()) {
    wanted.encrypt_key_id = wanted.key_id + "-enc";
  }
  auto made = test::WriteProfile(home, wanted);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made ? *std::move(made) : test::ProfileKeys{{}, std::move(wanted), {}};
}

std::string Legacy(std::string_view standard) {
  // The text's prefix picks the decoder: z6LS means X25519, and any other text is read as Ed25519.
  const multibase::Kind kind = standard.starts_with("z6LS") ? multibase::Kind::kX25519 : multibase::Kind::kEd25519;
  auto raw = multibase::DecodeKey(kind, standard);
  EXPECT_TRUE(raw.has_value());
  return raw ? "u" + text::Base64Encode(*raw, text::Base64::kRawUrl) : std::string();
}

// The order matters to callers that index the result: the encryption key is at 1 without an ML-DSA
// key and at 2 with one.
std::vector<KeyEntry> EntriesOf(const test::ProfileKeys& keys) {
  std::vector<KeyEntry> out = {{keys.profile.key_id, "Ed25519VerificationKey2020", keys.signing_multibase}};
  if (!keys.pq_multibase.empty()) {
    out.push_back({keys.profile.pq_key_id, "Multikey", keys.pq_multibase});
  }
  out.push_back({keys.profile.encrypt_key_id, "X25519KeyAgreementKey2020", keys.encryption_multibase});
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
  // These references are used twice, for authentication and assertionMethod, so they are copied
  // into the document below while the other arrays are moved.
  json::Value::Array auth;
  json::Value::Array agreement;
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
  // Retired keys go under keyHistory alone, not into verificationMethod or the purpose lists.
  // Without any, the member is left out rather than written empty.
  if (!history.empty()) {
    json::Value::Array retired;
    for (const KeyEntry& k : history) {
      json::Value m = method(k);
      // Every retired key gets this one date, which the report prints as "deactivated 2025-06-30".
      m.Set("deactivated", json::Value::String("2025-06-30T08:00:00Z"));
      retired.push_back(std::move(m));
    }
    doc.Set("keyHistory", json::Value::MakeArray(std::move(retired)));
  }
  return json::WriteIndented(doc);
}

std::string DocumentFor(std::string_view did, const std::vector<const test::ProfileKeys*>& profiles) {
  std::vector<KeyEntry> keys;
  for (const test::ProfileKeys* p : profiles) {
    for (KeyEntry& k : EntriesOf(*p)) {
      keys.push_back(std::move(k));
    }
  }
  return Document(did, keys);
}

config::Config Configured(const std::vector<const test::ProfileKeys*>& profiles, std::string_view active) {
  return test::ConfigOf(profiles, active, {.display_name = "Acme Test", .email_domain = "acme.test"});
}

}  // namespace quorvane::check::testutil
