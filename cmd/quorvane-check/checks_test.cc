// The checks run in this process on a report that prints to a string: configuration and identities from
// configurations spelt out, the profile checks against documents handed in, the key table, the orphans, and
// the trust registries against registry doubles on loopback.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-check/checks.h"
#include "cmd/quorvane-check/check_profiles.h"
#include "platform/json/reader.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"
#include "test/nginx_harness.h"
#include "test/trust_registry_double.h"

namespace quorvane::check {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace tu = testutil;

// Printed is a report on a string, without colours.
struct Printed {
  // Members are built in declaration order, and report is built from out, so out has to stay above
  // it. With the two swapped, report would be handed a stream that does not exist yet.
  std::ostringstream out;
  Report report{out, false};

  // Steps gives the recorded lines as "<status> <message>".
  std::vector<std::string> Steps() const {
    // Only recorded steps appear here. Information lines such as "ℹ Type: Business (org)" are
    // printed without being recorded, so a test for one of those has to search Text instead. The
    // status comes first, so a check that turns from pass to warn with the same message still
    // breaks a comparison.
    std::vector<std::string> lines;
    for (const CheckStep& s : report.Result().steps) {
      lines.push_back(s.status + " " + s.message);
    }
    return lines;
  }
  std::string Text() const { return out.str(); }
};

// The smallest configuration that passes the structure check: one org profile, which is also the
// active one, with no identities, e-mail map or registries. Tests start from it and change one
// thing, so an edit here shifts the expected lines of many of them. For instance, the "1 org" and
// "10 org" counts both include this profile.
config::Config Minimal() {
  config::Config c;
  c.version = "3.5";
  c.display_name = "Acme";
  c.active_profile = "acme";
  c.profiles["acme"] = config::Profile{.did = "did:web:acme.example", .key_type = "org", .key_id = "active"};
  return c;
}

TEST(CheckConfigStructureTest, EachRuleItsLine) {
  // Each case edits a fresh Minimal configuration. The version cases fix how versions compare:
  // 3.10 counts as later than 3.5, although as a decimal it would be 3.1 and fall inside the
  // range, and a third part, as in 3.0.1, is warned about even though 3.0 passes.
  const struct {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::vector<std::string> want;  // the lines that must be recorded, in order
    // The default lets a case leave this list out. It is filled where an edit must also suppress a
    // line, as when a broken e-mail mapping has to take the place of the "all valid" summary.
    std::vector<std::string> absent = {};
  } kCases[] = {
      {"a sound file", [](config::Config&) {},
       {"pass Version: 3.5", "pass Display name: Acme", "pass Mode: SELF-MANAGED (no identities)",
        "pass Profiles: 1 defined (acme)", "pass Active profile: acme → exists", "pass Profile types: 1 org"}},
      {"version 3.6", [](config::Config& c) { c.version = "3.6"; }, {"warn Version: 3.6 (expected 3.0 to 3.5)"}},
      {"version 3.10", [](config::Config& c) { c.version = "3.10"; }, {"warn Version: 3.10 (expected 3.0 to 3.5)"}},
      {"version 4.0", [](config::Config& c) { c.version = "4.0"; }, {"warn Version: 4.0 (expected 3.0 to 3.5)"}},
      {"version 3.0.1", [](config::Config& c) { c.version = "3.0.1"; },
       {"warn Version: 3.0.1 (expected 3.0 to 3.5)"}},
      {"version 3.0", [](config::Config& c) { c.version = "3.0"; }, {"pass Version: 3.0"}},
      {"converted file", [](config::Config& c) { c.converted = true; },
       {"warn Version: 3.5 on disk, read as 3.5 — any quorvane-setup command rewrites it"}, {"pass Version: 3.5"}},
      {"no version", [](config::Config& c) { c.version.clear(); }, {"fail Missing 'version' field"}},
      {"no display name", [](config::Config& c) { c.display_name.clear(); }, {"warn Missing or empty 'displayName'"}},
      {"no active profile", [](config::Config& c) { c.active_profile.clear(); }, {"fail Missing 'activeProfile' field"}},
      {"unknown active profile", [](config::Config& c) { c.active_profile = "gone"; },
       {"fail Active profile 'gone' not found in profiles"}},
      {"no profiles", [](config::Config& c) { c.profiles.clear(); },
       {"fail Missing or empty 'profiles' dictionary"}, {"pass Profile types: 1 org"}},
      {"one identity",
       [](config::Config& c) { c.identities["acme.example"] = config::Identity{.kind = "business"}; },
       {"pass Mode: MANAGED (1 identity: acme.example)"}},
      {"two identities",
       [](config::Config& c) {
         // The identities go in as b, then a, while the wanted line says "a, b". The listing
         // therefore has to come out by name and not in the order of insertion.
         c.identities["b"] = config::Identity{.kind = "business"};
         c.identities["a"] = config::Identity{.kind = "professional"};
       },
       {"pass Mode: MANAGED (2 identities: a, b)"}},
      {"e-mail map",
       [](config::Config& c) {
         // Two addresses share one profile and the wanted count is 2, so mappings are counted by
         // address and not by distinct profile.
         c.email_map["a@acme.example"] = "acme";
         c.email_map["b@acme.example"] = "acme";
       },
       {"pass emailMap: 2 mapping(s), all valid"}},
      {"e-mail map to a missing profile",
       [](config::Config& c) {
         // One mapping is good and one points at a profile that does not exist. A single bad entry
         // must both be named and keep the summary line from being recorded.
         c.email_map["a@acme.example"] = "acme";
         c.email_map["x@acme.example"] = "sales";
       },
       {"fail emailMap: 'x@acme.example' → profile 'sales' does not exist"}, {"pass emailMap: 2 mapping(s), all valid"}},
      {"types sorted as texts",
       [](config::Config& c) {
         // Nine profiles o0 to o8 join acme, which makes 10 org beside 1 member. As texts, "1
         // member" comes before "10 org" because a space sorts before the digit 0.
         c.profiles["m"] = config::Profile{.key_type = "member"};
         for (int i = 0; i < 9; ++i) {
           c.profiles["o" + std::to_string(i)] = config::Profile{.key_type = "org"};
         }
       },
       {"pass Profile types: 1 member, 10 org"}},
      {"org before member when counts tie in length",
       [](config::Config& c) {
         // With acme there are 2 org and 1 member. The two texts differ in their first character,
         // and 1 sorts before 2, so member leads.
         c.profiles["b"] = config::Profile{.key_type = "org"};
         c.profiles["m"] = config::Profile{.key_type = "member"};
       },
       {"pass Profile types: 1 member, 2 org"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config config = Minimal();
    c.edit(config);
    Printed p;
    CheckConfigStructure(config, p.report);
    const std::vector<std::string> steps = p.Steps();
    // The search for each wanted line starts where the last one was found, which enforces the
    // order while letting other lines stand between. Once a line is not found, at stays at the end
    // and all later wanted lines fail too, so the first failure printed is the one to look into.
    auto at = steps.begin();
    for (const std::string& line : c.want) {
      at = std::find(at, steps.end(), line);
      EXPECT_NE(at, steps.end()) << "missing or out of order: " << line << "\n" << p.Text();
    }
    for (const std::string& line : c.absent) {
      // The comparison is with whole lines, status included. In the converted case "pass Version:
      // 3.5" must be absent, and the warning that also contains "Version: 3.5" does not trip it.
      EXPECT_THAT(steps, Not(::testing::Contains(line)));
    }
  }
}

// One configuration holds an identity for each outcome, and the whole printed text is compared,
// which also pins the order: identities by name, each with its details beneath, and after them the
// profiles whose link to an identity is absent or broken.
TEST(CheckIdentitiesTest, KindsTokensAndProfiles) {
  config::Config c = Minimal();
  // Profiles point at identities, not the other way round. This link is what yields "profiles:
  // acme" and, since acme is the active profile, the "← active" mark; the other four identities
  // have no such link and get the warning that no profile signs under them.
  c.profiles["acme"].identity = "acme.example";
  c.profiles["loose"] = config::Profile{.did = "did:web:loose.example", .key_type = "org"};
  c.profiles["stray"] = config::Profile{.key_type = "org", .identity = "elsewhere"};
  // The complete case: the token is shown as "qvp_…", its prefix up to the underscore, with the
  // rest held back.
  c.identities["acme.example"] = config::Identity{.kind = "business", .did = "did:web:acme.example",
                                                  .org_did = "did:web:acme.example", .customer_id = "cust-1",
                                                  .api_token = "qvp_0123456789secret"};
  // A qvd_ token belongs to dev, while the check below runs for prod. The failure stands in place
  // of the line with token and customer, which is not printed for this identity.
  c.identities["dev-token"] = config::Identity{.kind = "professional", .did = "did:web:users.x:u", .api_token = "qvd_x"};
  // A membership with its member block but without an org_did, which gives the warning. The token
  // has no underscore, so there is no prefix to show, and the text says so instead of printing
  // part of the token.
  c.identities["member"] = config::Identity{.kind = "business", .role = "member", .did = "did:web:m",
                                            .api_token = "nounderscoretoken",
                                            .member = config::MemberConfig{.uuid = "u-1"}};
  // The token here does contain an underscore and is still reported as having no stack prefix, so
  // an underscore alone is not enough for the leading part to be shown.
  c.identities["no-block"] = config::Identity{.kind = "business", .role = "member", .api_token = "abcde_x"};
  // Neither a known kind nor a token. Both failures are wanted, so the unknown kind must not end
  // the checks of this identity early.
  c.identities["odd"] = config::Identity{.kind = "robot"};
  Printed p;
  CheckIdentities(c, config::Environment::Prod(), p.report);
  EXPECT_EQ(p.Text(),
            "  ✓ acme.example: business (org) — did:web:acme.example ← active\n"
            "  ℹ   token: qvp_…, customer cust-1\n"
            "  ℹ   profiles: acme\n"
            "  ✓ dev-token: professional — did:web:users.x:u\n"
            "  ✗   token was issued by dev but this installation is prod\n"
            "  ⚠   no profile signs under this identity\n"
            "  ✓ member: business (member) — did:web:m\n"
            "  ⚠   no orgDid recorded\n"
            "  ℹ   token: (no stack prefix), customer \n"
            "  ⚠   no profile signs under this identity\n"
            "  ✓ no-block: business (member) — \n"
            "  ✗   membership without a member block — re-run the invite\n"
            "  ℹ   token: (no stack prefix), customer \n"
            "  ⚠   no profile signs under this identity\n"
            "  ✓ odd: robot — \n"
            "  ✗   kind \"robot\" is not professional or business\n"
            "  ✗   no token — enrolment did not finish; run quorvane-setup --managed again\n"
            "  ⚠   no profile signs under this identity\n"
            "  ✗ Profile 'loose' names no identity — it cannot publish; re-run its setup\n"
            "  ✗ Profile 'stray' names identity 'elsewhere', which config.json does not have\n");
  // The exact comparison above covers this for now. Kept apart, it still fails if the expected
  // text is ever updated to match output that contains the token.
  EXPECT_THAT(p.Text(), Not(HasSubstr("secret")));
}

TEST(CheckIdentitiesTest, AnUnresolvedEnvironmentChecksNoTokenAgainstIt) {
  config::Config c = Minimal();
  // Under prod a qvd_ token is a failure, as the test above shows. With a default Environment
  // there is nothing to compare it with, so the prefix is merely reported. The customer is empty,
  // which leaves a space at the end of the line.
  c.identities["x"] = config::Identity{.kind = "professional", .did = "did:web:x", .api_token = "qvd_1"};
  Printed p;
  CheckIdentities(c, config::Environment(), p.report);
  EXPECT_THAT(p.Text(), HasSubstr("  ℹ   token: qvd_…, customer \n"));
}

TEST(ShowSigningIdentityTest, AddressesActiveProfileAndIdentity) {
  config::Config c = Minimal();
  c.profiles["acme"].identity = "acme.example";
  c.identities["acme.example"] = config::Identity{.kind = "business"};
  // The addresses are added in the order sales, old and are listed the other way round, by
  // address. The second one maps to a profile that does not exist: its name is printed without a
  // DID and without complaint, because judging the map is left to CheckConfigStructure.
  c.email_map["sales@acme.example"] = "acme";
  c.email_map["old@acme.example"] = "gone";
  Printed p;
  ShowSigningIdentity(c, p.report);
  EXPECT_EQ(p.Text(),
            "Email → Signing Profile:\n" + std::string(50, '-') +
                "\n"
                "  old@acme.example\n"
                "    → profile: gone\n"
                "  sales@acme.example\n"
                "    → profile: acme ← active\n"
                "      did: did:web:acme.example\n"
                "\n"
                "Active profile: acme\n"
                "  DID:     did:web:acme.example\n"
                "  Key:     #active\n"
                "  Type:    org\n"
                "  Identity: acme.example (business (org))\n"
                "\n");
  // This function shows and does not judge. Nothing it prints is recorded as a step, even with a
  // mapping to an unknown profile, so it adds neither a pass nor a failure to the result.
  EXPECT_TRUE(p.report.Result().steps.empty());

  // With no addresses the whole e-mail section goes, heading included, and with no active profile
  // the detail lines go as well. A second Printed is needed because the first still holds the text
  // of the earlier call.
  c.active_profile.clear();
  c.email_map.clear();
  Printed none;
  ShowSigningIdentity(c, none.report);
  EXPECT_EQ(none.Text(), "Active profile: \n\n");
}

class ProfileCheckTest : public ::testing::Test {
 protected:
  // The key files are made under the temporary home, which the test framework creates anew for
  // each test along with the fixture. Run passes the same home to the check, so both sides agree
  // on where keys and local documents lie.
  test::ProfileKeys Make(test::WantedProfile wanted) { return tu::MakeKeys(home_.Path(), std::move(wanted)); }
  // Runs the profile check once with a new report and a new cache, so that one call within a test
  // leaves nothing behind for the next. The steps are returned; a caller that also wants the
  // information lines passes text.
  std::vector<std::string> Run(const test::ProfileKeys& k, const Documents& docs, std::string* text = nullptr) {
    Printed p;
    RunCache cache;
    CheckProfile(k.wanted.name, k.profile, home_.Path(), docs, cache, p.report);
    if (text != nullptr) {
      *text = p.Text();
    }
    return p.Steps();
  }
  // Builds the map of fetched documents that the check is given, keyed by the profile's DID, so no
  // test of this fixture needs a server. The body must be valid JSON, as the parsed value is used
  // directly.
  static Documents Published(const test::ProfileKeys& k, const std::string& body) {
    auto doc = json::Parse(body);
    EXPECT_TRUE(doc.has_value());
    return {{k.profile.did, *doc}};
  }

  test::TempDir home_;
};

TEST_F(ProfileCheckTest, AWellKeptProfileWithAPostQuantumKey) {
  const test::ProfileKeys k =
      Make({.name = "acme", .did = "did:web:acme.example", .identity = "acme.example", .pq = true});
  // The local and the published document are made from the same keys as the files on disk, so
  // every comparison has to agree. With pq set there is a third key pair, which adds its own lines
  // to the files, the loading and both documents.
  home_.Write("did.json", tu::DocumentFor(k.profile.did, {&k}));
  std::string text;
  const auto steps = Run(k, Published(k, tu::DocumentFor(k.profile.did, {&k})), &text);
  const std::string dir = k.dir.native();
  // The full list fixes the order of the stages: DID and directory, files, public against private
  // halves, loading, local document, published document. ElementsAreArray also rejects an extra
  // line, so a new step in the check must be added here.
  EXPECT_THAT(steps, ElementsAreArray(std::vector<std::string>{
                         "pass DID: did:web:acme.example",
                         "pass Key directory: " + dir,
                         "pass signing.pem: exists",
                         "pass signing.pub: exists",
                         "pass encryption.pem: exists",
                         "pass encryption.pub: exists",
                         "pass signing_pq.pem: exists",
                         "pass signing_pq.pub: exists",
                         "pass Ed25519 signing: .pub matches private key",
                         "pass X25519 encryption: .pub matches private key",
                         "pass Ed25519 private key: loadable",
                         "pass X25519 private key: loadable",
                         "pass ML-DSA-44 private key: loadable",
                         "pass Local did.json: #active matches the local signing key",
                         "pass Local did.json: #active-enc matches the local encryption key",
                         "pass Local did.json: #active-pq matches the local post-quantum key",
                         "pass Published: #active found in remote did.json",
                         "pass Key match: #active local == remote",
                         "pass Published: #active-enc found in remote did.json",
                         "pass Key match: #active-enc local == remote",
                         "pass Published: #active-pq found in remote did.json",
                         "pass Key match: #active-pq local == remote",
                     }));
  EXPECT_THAT(text, HasSubstr("  ℹ Type: Business (org)\n"));
}

TEST_F(ProfileCheckTest, AMissingPublicFileStopsAfterTheFileList) {
  const test::ProfileKeys k = Make({.name = "acme", .did = "did:web:acme.example"});
  // One file of four is removed, and the remaining ones are still listed, so the failure does not
  // cut the file list short. The published document is supplied, which shows that its comparison
  // was skipped because of the file and not for want of a document.
  std::filesystem::remove(k.dir / "signing.pub");
  const auto steps = Run(k, Published(k, tu::DocumentFor(k.profile.did, {&k})));
  EXPECT_THAT(steps, ElementsAreArray(std::vector<std::string>{
                         "pass DID: did:web:acme.example",
                         "pass Key directory: " + k.dir.native(),
                         "pass signing.pem: exists",
                         "fail signing.pub: MISSING (" + (k.dir / "signing.pub").native() + ")",
                         "pass encryption.pem: exists",
                         "pass encryption.pub: exists",
                     }));
}

TEST_F(ProfileCheckTest, RequiredFieldsAndKeyDirectory) {
  test::ProfileKeys k = Make({.name = "acme", .did = "did:web:acme.example"});
  // Without a DID the check must end after a single line, before it looks at any directory,
  // although the key files do exist.
  k.profile.did.clear();
  EXPECT_THAT(Run(k, {}), ElementsAre("fail Missing required fields (did, keyId, privateKeyPath)"));
  k.profile.did = "did:web:acme.example";
  // The directory to look for is the parent of the private key's path. The failure therefore names
  // "nowhere" and not the signing.pem inside it, and no line per file follows.
  k.profile.private_key_path = (home_.Path() / "nowhere" / "signing.pem").native();
  EXPECT_THAT(Run(k, {}), ElementsAre("pass DID: did:web:acme.example",
                                      "fail Key directory missing: " + (home_.Path() / "nowhere").native()));
}

TEST_F(ProfileCheckTest, MismatchedPubDifferentLocalDocumentBackupAndRepublishHint) {
  const test::ProfileKeys k = Make({.name = "acme", .did = "did:web:acme.example"});
  const test::ProfileKeys other = Make({.name = "other", .did = "did:web:acme.example"});
  // The public signing file now belongs to the other key set while the private one stays. The
  // encryption pair is left alone and must still pass, which shows that each pair is judged by
  // itself.
  std::filesystem::copy_file(other.dir / "signing.pub", k.dir / "signing.pub",
                             std::filesystem::copy_options::overwrite_existing);
  // The local document names another machine's signing key; a --pull left the old one beside it.
  test::ProfileKeys stranger = k;
  // Only the signing key is swapped in the copy, so the local document disagrees on #active while
  // its encryption key still fits.
  stranger.signing_multibase = other.signing_multibase;
  home_.Write("did.json", tu::DocumentFor(k.profile.did, {&stranger}));
  // The content is of no interest; that a backup lies beside did.json is enough for the hint.
  home_.Write("did.json.backup", "{}");
  std::string text;
  const auto steps = Run(k, Published(k, tu::DocumentFor(k.profile.did, {&k})), &text);
  EXPECT_THAT(steps, ::testing::Contains("fail Ed25519 signing: .pub does NOT match private key"));
  EXPECT_THAT(steps, ::testing::Contains("pass X25519 encryption: .pub matches private key"));
  EXPECT_THAT(steps, ::testing::Contains(
                         "fail Local did.json: #active is a DIFFERENT signing key than keys/acme — the file was pulled "
                         "from the service or written by another machine's enrolment; --push would publish the wrong "
                         "keys"));
  EXPECT_THAT(text, HasSubstr("  ℹ   " + (home_.Path() / "did.json").native() +
                              ".backup exists — a --pull replaced the file\n"));
  EXPECT_THAT(text, HasSubstr("  ℹ   Publish these keys with history: quorvane-keytool --rotate acme\n"));
  // The published key still matches, although signing.pub now holds the other set's key. The local
  // side of this comparison is therefore not taken from the public file.
  EXPECT_THAT(steps, ::testing::Contains("pass Key match: #active local == remote"));
}

// Who can re-encode a published key depends on identity and kind together. An org profile with an
// identity is sent to the managed service; one without an identity, or an individual even with
// one, is told to run the key tool. The advice for the local copy is the same in all three cases.
TEST_F(ProfileCheckTest, LegacyEncodingsMatchAndWarnWithTheAdviceForTheKind) {
  const struct {
    std::string name;
    std::string identity;
    std::string key_type;
    std::string advice;
  } kCases[] = {
      {"managed", "acme.example", "org", "the Quorvane managed service re-encodes it; afterwards: quorvane-setup --pull"},
      {"self-managed", "", "org", "run: quorvane-keytool --reencode acme"},
      {"individual", "pro", "individual", "run: quorvane-keytool --reencode acme"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::ProfileKeys k =
        Make({.name = "acme", .did = "did:web:acme.example", .key_type = c.key_type, .identity = c.identity});
    test::ProfileKeys legacy = k;
    // Only the signing key is put into the legacy form. It must still count as the same key, so
    // keys are compared by what they encode and not by their text, and the encryption key must
    // draw no such warning.
    legacy.signing_multibase = tu::Legacy(k.signing_multibase);
    const std::string local = tu::DocumentFor(k.profile.did, {&legacy});
    // An individual's document lives under user/ and the profile's name. Written to the wrong
    // place it would be reported as missing, and the warning about the local copy would never
    // appear.
    home_.Write(c.key_type == "individual" ? "user/acme/did.json" : "did.json", local);
    const auto steps = Run(k, Published(k, local));
    EXPECT_THAT(steps, ::testing::Contains("pass Key match: #active local == remote"));
    EXPECT_THAT(steps, ::testing::Contains("warn Published: #active uses the legacy key encoding (standard DID "
                                           "tools cannot read it) — " + c.advice));
    EXPECT_THAT(steps, ::testing::Contains(
                           "warn Local did.json: #active uses the legacy key encoding (standard DID tools cannot read "
                           "it) — refresh this copy from the published one: quorvane-setup --pull"));
    EXPECT_THAT(steps, Not(::testing::Contains(HasSubstr("#active-enc uses the legacy"))));
  }
}

TEST_F(ProfileCheckTest, LocalAndPublishedDocumentsThatDoNotServe) {
  const test::ProfileKeys k =
      Make({.name = "sales", .did = "did:web:acme.example:public:sales", .key_type = "department"});
  const std::string local = (home_.Path() / "public" / "sales" / "did.json").native();
  // A case without a file writes nothing, and an empty map means that no document was fetched. The
  // last case lists a bare number and an entry with a numeric id as verification methods: both are
  // passed over, and the keys are reported as not found.
  const struct {
    std::string name;
    std::optional<std::string> file;
    Documents published;
    std::vector<std::string> want;
  } kCases[] = {
      {"no local file, no published document", std::nullopt, {},
       {"warn Local did.json missing: " + local + " (run quorvane-setup --pull, or re-run setup)",
        "warn Remote DID document unavailable — skipping remote checks"}},
      {"local file not JSON", std::string("{nope"), {}, {"fail Local did.json unreadable: " + local + ": "}},
      {"local file of another DID", std::string(R"({"id":"did:web:elsewhere"})"), {},
       {"fail Local did.json is did:web:elsewhere, not did:web:acme.example:public:sales (" + local + ")"}},
      {"published without the keys", tu::DocumentFor(k.profile.did, {&k}),
       Published(k, R"({"id":"did:web:acme.example:public:sales","verificationMethod":[7,{"id":7}]})"),
       {"fail Published: #active NOT found in remote did.json", "fail Published: #active-enc NOT found in remote did.json"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the folder is cleared first. Otherwise a file written by one
    // case would still be there for the next.
    std::filesystem::remove_all(home_.Path() / "public");
    if (c.file) {
      home_.Write("public/sales/did.json", *c.file);
    }
    const auto steps = Run(k, c.published);
    for (const std::string& want : c.want) {
      // Prefixes are compared because the line for unreadable JSON goes on after the path with the
      // parser's own words, which are not pinned here.
      EXPECT_THAT(steps, ::testing::Contains(::testing::StartsWith(want)));
    }
  }
}

// Either sign is enough for user/: the kind individual with a plain DID, or ":user:" in the DID of
// an org profile. The folder takes the profile's name and not the last part of the DID, hence p
// where the DID ends in x.
TEST(LocalDocumentPathTest, ByKindAndDid) {
  const std::filesystem::path home = "/h";
  EXPECT_EQ(LocalDocumentPath("p", {.did = "did:web:a", .key_type = "individual"}, home), "/h/user/p/did.json");
  EXPECT_EQ(LocalDocumentPath("p", {.did = "did:web:a:user:x", .key_type = "org"}, home), "/h/user/p/did.json");
  EXPECT_EQ(LocalDocumentPath("p", {.did = "did:web:a:public:x", .key_type = "department"}, home),
            "/h/public/p/did.json");
  EXPECT_EQ(LocalDocumentPath("p", {.did = "did:web:a", .key_type = "org"}, home), "/h/did.json");
}

// This choice is narrower than that of LocalDocumentPath: a user DID on an org profile leads to
// the home itself here, and to user/ there. A name that matches no profile falls back to the home
// without an error.
TEST(ActiveDocumentDirTest, ByTheActiveProfile) {
  config::Config c = Minimal();
  const std::filesystem::path home = "/h";
  EXPECT_EQ(ActiveDocumentDir(c, home).value(), "/h");
  c.profiles["acme"].did = "did:web:a:public:acme";
  EXPECT_EQ(ActiveDocumentDir(c, home).value(), "/h/public/acme");
  c.profiles["acme"].did = "did:web:a:user:acme";  // a user DID alone does not choose user/
  EXPECT_EQ(ActiveDocumentDir(c, home).value(), "/h");
  c.profiles["acme"].key_type = "individual";
  EXPECT_EQ(ActiveDocumentDir(c, home).value(), "/h/user/acme");
  c.active_profile = "gone";
  EXPECT_EQ(ActiveDocumentDir(c, home).value(), "/h");

  // A hand-edited name that would lead out of user/ is refused, not followed.
  c.profiles["../x"] = c.profiles["acme"];
  // The copied profile is an individual's by now, so following the name would give /h/user/../x,
  // which is /h/x and outside user/.
  c.active_profile = "../x";
  auto escaping = ActiveDocumentDir(c, home);
  ASSERT_FALSE(escaping.has_value());
  EXPECT_THAT(escaping.error().Text(), HasSubstr("invalid profile name \"../x\""));
}

TEST(CheckKeyHistoryTest, TableOfCurrentAndRetiredKeys) {
  test::TempDir dir;
  // The rule is put together in a loop because "─" takes three bytes in UTF-8 and does not fit the
  // count-and-character constructor of std::string. The 75 signs come to 225 bytes.
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 75; ++i) r += "─";
    return r;
  }();
  const std::string header = "  KEY ID               TYPE                         CREATED      STATUS\n  " + rule + "\n";

  // A full timestamp is cut down to its date, and an empty one is shown as a dash. Without retired
  // keys there is an extra line saying so above the totals.
  dir.Write("did.json", tu::Document("did:web:a", {{"active", "Ed25519VerificationKey2020", "z1",
                                                    "2025-03-01T10:00:00.123456Z"},
                                                   {"active-enc", "X25519KeyAgreementKey2020", "z2", ""}}));
  Printed two;
  RunCache two_run;  // a run of its own
  CheckKeyHistory(dir.Path(), two_run, two.report);
  EXPECT_EQ(two.Text(), header +
                            "  active               Ed25519 (signing)            2025-03-01   active\n"
                            "  active-enc           X25519 (encryption)          —            active\n"
                            "\n  No key history entries.\n"
                            "  ✓ Active keys: 2, Historical keys: 0\n");

  // Awkward values on purpose. The key id has 33 characters in a column of 20 and pushes the row
  // along rather than being cut. "March 2025" is no timestamp and is shown as it stands. Midnight
  // at +02:00 keeps its written date, 2024-01-02, although in UTC it is still the day before. A
  // type without a label of its own is printed under its raw name.
  dir.Write("did.json", tu::Document("did:web:a", {{"a-very-long-key-identifier-indeed", "Multikey", "z3", "March 2025"}},
                                     {{"old", "JsonWebKey2020", "z4", "2024-01-02T00:00:00+02:00"}}));
  Printed history;
  RunCache history_run;  // a run of its own
  CheckKeyHistory(dir.Path(), history_run, history.report);
  EXPECT_EQ(history.Text(), header +
                                "  a-very-long-key-identifier-indeed ML-DSA-44 (PQ signing)       March 2025   active\n"
                                "  old                  JsonWebKey2020               2024-01-02   deactivated 2025-06-30\n"
                                "  ✓ Active keys: 1, Historical keys: 1\n");

  // A numeric id makes the document unusable for the table, and the warning is the sole step: no
  // totals are recorded for keys that could not be read. The profile check is more lenient and
  // passes over such an entry.
  dir.Write("did.json", R"({"verificationMethod":[{"id":7}]})");
  Printed bad;
  RunCache bad_run;  // a run of its own
  CheckKeyHistory(dir.Path(), bad_run, bad.report);
  EXPECT_THAT(bad.Steps(), ElementsAre("warn Could not parse did.json"));

  std::filesystem::remove(dir.Path() / "did.json");
  Printed none;
  RunCache none_run;  // a run of its own
  CheckKeyHistory(dir.Path(), none_run, none.report);
  EXPECT_THAT(none.Steps(), ElementsAre("warn No did.json found — cannot check key history"));
}

TEST(CheckOrphansTest, FoldersOfNoProfileAndUnpublishedKeys) {
  test::TempDir home;
  config::Config c = Minimal();
  // The three profiles cover the three answers about publication: acme's document has its key, the
  // one for sales is there but has no keys, and no document is handed in for unfetched.
  c.profiles["sales"] = config::Profile{.did = "did:web:acme.example:public:sales", .key_id = "sales"};
  c.profiles["unfetched"] = config::Profile{.did = "did:web:down.example", .key_id = "k"};
  // Folders named after a profile are in order, and keys/backup is let through without one. The
  // others belong to no profile and must be named with the place they were found in.
  for (const char* d : {"keys/acme", "keys/backup", "keys/gaia-x", "keys/zz-old", "public/sales", "public/retired",
                        "user/someone"}) {
    std::filesystem::create_directories(home.Path() / d);
  }
  // A plain file among the key folders must not be taken for an orphan folder.
  home.Write("keys/loose-file", "");
  // The key value "z" is no real key, and acme still passes: this check asks whether the key id is
  // present and leaves comparing the keys to the profile check.
  Documents docs{{"did:web:acme.example", *json::Parse(tu::Document("did:web:acme.example", {{"active", "t", "z"}}))},
                 {"did:web:acme.example:public:sales", *json::Parse(R"({"id":"x"})")}};
  Printed p;
  RunCache p_run;  // a run of its own
  CheckOrphans(c, home.Path() / "keys", home.Path(), docs, p_run, p.report);
  EXPECT_THAT(p.Steps(), ElementsAre("warn Orphan key directory: keys/gaia-x/ (no matching profile)",
                                     "warn Orphan key directory: keys/zz-old/ (no matching profile)",
                                     "warn Orphan DID directory: public/retired/ (no matching profile)",
                                     "warn Orphan DID directory: user/someone/ (no matching profile)",
                                     "warn Not known whether profile(s) 'unfetched' have their keys published: "
                                     "their remote DID document could not be fetched",
                                     "warn Profile 'sales' key not published in remote DID document"));

  // Naming a profile after each stray folder settles the orphans. These profiles have no DID, and
  // none of them turns up in the lines about publication.
  c.profiles["gaia-x"] = config::Profile{};
  c.profiles["zz-old"] = config::Profile{};
  c.profiles["retired"] = config::Profile{};
  c.profiles["someone"] = config::Profile{};
  // With its document gone, sales moves from "not published" to "not known". Absence of a key can
  // be claimed only from a document that was actually read.
  docs.erase("did:web:acme.example:public:sales");
  Printed clean;
  RunCache clean_run;  // a run of its own
  CheckOrphans(c, home.Path() / "keys", home.Path(), docs, clean_run, clean.report);
  // A document that could not be fetched says nothing of the keys in it: no pass for them.
  EXPECT_THAT(clean.Steps(), ElementsAre("pass No orphan key directories",
                                         "warn Not known whether profile(s) 'sales', 'unfetched' have their keys "
                                         "published: their remote DID document could not be fetched"));
  // Without these two profiles no doubt is left about publication and the pass appears. In turn
  // the folder public/sales loses its profile and becomes an orphan.
  c.profiles.erase("sales");
  c.profiles.erase("unfetched");
  Printed all_fetched;
  RunCache all_fetched_run;  // a run of its own
  CheckOrphans(c, home.Path() / "keys", home.Path(), docs, all_fetched_run, all_fetched.report);
  EXPECT_THAT(all_fetched.Steps(), ElementsAre("pass No orphan key directories",
                                               "warn Orphan DID directory: public/sales/ (no matching profile)",
                                               "pass All profiles have keys published in their DID documents"));

  Printed no_keys;
  RunCache no_keys_run;  // a run of its own
  // Where the folders do not exist, there is no line about orphans at all, not even a pass, since
  // nothing was looked through.
  CheckOrphans(c, home.Path() / "absent", home.Path() / "absent", docs, no_keys_run, no_keys.report);
  EXPECT_THAT(no_keys.Steps(), ElementsAre("pass All profiles have keys published in their DID documents"));
}

// The registries: each a double on loopback sharing one test CA, its own DID document served, answers
// stored in a temporary home's cache.
class RegistryCheckTest : public ::testing::Test {
 protected:
  // Starts one more registry and returns a reference that stays valid across later calls: the
  // vector holds pointers, so when it grows the pointers move and the doubles stay put. The tests
  // depend on this, as they keep several such references.
  test::TrustRegistryDouble& Start() {
    test::TrustRegistryDoubleOptions options;
    // Later registries take over the TLS files of the first. The environment can name just one CA
    // file, so a registry with a CA of its own would not be accepted by the client.
    if (!registries_.empty()) {
      options.tls_files = registries_.front()->Tls();
    }
    auto started = test::TrustRegistryDouble::Start(options);
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    registries_.push_back(std::move(*started));
    if (registries_.size() == 1) {
      ca_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", registries_.front()->CaFile().c_str());
    }
    return *registries_.back();
  }
  // An unrelated service stands ahead of the wanted one, so a check that looked at the first
  // service alone would report that none is advertised.
  static std::string OwnDocument(std::string_view did, std::string_view service = "TrustRegistry") {
    return text::Sprintf(R"({"id":%q,"service":[{"type":"LinkedDomains"},{"type":%q}]})", did, service);
  }
  // Entry is the registry's entry as a user adds it: its DID and endpoint.
  static config::TrustRegistryRef Entry(const test::TrustRegistryDouble& r, std::string name = "") {
    return {.did = r.Did(), .name = std::move(name), .endpoint = r.Url()};
  }
  // Each call has a new report, but the home and its cache last for the whole test. A second call
  // in one test can thus meet answers stored by the first, which the test on cached answers relies
  // on.
  std::vector<std::string> Check(std::vector<config::TrustRegistryRef> entries, std::string* text = nullptr) {
    config::Config c = Minimal();
    c.trust_registries = std::move(entries);
    Printed p;
    CheckTrustRegistries(c, p.report);
    if (text != nullptr) {
      *text = p.Text();
    }
    return p.Steps();
  }
  // Lists what a registry was asked, in order, as method and path plus the Authorization header if
  // one was sent, for example "POST /authorization Bearer right". That makes it visible when a
  // token was sent and when it was held back.
  static std::vector<std::string> Paths(const test::TrustRegistryDouble& r) {
    std::vector<std::string> out;
    for (const auto& req : r.Requests()) {
      out.push_back(req.method + " " + req.path + (req.Has("Authorization") ? " " + req.Header("Authorization") : ""));
    }
    return out;
  }

  // Declaration order matters in this group. home_ must exist before its path is put into the
  // environment, and because members are destroyed in reverse, the variables go before the folder
  // and the registries that they point to.
  test::TempDir home_;
  test::ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv max_age_{"QUORVANE_CACHE_MAX_AGE", nullptr};
  std::vector<std::unique_ptr<test::TrustRegistryDouble>> registries_;
  std::unique_ptr<test::ScopedEnv> ca_;
};

TEST_F(RegistryCheckTest, PublicPrivateAndLegacyRegistries) {
  test::TrustRegistryDouble& open = Start();
  open.ServeOwnDocument(OwnDocument(open.Did()));
  test::TrustRegistryDouble& closed = Start();
  closed.ServeOwnDocument(OwnDocument(closed.Did(), "TRQP"));
  closed.RequireToken("right");
  test::TrustRegistryDouble& legacy = Start();
  legacy.ServeOwnDocument(text::Sprintf(R"({"id":%q,"service":[]})", legacy.Did()));
  // The fault applies to the query and not to the DID document, which still resolves. The member
  // list served at the root is what lets the check recognise the older protocol instead of
  // reporting that nothing can be queried.
  legacy.SetFault({.kind = test::TrqpFault::kStatus, .status = 404});
  legacy.ServeDocument("/", R"({"name":"Old List","members":[]})");

  config::TrustRegistryRef with_token = Entry(open, "Open");
  with_token.query_token = "needless";
  config::TrustRegistryRef private_entry = Entry(closed, "Closed");
  private_entry.query_token = "right";
  std::string text;
  const auto steps = Check({with_token, private_entry, Entry(legacy)}, &text);
  // The entry was added without a name, so its lines are labelled with the DID.
  const std::string legacy_label = legacy.Did();
  EXPECT_THAT(steps, ElementsAreArray(std::vector<std::string>{
                         "pass Open: DID document resolves (" + open.Url() + ")",
                         "pass Open: TRQP v2.0 responding (public)",
                         "warn Open: a queryToken is configured but this registry is public — the token is ignored",
                         "pass Closed: DID document resolves (" + closed.Url() + ")",
                         "pass Closed: TRQP v2.0 responding (private, token accepted)",
                         "pass " + legacy_label + ": DID document resolves (" + legacy.Url() + ")",
                         "warn " + legacy_label + ": DID document advertises no TrustRegistry/TRQP service — other "
                                                  "verifiers cannot discover it",
                         "warn " + legacy_label + ": answers the legacy protocol, not ToIP TRQP v2.0",
                     }) );
  // The public registry was asked once, without its token; the private one again only with it.
  EXPECT_THAT(Paths(open), ElementsAre("GET /.well-known/did.json", "POST /authorization"));
  // A token is sent only after the registry has refused a query without one. That first query is
  // also how the check tells a private registry from a public one.
  EXPECT_THAT(Paths(closed),
              ElementsAre("GET /.well-known/did.json", "POST /authorization", "POST /authorization Bearer right"));
  EXPECT_EQ(open.Requests()[1].body, R"({"authorization_id":"issuer","entity_id":"did:web:quorvane-check.invalid"})");
}

TEST_F(RegistryCheckTest, EntriesThatAreNotAsked) {
  test::TrustRegistryDouble& r = Start();
  r.ServeOwnDocument(OwnDocument(r.Did()));
  config::TrustRegistryRef disabled = Entry(r, "Dashboard");
  // This entry's DID and endpoint belong to a registry that would answer. That it received no
  // request at the end shows that the flag prevents contact, not just the reporting of a result.
  disabled.disabled = true;
  disabled.identity = "acme.example";
  std::string text;
  const auto steps =
      Check({{}, disabled, {.did = "did:key:z6Mk", .name = "Keyed"}, {.did = "did:web:bad@host", .name = "Odd"}},
            &text);
  EXPECT_THAT(steps, ElementsAre("fail Trust registry entry has no DID",
                                 "fail Keyed: cannot derive an endpoint from did:key:z6Mk — add an \"endpoint\" field",
                                 "fail Odd: cannot derive an endpoint from did:web:bad@host — add an \"endpoint\" field"));
  EXPECT_THAT(text, HasSubstr("  ℹ Dashboard: managed by identity acme.example (the business's dashboard list)\n"
                              "  ℹ Dashboard: disabled in config\n"));
  EXPECT_THAT(r.Requests(), IsEmpty());
}

TEST_F(RegistryCheckTest, EndpointDerivedFromTheDid) {
  test::TrustRegistryDouble& r = Start();
  r.ServeOwnDocument(OwnDocument(r.Did()));
  // No endpoint is given, so the address has to be worked out from the DID. It must come to
  // exactly the registry's own URL, or neither line would match.
  const auto steps = Check({{.did = r.Did()}});
  EXPECT_THAT(steps, ElementsAre("pass " + r.Did() + ": DID document resolves (" + r.Url() + ")",
                                 "pass " + r.Did() + ": TRQP v2.0 responding (public)"));
}

TEST_F(RegistryCheckTest, FailuresOfReachAndOfTheToken) {
  test::TrustRegistryDouble& down = Start();  // serves no DID document
  test::TrustRegistryDouble& closed = Start();
  closed.ServeOwnDocument(OwnDocument(closed.Did()));
  closed.RequireToken("right");
  test::TrustRegistryDouble& broken = Start();
  broken.ServeOwnDocument(OwnDocument(broken.Did()));
  broken.SetFault({.kind = test::TrqpFault::kStatus, .status = 500});
  test::TrustRegistryDouble& elsewhere = Start();
  elsewhere.ServeOwnDocument(OwnDocument("did:web:someone-else"));
  config::TrustRegistryRef wrong = Entry(closed, "Wrong token");
  wrong.query_token = "stale";
  // Two entries point at the same closed registry, one without a token and one with a stale token,
  // so its request count below is the sum of both. The five entries also show that a failure at
  // one registry does not keep the next from being checked.
  const auto steps = Check(
      {Entry(down, "Down"), Entry(closed, "No token"), wrong, Entry(broken, "Broken"), Entry(elsewhere, "Elsewhere")});
  EXPECT_THAT(steps, ElementsAreArray(std::vector<std::string>{
                         "fail Down: nothing reachable at " + down.Url() + " (HTTP 404)",
                         "pass No token: DID document resolves (" + closed.Url() + ")",
                         "fail No token: registry is private — add its \"queryToken\" to config.json",
                         "pass Wrong token: DID document resolves (" + closed.Url() + ")",
                         "fail Wrong token: query token rejected — re-copy it from the dashboard (rotating tokens "
                         "invalidates the old one)",
                         "pass Broken: DID document resolves (" + broken.Url() + ")",
                         "fail Broken: no queryable trust registry at " + broken.Url(),
                         "fail Elsewhere: endpoint serves did:web:someone-else, but config says " + elsewhere.Did(),
                         "pass Elsewhere: TRQP v2.0 responding (public)",  // the query still runs
                     }));
  EXPECT_EQ(down.Requests().size(), 1u);  // no query after the document failed
  EXPECT_EQ(closed.Requests().size(), 5u);  // no token: document and one query; wrong token: three
}

// A registry that answered once and then fails is not responding: its cached answer never passes.
TEST_F(RegistryCheckTest, ACachedAnswerIsNoAnswer) {
  test::TrustRegistryDouble& r = Start();
  r.ServeOwnDocument(OwnDocument(r.Did()));
  test::TrustRegistryDouble& closed = Start();
  closed.ServeOwnDocument(OwnDocument(closed.Did()));
  closed.RequireToken("right");
  config::TrustRegistryRef private_entry = Entry(closed, "Closed");
  private_entry.query_token = "right";
  // This first round has to succeed, or there would be no stored answer to be misled by and the
  // second half would prove nothing. Hence an assertion that ends the test.
  ASSERT_THAT(Check({Entry(r, "Open"), private_entry}),
              ::testing::Contains("pass Closed: TRQP v2.0 responding (private, token accepted)"));

  // From here on queries fail while the DID documents still resolve. Each registry must get a
  // failure of its own, the private one included, whose stored answer was obtained with a token.
  r.SetFault({.kind = test::TrqpFault::kStatus, .status = 500});
  closed.SetFault({.kind = test::TrqpFault::kStatus, .status = 500});
  const auto steps = Check({Entry(r, "Open"), private_entry});
  EXPECT_THAT(steps, ElementsAreArray(std::vector<std::string>{
                         "pass Open: DID document resolves (" + r.Url() + ")",
                         "fail Open: no queryable trust registry at " + r.Url(),
                         "pass Closed: DID document resolves (" + closed.Url() + ")",
                         "fail Closed: no queryable trust registry at " + closed.Url(),
                     }));
}

TEST_F(RegistryCheckTest, ARegistrysOwnTextsCannotSteerTheTerminal) {
  test::TrustRegistryDouble& r = Start();
  r.ServeOwnDocument(R"({"id":"did:web:x\u001b]2;pwned\u0007","service":[{"type":"TRQP"}]})");
  std::string text;
  Check({Entry(r, "Reg")}, &text);
  // Both control characters come out as spaces, which is why there is one before "]2" and one
  // before the comma. The rest of the id stays readable, so the user can still see what the
  // registry claimed.
  EXPECT_THAT(text, HasSubstr("✗ Reg: endpoint serves did:web:x ]2;pwned , but config says"));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
}

// The organisation's live document against the copy fetched for its profile earlier in the run.
TEST(CheckDIDFreshnessTest, LiveActiveKeyAgainstTheManagedCopy) {
  auto started = test::NginxServer::Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::unique_ptr<test::NginxServer> web = std::move(*started);
  test::TempDir home;
  test::ScopedEnv home_env("QUORVANE_HOME", home.Path().c_str());
  test::ScopedEnv ca("SSL_CERT_FILE", web->CaFile().c_str());
  const std::string did = web->Did();
  const std::string live = web->Url("/.well-known/did.json");
  // The same key as in the standard document below, written in the legacy form. The texts differ,
  // so a plain comparison of strings would wrongly report a changed key.
  const std::string with_active = tu::Document(did, {{"active", "Ed25519VerificationKey2020", tu::Legacy(
                                                          "z6MkeTGwHmLmuCmgg4ABYhzWVh6ZX7hTwWt8gguAretUfc9c")}});
  const std::string standard = tu::Document(did, {{"active", "Ed25519VerificationKey2020",
                                                   "z6MkeTGwHmLmuCmgg4ABYhzWVh6ZX7hTwWt8gguAretUfc9c"}});
  const std::string other = tu::Document(did, {{"active", "Ed25519VerificationKey2020",
                                                "z6LSbgC4DpuCf7zxewhFPnYcyBm3YgxjEEovsehvWqZzTm8z"}});
  const std::string no_active = tu::Document(did, {{"k2", "Ed25519VerificationKey2020", "z"}});
  const struct {
    std::string name;
    std::string key_type;
    // Without a value here the map of documents stays empty, as it is when the earlier fetch
    // failed. Without a value in served, the web server has nothing at the address.
    std::optional<std::string> managed;
    std::optional<std::string> served;
    std::vector<std::string> want;
  } kCases[] = {
      {"same key in another encoding", "org", standard, with_active,
       {"pass DID freshness: live #active matches managed copy"}},
      {"a different key", "org", standard, other,
       {"fail DID freshness: live #active key DIFFERS from managed copy\n    Update " + live + " ASAP"}},
      {"live without #active", "org", standard, no_active,
       {"fail Live DID at " + live + " has no #active key — domain DID is stale"}},
      {"managed copy without #active", "org", no_active, standard, {"warn No #active key in managed DID document"}},
      {"nothing live (the managed copy was the staged one)", "org", standard, std::nullopt,
       {"warn Cannot fetch live DID from " + live + " — freshness check skipped"}},
      {"no managed copy", "org", std::nullopt, standard,
       {"warn Cannot check DID freshness — managed DID document unavailable"}},
      {"a department is not checked", "department", standard, other, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One server is used for all cases, so the previous document has to go first. The case with
    // nothing live follows one that serves the standard document, and a leftover copy would turn
    // its wanted warning into a pass.
    std::filesystem::remove(web->DocRoot() / ".well-known" / "did.json");
    if (c.served) {
      web->PublishDid("", *c.served);
    }
    config::Config config = Minimal();
    // The profile's own DID is a path below the organisation's, while the live document is read
    // from the root of the domain. The managed copy has to be stored under the profile's DID,
    // since that is the key it is looked up by.
    config.profiles["acme"] = config::Profile{.did = did + ":public:acme", .key_type = c.key_type};
    Documents documents;
    if (c.managed) {
      documents.emplace(config.profiles["acme"].did, *json::Parse(*c.managed));
    }
    Printed p;
    CheckDIDFreshness(config, documents, p.report);
    // The whole list is compared, which gives the department case its meaning: its two documents
    // hold different keys and would fail for an org profile, so an empty list shows that the kind
    // alone ends the check.
    EXPECT_EQ(p.Steps(), c.want);
  }
}

}  // namespace
}  // namespace quorvane::check
