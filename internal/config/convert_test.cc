/*
 * Tests the conversion from outside, through Load, Save and PersistConversion on a config.json in
 * a temporary directory, without calling Convert itself. LegacyFile and P build the texts for the
 * tables of cases, while the tests that compare whole saved files take theirs from testdata. The
 * first tests cover what a converted config holds in memory and which files are refused or left
 * alone; the last ones cover what reaches the disk, and that a refusal or a held lock leaves the
 * file untouched.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "test/testing.h"

namespace quorvane::config {
namespace {

using ::testing::HasSubstr;

// The fixed middle of the refusal message: "config.json (" and the path come before it, the cause
// after it. The test compares the whole message, so a change of wording has to be made here too.
constexpr std::string_view kPredates =
    ") predates identities and cannot be converted automatically; run quorvane-setup again to enrol: ";

// Binary mode keeps the bytes as stored, since they are compared with what Save wrote. A fixture
// that cannot be opened reads as an empty string and shows up only in the checks that follow.
std::string Fixture(std::string_view name) {
  std::ifstream in(test::SourcePath("internal/config/testdata/" + std::string(name)), std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// LegacyFile gives a pre-identity file with these legacy keys and profiles ("name": {...} texts).
std::string LegacyFile(std::string_view legacy, std::string_view profiles) {
  // A comma follows the legacy keys, so at least one must be given for the text to be valid JSON;
  // the profiles may be empty. Nothing is escaped.
  return "{\"version\": \"3.1\", \"activeProfile\": \"active\", " + std::string(legacy) + ", \"profiles\": {" +
         std::string(profiles) + "}}";
}

// Gives one profile entry for LegacyFile; callers join several with ", ". The default key id is
// not "active", so a case meant for the second pass of OrgDID must pass that id itself.
std::string P(std::string_view name, std::string_view did, std::string_view key_type, std::string_view key_id = "k") {
  return "\"" + std::string(name) + "\": {\"did\": \"" + std::string(did) + "\", \"keyType\": \"" +
         std::string(key_type) + "\", \"keyId\": \"" + std::string(key_id) + "\"}";
}

// Mixed letter case and an escaped port let the tests see that the identity id is lower-cased
// while the DIDs stay as written. There are no outer braces, so a test can append further keys.
constexpr std::string_view kMember =
    "\"apiToken\": \"t\", \"member\": {\"uuid\": \"u-1\", \"slug\": \"ada\", \"did\": "
    "\"did:web:Shop.Example%3A8443:user:ada\", \"orgDid\": \"did:web:Shop.Example%3A8443\"}";

class ConvertTest : public ::testing::Test {
 protected:
  // The cases of one table all write to the same name; each test has its own directory, as gtest
  // builds a new fixture object for each.
  std::filesystem::path Write(std::string_view text) { return dir_.Write("config.json", text); }
  test::TempDir dir_;
};

// The cases follow the branches of Convert and then the passes of OrgDID. With the active key,
// profile "a" is passed over for its ":public:" DID and "b" names the organisation. In the host
// case "x" is skipped as a ":user:" DID, so the result comes from "y", lower-cased. A block with
// only a slug has no uuid, so the "org" profile decides.
TEST_F(ConvertTest, ConvertsEachKindOfLegacyFile) {
  const struct {
    std::string_view name;
    std::string text;
    std::string_view id;
    std::string_view kind;
    std::string_view role;
    std::string_view did;
  } kCases[] = {
      {"member block and a member profile", LegacyFile(kMember, P("ada", "did:web:shop.example:user:ada", "member")),
       "shop.example%3a8443", "business", "member", "did:web:Shop.Example%3A8443:user:ada"},
      {"member of an organisation without did:web",
       LegacyFile("\"member\": {\"uuid\": \"u-2\", \"did\": \"did:key:z1\", \"orgDid\": \"did:key:z0\"}",
                  P("m", "did:key:z1", "member")),
       "business", "business", "member", "did:key:z1"},
      {"one professional", LegacyFile("\"apiToken\": \"t\"", P("me", "did:web:users.h:me", "individual")),
       "professional", "professional", "", "did:web:users.h:me"},
      {"org and department",
       LegacyFile("\"customerId\": \"c\"", P("active", "did:web:Org.Example", "org", "active") + ", " +
                                               P("sales", "did:web:org.example:public:sales", "department")),
       "org.example", "business", "org", "did:web:Org.Example"},
      {"active key outside public and user",
       LegacyFile("\"apiToken\": \"t\"", P("a", "did:web:example.org:public:x", "personal", "active") + ", " +
                                            P("b", "did:web:b.example.org", "personal", "active")),
       "b.example.org", "business", "org", "did:web:b.example.org"},
      {"host of a profile DID",
       LegacyFile("\"apiToken\": \"t\"", P("x", "did:web:example.net:user:u", "personal") + ", " +
                                            P("y", "did:web:Example.NET:public:y", "shared")),
       "example.net", "business", "org", "did:web:example.net"},
      {"member block without uuid counts as an organisation",
       LegacyFile("\"member\": {\"slug\": \"s\"}", P("active", "did:web:o.example", "org")), "o.example",
       "business", "org", "did:web:o.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = Load(Write(c.text));
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_TRUE(config->Converted());
    EXPECT_EQ(config->version, "3.5");
    // Exactly one identity, under the expected id; the at() below would throw without it.
    ASSERT_EQ(config->IdentityIDs(), std::vector<std::string>{std::string(c.id)});
    const Identity& identity = config->identities.at(std::string(c.id));
    EXPECT_EQ(identity.kind, c.kind);
    EXPECT_EQ(identity.role, c.role);
    EXPECT_EQ(identity.did, c.did);
    // Profiles of other key types must follow too: "sales", a department, gets "org.example" just
    // as "active" does.
    for (const auto& [name, profile] : config->profiles) {
      EXPECT_EQ(profile.identity, c.id) << name;
    }
  }
}

// The customer id, token and URL sit beside the member block in the old file and must all land in
// the one identity, with the organisation DID in its original letter case.
TEST_F(ConvertTest, MemberIdentityCopiesTheLegacyEnrolment) {
  auto config = Load(Write(LegacyFile(std::string(kMember) + ", \"customerId\": \"c-7\", \"apiUrl\": \"https://x\"",
                                      P("ada", "did:web:shop.example:user:ada", "member"))));
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  const Identity& identity = config->identities.begin()->second;
  EXPECT_EQ(identity.customer_id, "c-7");
  EXPECT_EQ(identity.api_token, "t");
  EXPECT_EQ(identity.api_url, "https://x");
  EXPECT_EQ(identity.org_did, "did:web:Shop.Example%3A8443");
  ASSERT_TRUE(identity.member.has_value());
  EXPECT_EQ(identity.member->slug, "ada");
  EXPECT_TRUE(identity.IsMember());
}

// Each case reaches one refusal of Convert. Key types are listed in sorted order, not profile
// order: "active" is org and "s" is department, yet the text says "department+org". Two
// professionals have a single type between them, so they pass the type check and fail on the count
// of 2. A file without profiles ends at the same message as one whose only DID has no web host.
TEST_F(ConvertTest, RefusesFilesThatHoldMoreThanOneIdentity) {
  const struct {
    std::string_view name;
    std::string text;
    std::string_view want;
  } kCases[] = {
      {"member block beside org and department",
       LegacyFile(kMember, P("active", "did:web:o.example", "org") + ", " + P("s", "did:web:o.example:public:s", "department")),
       "a member block beside department+org profiles is more than one identity"},
      {"member block beside a professional", LegacyFile(kMember, P("me", "did:web:u.example", "individual")),
       "a member block beside individual profiles is more than one identity"},
      {"two professionals",
       LegacyFile("\"apiToken\": \"t\"", P("a", "did:web:a.example", "individual") + ", " +
                                            P("b", "did:web:b.example", "individual")),
       "2 hosted Professional profiles share one token"},
      {"professional beside untyped and org",
       LegacyFile("\"apiToken\": \"t\"", P("a", "did:web:a.example", "individual") + ", " +
                                            P("b", "did:web:b.example", "") + ", " + P("c", "did:web:c.example", "org")),
       "a hosted Professional profile beside (untyped)+individual+org profiles is more than one identity"},
      {"no organisation", LegacyFile("\"apiToken\": \"t\"", P("x", "did:key:z6Mk", "personal")),
       "no organisation profile to name the business identity"},
      {"no profiles at all", LegacyFile("\"apiToken\": \"t\"", ""),
       "no organisation profile to name the business identity"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto path = Write(c.text);
    auto config = Load(path);
    ASSERT_FALSE(config.has_value());
    // The full text tells the user which file and what to do; the bare reason must also stay
    // reachable through Cause().
    EXPECT_EQ(config.error().Text(), "config.json (" + path.string() + std::string(kPredates) + std::string(c.want));
    EXPECT_EQ(config.error().Cause()->Text(), c.want);
  }
}

// Conversion needs both a file without identities and a legacy enrolment. Null counts as absent,
// but an empty object counts as present. A URL alone is no enrolment, as IsSet ignores it, while a
// customer id is enough beside a token of the wrong type.
TEST_F(ConvertTest, OnlyAFileWithoutIdentitiesIsConverted) {
  const struct {
    std::string_view name;
    std::string text;
    bool converted;
  } kCases[] = {
      {"identities absent", LegacyFile("\"apiToken\": \"t\"", P("a", "did:web:a.example", "org")), true},
      {"identities null", LegacyFile("\"apiToken\": \"t\", \"identities\": null", P("a", "did:web:a.example", "org")),
       true},
      {"identities empty", LegacyFile("\"apiToken\": \"t\", \"identities\": {}", P("a", "did:web:a.example", "org")),
       false},
      {"no legacy key set", LegacyFile("\"apiToken\": \"\", \"apiUrl\": \"https://x\"", P("a", "did:web:a", "org")),
       false},
      {"legacy token of the wrong type",
       LegacyFile("\"apiToken\": 5, \"customerId\": \"c\"", P("a", "did:web:a.example", "org")), true},
      {"keys in other letter case", LegacyFile("\"APITOKEN\": \"t\"", P("a", "did:web:a.example", "org")), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = Load(Write(c.text));
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->Converted(), c.converted);
    // The unconverted cases hold no identity at all, so the same flag serves for both checks.
    EXPECT_EQ(config->IsManaged(), c.converted);
  }
}

// Surrounding spaces, a trailing slash and plain http still match a known environment, but an
// explicit ":443" does not and leaves the field empty. In the last case the recorded "prod" stands
// although the URL is the dev one.
TEST_F(ConvertTest, RecordsTheEnvironmentOfTheLegacyURLUnlessOneIsRecorded) {
  const struct {
    std::string_view legacy;
    std::string_view want;
  } kCases[] = {
      {"\"apiToken\": \"t\", \"apiUrl\": \" http://enrol.dev.quorvane.net/ \"", "dev"},
      {"\"apiToken\": \"t\", \"apiUrl\": \"https://enrol.quorvane.net\"", "prod"},
      {"\"apiToken\": \"t\", \"apiUrl\": \"https://enrol.quorvane.net:443\"", ""},
      {"\"apiToken\": \"t\", \"apiUrl\": \"https://enrol.dev.quorvane.net\", \"environment\": \"prod\"", "prod"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.legacy);
    auto config = Load(Write(LegacyFile(c.legacy, P("a", "did:web:a.example", "org"))));
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->environment, c.want);
  }
}

TEST_F(ConvertTest, SavedConversionDropsTheLegacyKeys) {
  auto path = Write(Fixture("legacy_org.json"));
  auto config = Load(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_TRUE(config->Converted());
  // The old URL stays readable in memory after the conversion, although the saved file no longer
  // has the key.
  EXPECT_EQ(config->legacy_api_url, "https://enrol.quorvane.net/");
  ASSERT_TRUE(Save(*config, path).has_value());
  // Saving clears the mark on the config it was given, since file and memory now agree.
  EXPECT_FALSE(config->Converted());
  EXPECT_EQ(dir_.Read("config.json"), Fixture("legacy_org_converted.json"));
}

TEST_F(ConvertTest, PersistConversionWritesOnceUnderTheLock) {
  auto path = Write(Fixture("legacy_org.json"));
  auto ids = PersistConversion(path);
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  // The ids returned are those of the identities this call converted; the second half of the test
  // expects none.
  EXPECT_EQ(*ids, std::vector<std::string>{"example.com"});
  EXPECT_EQ(dir_.Read("config.json"), Fixture("legacy_org_converted.json"));
  // The holder removes the lock file on leaving, so none may remain after the call.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / kLockFileName));

  // Converted already: nothing to do, nothing written.
  std::filesystem::remove(path);
  path = Write(Fixture("legacy_org_converted.json"));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ids = PersistConversion(path);
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  EXPECT_TRUE(ids->empty());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode stays the same when no new file was put under the name.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ConvertTest, PersistConversionGivesUpOnAHeldLock) {
  const std::string text = Fixture("legacy_org.json");
  auto path = Write(text);
  // An flock belongs to the open file description, so a holder inside this same process is enough
  // to keep PersistConversion out.
  const test::FlockHold other(dir_.Path() / kLockFileName);  // another writer holds it
  auto ids = PersistConversion(path);
  ASSERT_FALSE(ids.has_value());
  EXPECT_THAT(ids.error().Text(), HasSubstr("is locked by another Quorvane process"));
  // The lock is taken before anything is written, so giving up leaves the old text byte for byte.
  EXPECT_EQ(dir_.Read("config.json"), text);
}

TEST_F(ConvertTest, FailedConversionIsReportedByPersistConversion) {
  // This profile is neither "org" nor active, and a did:key has no web host, so OrgDID comes back
  // empty and Convert refuses.
  const std::string text = LegacyFile("\"apiToken\": \"t\"", P("x", "did:key:z", "personal"));
  auto path = Write(text);
  auto ids = PersistConversion(path);
  ASSERT_FALSE(ids.has_value());
  EXPECT_THAT(ids.error().Text(), HasSubstr("no organisation profile to name the business identity"));
  EXPECT_EQ(dir_.Read("config.json"), text);
}

}  // namespace
}  // namespace quorvane::config
