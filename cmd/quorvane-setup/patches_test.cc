/*
 * Runs DoUpdateDNSSEC and DoDNSRecords in process against a temporary home and a Knot DNS server
 * that the suite shares. A typical test installs an active profile, writes a did.json, runs one
 * command with captured streams, then compares the printed text or the error and the files left in
 * the home. The expected anchor comes from the server's own DS records, while the DNS records file
 * is compared with fixed text. The server outlives the single test but the home does not, so loops
 * over several cases have to clear did.json themselves.
 */
#include "cmd/quorvane-setup/patches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/file_facts.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "internal/multibase/multibase.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "test/knot_harness.h"
#include "test/profile_home.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CapturedStreams;
using testing::Slurp;

// A document as another tool may leave it: members the document record does not know, a service entry, an
// old anchor, a key history after it, and numbers written their own way.
constexpr std::string_view kDocument = R"({
  "@context": ["https://www.w3.org/ns/did/v1"],
  "id": "did:web:signed.test",
  "alsoKnownAs": ["https://signed.test/"],
  "verificationMethod": [{"id": "did:web:signed.test#active", "type": "Ed25519VerificationKey2020",
    "controller": "did:web:signed.test", "publicKeyMultibase": "z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH",
    "x-note": "kept"}],
  "service": [{"id": "did:web:signed.test#site", "type": "LinkedDomains", "serviceEndpoint": "https://signed.test"}],
  "dnsSecAnchor": {"keyTag": 1, "algorithm": 8, "digestType": 2, "digest": "00", "x-extra": 1.50},
  "keyHistory": [],
  "x-custom": {"n": 1.0e3}
}
)";

class PatchesTest : public testing::SetupFixture {
 protected:
  const fs::path& Home() const { return home_.Path(); }
  fs::path KeysDir() const { return home_.Path() / "keys"; }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
  // calling test carries on with the failure recorded.
  void SaveConfig(config::Config c) const {
    auto saved = config::Save(c, ConfigFile());
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  }
  static void SetUpTestSuite() {
    // signed.test is the signed zone whose DS records the anchor tests expect; plain.test is
    // unsigned and serves the case where no anchor can be fetched.
    auto started = test::KnotServer::Start({{"signed.test", {"www IN A 127.0.0.1"}, true}, {"plain.test", {}, false}});
    ASSERT_TRUE(started.has_value()) << started.error();
    // The static pointer takes ownership here and TearDownTestSuite deletes it. If the start
    // failed, the assertion above has returned and knot_ stays null.
    knot_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }
  // A failed assertion here keeps the test body from running, so the bodies and KnotOnly can
  // dereference knot_ without a check of their own.
  void SetUp() override { ASSERT_NE(knot_, nullptr); }

  // Points the system resolver at the test server and empties the list of public ones, so that an
  // answer about signed.test or plain.test does not depend on the network. The short timeout keeps
  // a lookup without an answer from holding up the suite.
  static setup::AnchorOptions KnotOnly() {
    setup::AnchorOptions o;
    o.system_resolver = knot_->Address();
    o.public_resolvers = {};
    o.timeout = 2s;
    return o;
  }
  // Installs an active profile "acme" of `did` with real keys.
  test::KeySet InstallActive(std::string did) {
    test::KeySet keys = test::NewKeySet(KeysDir(), "acme");
    config::Config c = test::EmptyConfig({.display_name = "Acme"});
    c.active_profile = "acme";
    // The profile is called "acme" but its key ID is "active", the fragment that DoDNSRecords
    // looks for in did.json. The two names differ, so a mix-up between them would show.
    c.profiles["acme"] = test::ProfileRecord(keys, {.did = std::move(did), .key_type = "org", .key_id = "active"});
    SaveConfig(c);
    return keys;
  }
  fs::path DidJson() const { return Home() / "did.json"; }

  static inline test::KnotServer* knot_ = nullptr;
  // Being a member, this takes effect before each test body, so a resolver set on the machine
  // running the tests does not reach them.
  test::ScopedEnv no_resolver_{"QUORVANE_DNS_RESOLVER", nullptr};
};

// Uses EXPECT_TRUE because ASSERT_TRUE cannot stand in a function that returns a value. Text that
// does not parse is recorded as a failure and gives a default Value, so the caller's comparison
// still runs.
json::Value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  return v ? std::move(*v) : json::Value();
}

