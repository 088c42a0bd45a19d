/*
 * Checks how a first configuration is built from options, how a profile is found in one, how
 * JsonMap treats nil and null, and when a profile's keys count as being replaced. The build tests
 * start from one shared set of options and change single fields, then compare the resulting
 * records or their JSON text. The lookup tests share a fixture whose profiles and addresses are
 * chosen so that each way of finding a profile has a case. Those all work in memory; the key
 * folder test alone creates files, in a temporary directory of its own.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "platform/json/writer.h"
#include "test/temp_dir.h"

namespace quorvane::config {
namespace {

using ::testing::HasSubstr;

// Leaves out profile name, key type, post-quantum key, identity and environment, so that a test
// sees the defaults for them unless it sets its own. The address has capitals to show whether
// Build changes its case.
BuildOptions Options() {
  return {.display_name = "Ada",
          .email = "Ada@Example.com",
          .did = "did:web:example.com",
          .key_id = "active",
          .private_key_path = "/k/a.key",
          .encrypt_key_id = "active-encrypt",
          .encrypt_key_path = "/k/a-encrypt.key"};
}

TEST(BuildTest, FirstInstallation) {
  Config config = Build(Options());
  EXPECT_EQ(config.version, "3.5");
  // regex_match must cover the whole text, so fractions of a second or an offset in place of Z
  // would fail.
  EXPECT_TRUE(std::regex_match(config.created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << config.created;
  EXPECT_EQ(config.display_name, "Ada");
  EXPECT_EQ(config.active_profile, "personal");
  EXPECT_EQ(config.environment, "");
  // The address is stored as typed; case is ignored only when it is looked up.
  EXPECT_EQ(config.email_map, (JsonMap<std::string>{{"Ada@Example.com", "personal"}}));
  ASSERT_TRUE(config.profiles.contains("personal"));
  EXPECT_EQ(config.profiles.at("personal"), (Profile{.did = "did:web:example.com",
                                                      .key_type = "org",
                                                      .key_id = "active",
                                                      .private_key_path = "/k/a.key",
                                                      .encrypt_key_id = "active-encrypt",
                                                      .encrypt_key_path = "/k/a-encrypt.key"}));
  EXPECT_FALSE(config.IsManaged());
  EXPECT_FALSE(config.Converted());
}

TEST(BuildTest, EmptyEmailGivesAnEmptyMapObject) {
  BuildOptions options = Options();
  options.email.clear();
  Config config = Build(options);
  EXPECT_TRUE(config.email_map.empty());
  // The comma after the braces shows that the field is written as an empty object with further
  // fields behind it, neither null nor left out.
  EXPECT_THAT(json::WriteIndented(json::Encode(config)), HasSubstr("\"emailMap\": {},"));
}

TEST(BuildTest, NamedProfileWithPostQuantumKeyAndIdentity) {
  BuildOptions options = Options();
  options.profile_name = "sales";
  options.key_type = "department";
  options.pq_key_id = "sales-pq";
  options.pq_private_key_path = "/k/s-pq.key";
  options.identity_id = "example.com";
  options.identity = Identity{.kind = "business", .role = "org", .customer_id = "c"};
  options.environment = "dev";
  Config config = Build(options);
  // This refers into config's map, so it must not be used after config is assigned again below;
  // the later checks look the profile up anew.
  const Profile& p = config.profiles.at("sales");
  EXPECT_EQ(p.key_type, "department");
  EXPECT_EQ(p.pq_key_id, "sales-pq");
  EXPECT_EQ(p.pq_private_key_path, "/k/s-pq.key");
  EXPECT_EQ(p.identity, "example.com");
  EXPECT_EQ(config.active_profile, "sales");
  EXPECT_EQ(config.environment, "dev");
  EXPECT_EQ(config.IdentityIDs(), std::vector<std::string>{"example.com"});

  // The post-quantum path alone, or an identity without id, is not taken.
  options.pq_key_id.clear();
  // The identity record itself stays set, so this shows that the id alone decides. With no
  // identity stored, IsManaged turns false.
  options.identity_id.clear();
  config = Build(options);
  EXPECT_EQ(config.profiles.at("sales").pq_private_key_path, "");
  EXPECT_EQ(config.profiles.at("sales").identity, "");
  EXPECT_FALSE(config.IsManaged());
}

// The key id "org-key" differs from its profile's name, so finding it proves the key id search,
// while "sales" is both name and key id. The ghost address maps to "gone", a profile that does not
// exist.
class LoadProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.profiles["personal"] = Profile{.did = "did:web:p", .key_id = "active"};
    config_.profiles["sales"] = Profile{.did = "did:web:s", .key_id = "sales"};
    config_.profiles["org"] = Profile{.did = "did:web:o", .key_id = "org-key"};
    config_.email_map["sales@example.com"] = "sales";
    config_.email_map["ghost@example.com"] = "gone";
  }
  Config config_;
};

TEST_F(LoadProfileTest, FindsByNameEmailAndKeyId) {
  const struct {
    std::string_view name;
    std::string active;
    std::string_view want_did;
    std::string_view want_name;  // the name config.json keeps it under
  } kCases[] = {
      {"", "", "did:web:p", "personal"},  // empty active profile means "personal"
      {"", "sales", "did:web:s", "sales"},
      {"org", "", "did:web:o", "org"},
      {"  Sales@EXAMPLE.com ", "", "did:web:s", "sales"},
      {"org-key", "", "did:web:o", "org"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config_.active_profile = c.active;
    auto got = LoadProfile(config_, c.name);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->did, c.want_did);
    // Both lookups must agree on the profile; FindProfile also has to give the map's own name,
    // such as "org" for "org-key", and not the text that was asked for.
    auto named = FindProfile(config_, c.name);
    ASSERT_TRUE(named.has_value()) << named.error().Text();
    EXPECT_EQ(named->name, c.want_name);
    EXPECT_EQ(named->profile, *got);
  }
}

TEST_F(LoadProfileTest, MissingProfileListsWhatThereIs) {
  // The address is in the map but its profile is not, so it falls through to the error. The list
  // is built from the profiles, which is why ghost's address is missing from it.
  auto got = LoadProfile(config_, "ghost@example.com");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "profile 'ghost@example.com' not found in config.json.\n"
            "Available profiles: org, personal, sales (sales@example.com)");
  // An empty name is replaced by the active profile before the search, so the message names
  // "nobody" and not an empty text.
  config_.active_profile = "nobody";
  EXPECT_THAT(LoadProfile(config_, "").error().Text(), HasSubstr("profile 'nobody' not found"));
  // A default Config has nil maps; looking up and iterating must work on them just as on empty
  // ones.
  auto none = LoadProfile(Config{}, "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "profile 'x' not found in config.json.\nAvailable profiles: (none)");
}

// A nil map is written as null and a made one as {}. Build depends on this difference for
// emailMap.
TEST(JsonMapTest, NilMadeAndNullEntries) {
  JsonMap<Profile> map;
  EXPECT_TRUE(map.IsNil());
  EXPECT_TRUE(map.ToJson().is_null());
  map.Make();
  EXPECT_FALSE(map.IsNil());
  EXPECT_EQ(json::WriteCompact(map.ToJson()), "{}");

  // Null entries are remembered but not counted: of b, a and c only b is a record, so size is 1,
  // yet the map is not empty. Writing gives a back as null, sorts the keys, and shows c as a
  // record once one is assigned.
  auto read = JsonMap<Profile>::FromJson(*json::Parse(R"({"b": {"did": "x"}, "a": null, "c": null})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 1u);
  EXPECT_FALSE(read->IsEmpty());
  (*read)["c"] = Profile{.did = "y"};
  EXPECT_EQ(json::WriteCompact(read->ToJson()),
            R"({"a":null,"b":{"did":"x","keyType":"","keyId":"","privateKeyPath":"","encryptKeyId":"",)"
            R"("encryptKeyPath":""},"c":{"did":"y","keyType":"","keyId":"","privateKeyPath":"","encryptKeyId":"",)"
            R"("encryptKeyPath":""}})");

  // For text values a null entry becomes a present, empty string, unlike the null records above.
  auto texts = JsonMap<std::string>::FromJson(*json::Parse(R"({"a": null})"));
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->at("a"), "");
  EXPECT_FALSE(JsonMap<std::string>::FromJson(*json::Parse("[]")).has_value());
}

// A profile whose key folder holds the journal of a staged change (its moves under way or left midway) is
// not settled, whichever of its keys lives there; the staging folder before its journal, or after its moves
// (renamed done), changes nothing of the keys yet or any more.
TEST(KeysSettledTest, AJournalInAFolderOfTheProfilesKeysRefusesIt) {
  const test::TempDir dir;
  const std::filesystem::path& root = dir.Path();
  // The folder and journal names are spelled out here, so changing the constants KeysSettled uses
  // would make this test fail.
  std::filesystem::create_directories(root / "sales" / ".rotation");
  std::filesystem::create_directories(root / "pq");
  // Two keys share the sales folder and the third lies alone in pq, so both a shared and a
  // separate folder are covered.
  const Profile profile{.private_key_path = (root / "sales" / "signing.pem").native(),
                        .encrypt_key_path = (root / "sales" / "encryption.pem").native(),
                        .pq_private_key_path = (root / "pq" / "signing_pq.pem").native()};
  EXPECT_TRUE(KeysSettled(profile).has_value()) << "staged, no journal yet";
  // The temporary stream is closed at the end of the statement, so the journal exists on disk
  // before the next check.
  std::ofstream(root / "sales" / ".rotation" / "journal.json") << "{}";
  auto refused = KeysSettled(profile);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("the keys in " + (root / "sales").native() + " are being replaced"));
  // The folder is read from the typed detail, not parsed out of the message.
  const auto* detail = errors::Find<KeysBeingReplaced>(refused.error());
  ASSERT_NE(detail, nullptr) << "a front end that may finish the change must tell this refusal apart";
  EXPECT_EQ(detail->folder, root / "sales");
  std::filesystem::rename(root / "sales" / ".rotation", root / "sales" / ".rotation-done");
  EXPECT_TRUE(KeysSettled(profile).has_value()) << "every move made";
  // The sales journal now lies under the renamed folder and no longer counts, so this refusal can
  // come only from pq.
  std::filesystem::create_directories(root / "pq" / ".rotation");
  std::ofstream(root / "pq" / ".rotation" / "journal.json") << "{}";
  EXPECT_FALSE(KeysSettled(profile).has_value()) << "the post-quantum key's folder";
}

}  // namespace
}  // namespace quorvane::config