TEST_F(PatchesTest, AnchorIsKnotsDSAndEverythingElseStays) {
  InstallActive("did:web:signed.test");
  home_.Write("did.json", kDocument);
  fs::create_hard_link(DidJson(), Home() / "old-link");  // did.json is replaced whole, never written in place
  auto want = knot_->DS("signed.test");
  ASSERT_TRUE(want.has_value()) << want.error();
  // The zone may have one DS per digest type; the anchor is expected to be the SHA-256 one, type
  // 2. The pointer refers into `want`, which must therefore live until the end of the test.
  const test::KnotDS* sha256 = nullptr;
  for (const auto& ds : *want) {
    if (ds.digest_type == 2) {
      sha256 = &ds;
    }
  }
  ASSERT_NE(sha256, nullptr);

  for (int run = 0; run < 2; ++run) {  // the second anchor replaces the first, in its place
    SCOPED_TRACE(run);
    CapturedStreams io;
    auto done = DoUpdateDNSSEC(io.streams, KnotOnly());
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_EQ(io.out.str(), text::Sprintf("  Fetching DNSSEC anchor for signed.test...\n"
                                          "  DNSSEC anchor: keyTag=%d, algorithm=%d\n"
                                          "  Updated: %s\n"
                                          "  Re-sign did.json with: quorvane-sign --local did.json\n",
                                          sha256->key_tag, sha256->algorithm, DidJson()));
    EXPECT_EQ(io.err.str(), "");

    json::Value got = Parse(Slurp(DidJson()));
    // Built from kDocument in both runs, though did.json already holds the new anchor in the
    // second: running the command again must give the same document.
    json::Value expected = Parse(kDocument);
    json::Value anchor = json::Value::MakeObject({{"keyTag", json::Value::Int(sha256->key_tag)},
                                                  {"algorithm", json::Value::Int(sha256->algorithm)},
                                                  {"digestType", json::Value::Int(2)},
                                                  {"digest", json::Value::String(sha256->digest)}});
    // The anchor is replaced as a whole, not merged: the old keyTag 1 and algorithm 8 go, and so
    // does the unknown member x-extra inside it. Unknown members elsewhere, such as x-note and
    // x-custom, must survive.
    expected.Set("dnsSecAnchor", anchor);
    // Members, their order and their numbers as written: only the anchor changed.
    EXPECT_EQ(json::WriteCompact(got), json::WriteCompact(expected));
  }
  EXPECT_FALSE(fs::exists(Home() / "did.json.backup"));
  // Both names shared one file before the runs. Writing in place would have changed the text seen
  // through old-link too; replacing did.json leaves the link with the old content.
  EXPECT_EQ(Slurp(Home() / "old-link"), kDocument);
  EXPECT_TRUE(Slurp(DidJson()).ends_with("}\n"));
}

// Without an old anchor there is no place to reuse. The document has keyHistory in the middle, so
// an anchor appended at the end, after "zz", would be told apart from one put before keyHistory.
TEST_F(PatchesTest, NewAnchorGoesBeforeTheKeyHistory) {
  InstallActive("did:web:signed.test");
  home_.Write("did.json", R"({"id":"did:web:signed.test","keyHistory":[],"zz":true})");
  CapturedStreams io;
  ASSERT_TRUE(DoUpdateDNSSEC(io.streams, KnotOnly()).has_value());
  std::vector<std::string> keys;
  const json::Value written = Parse(Slurp(DidJson()));
  for (const auto& [key, value] : written.members()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "dnsSecAnchor", "keyHistory", "zz"}));
}

TEST_F(PatchesTest, UpdateDNSSECFailuresLeaveDidJsonAlone) {
  // The errors are prefixes, as details of the parser or the system may follow them. The list
  // given as "id" is valid JSON of the wrong shape, and it is reported under the same "parsing
  // did.json: " as text that is not JSON.
  const struct {
    std::string name;
    std::string did;
    std::optional<std::string> document;  // none: no did.json
    std::string error;
  } kCases[] = {
      {"unsigned zone", "did:web:plain.test", std::string(kDocument),
       "could not fetch DNSSEC anchor for plain.test \u2014 no KSK DNSKEY found"},
      {"not JSON", "did:web:signed.test", "<html>not json</html>", "parsing did.json: "},
      {"not a DID document", "did:web:signed.test", R"({"id": ["a list"]})", "parsing did.json: "},
      {"no did.json", "did:web:signed.test", std::nullopt, "open " + DidJson().native()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InstallActive(c.did);
    // The cases share one home, so the document of the case before must go; remove does not fail
    // when there is none.
    fs::remove(DidJson());
    if (c.document) {
      home_.Write("did.json", *c.document);
    }
    CapturedStreams io;
    auto done = DoUpdateDNSSEC(io.streams, KnotOnly());
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().Text(), StartsWith(c.error));
    if (c.document) {
      // Compares the bytes, not the parsed value, so even a rewrite with the same meaning would
      // fail.
      EXPECT_EQ(Slurp(DidJson()), *c.document);
    } else {
      EXPECT_FALSE(fs::exists(DidJson()));
    }
  }
}

TEST_F(PatchesTest, NoActiveProfile) {
  config::Config c = test::EmptyConfig({.display_name = "Acme"});
  SaveConfig(c);
  CapturedStreams io;
  // Both commands run, in this order, while the list is built, so the check after the loop covers
  // the output of both. Its being empty means that the missing profile is found before the
  // "Fetching" line is printed.
  for (auto done : {DoUpdateDNSSEC(io.streams, KnotOnly()), DoDNSRecords(io.streams)}) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Text(), "no active profile");
  }
  EXPECT_EQ(io.out.str(), "");
}

TEST_F(PatchesTest, EnvironmentResolverIsAskedFirst) {
  test::ScopedEnv resolver("QUORVANE_DNS_RESOLVER", knot_->Address().c_str());
  // Looks only at the options built from the variable; no lookup is made here.
  EXPECT_EQ(AnchorOptionsFromEnvironment().first_resolver, knot_->Address());
  test::ScopedEnv empty("QUORVANE_DNS_RESOLVER", "");
  EXPECT_EQ(AnchorOptionsFromEnvironment().first_resolver, "");
}

// The public key of RFC 8032's first test vector, so that the record's text is known.
constexpr std::array<std::uint8_t, 32> kVectorPublicKey = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

TEST_F(PatchesTest, DNSRecordsGolden) {
  InstallActive("did:web:signed.test");
  // did.json publishes the vector's key as #active; the profile's own key files play no part.
  home_.Write("did.json", text::Sprintf(R"({"id": "did:web:signed.test", "verificationMethod": [{"id": )"
                                        R"("did:web:signed.test#active", "type": "Ed25519VerificationKey2020", )"
                                        R"("controller": "did:web:signed.test", "publicKeyMultibase": "%s"}]})",
                                        multibase::EncodeKey(multibase::Kind::kEd25519, kVectorPublicKey)));
  CapturedStreams io;
  auto done = DoDNSRecords(io.streams);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  const fs::path path = Home() / "dns_records.txt";
  EXPECT_EQ(io.out.str(), "  DNS records saved: " + path.native() + "\n");
  std::string records = Slurp(path);
  const auto stamp = records.find("# Generated: ");
  // Without this check a missing line would go unnoticed below: npos + 13 wraps round to 12, and
  // the replacement would start inside the first line.
  ASSERT_NE(stamp, std::string::npos);
  // The time differs in each run, so it is masked. "# Generated: " has 13 characters; the replaced
  // part starts after them and stops before the line's newline, which stays.
  records.replace(stamp + 13, records.find('\n', stamp) - stamp - 13, "<time>");
  // The TLSA data ends with the 32 bytes of kVectorPublicKey in upper-case hex, from D75A98 to
  // 07511A, which ties the record to did.json and not to the key files made by InstallActive.
  EXPECT_EQ(records,
            "# Quorvane DNS Records for signed.test\n"
            "# Generated: <time>\n"
            "#\n"
            "# Add these records to your DNS zone:\n"
            "#\n"
            "# URI record \u2014 maps _did.signed.test to the DID\n"
            "_did.signed.test. IN URI 1 0 \"did:web:signed.test\"\n"
            "#\n"
            "# TLSA record \u2014 binds the #active public key to DNS\n"
            "_did.signed.test. IN TLSA 3 1 0 "
            "302A300506032B6570032100D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A\n"
            "#\n"
            "# These records enable HIGH assurance verification.\n"
            "# Add a Trust Registry service to enable MAXIMUM assurance.\n");
  EXPECT_EQ(testing::ModeOf(path), 0644u);
}

// The TLSA record can only carry what the domain's own document publishes as #active: without such a
// document, or with one of another DID or without that key, nothing is written.
TEST_F(PatchesTest, DNSRecordsNeedTheDomainsDocumentWithItsActiveKey) {
  InstallActive("did:web:signed.test");
  const struct {
    std::string name;
    std::optional<std::string> document;  // did.json; none: absent
    std::string error;
  } kCases[] = {
      {"no did.json", std::nullopt, "reading did.json: "},
      {"not a document", "{not json", "parsing did.json: "},
      {"another DID's document", testing::OrgDocument("did:web:evil.example"),
       DidJson().native() + " is did:web:evil.example, not did:web:signed.test"},
      {"no #active key", R"({"id": "did:web:signed.test", "verificationMethod": []})",
       DidJson().native() + ": no #active Ed25519 key found in DID document"},
  };
  // The document of the other DID does have an #active key, so that case can only be refused for
  // its id. The last case has the right id and an empty method list, so it gets as far as the
  // search for the key.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(DidJson());
    if (c.document) {
      home_.Write("did.json", *c.document);
    }
    CapturedStreams io;
    auto done = DoDNSRecords(io.streams);
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().Text(), StartsWith(c.error));
    // The loop does not remove dns_records.txt, so a file written by one case would fail the later
    // ones as well.
    EXPECT_FALSE(fs::exists(Home() / "dns_records.txt"));
  }
}

}  // namespace
}  // namespace quorvane::setupcli
