// join against peers that lie: a clearing house whose answers do not check, an ACME authority whose
// certificates cannot be used or whose directory never ends, and registries whose memberships are not theirs
// to give. Whatever such a peer answers, the wallet and the key folder keep what they held, nothing invalid
// is published, and the run ends with an error that names the fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-gaiax/join_fixture.h"
#include "internal/gaiax/folders.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "test/acme_double.h"

namespace quorvane::gaiaxcli {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::kOrgDid;

// Files gives every file under `dir` with its content; none when it does not exist.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) {
      std::ifstream in(it->path());
      out[fs::relative(it->path(), dir).native()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Tokens lists the credential files of a wallet folder (*.jwt at its top).
std::vector<std::string> Tokens(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [name, content] : Files(dir)) {
    if (name.ends_with(".jwt") && !name.contains('/')) {
      out.push_back(name);
    }
  }
  return out;
}

class JoinHostileTest : public testing::JoinFixture {
 protected:
  void SetUp() override {
    JoinFixture::SetUp();
    StoreCertificate();
  }
  void Claim() {
    test::RunResult r = Gaiax(JoinArgs());
    ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
  }
  std::vector<std::string> Renew() const { return JoinArgs({"--renew", "--cert", (KeyDir() / "chain.pem").native()}); }
  std::vector<std::string> Apply(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--registry", registry_->Did()});
    return JoinArgs(std::move(more));
  }
  fs::path WalletRootDir() const { return home_.Path() / "credentials" / "gaia-x"; }
};

// Compliance vouches for another LegalPerson than the one it was shown: the renewal ends in an error and
// the claim held before it is left whole, file for file; nothing is published.
TEST_F(JoinHostileTest, ARefusedRenewalLeavesTheHeldClaimWhole) {
  Claim();
  const std::map<std::string, std::string> before = Files(WalletRootDir());
  const std::map<std::string, std::string> copies = enrol_->GaiaXCredentials(std::string(testing::kBusiness));
  enrol_->ClearRequests();
  house_->AlterCompliance([](json::Value& claims) {
    json::Value& first = claims.Find("credentialSubject")->Find("gx:compliantCredentials")->items()[0];
    first.Set("digestSRI", json::Value::String("sha256-" + std::string(64, '0')));
  });

  test::RunResult refused = Gaiax(Renew());
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.stderr_text,
            "Error: the Compliance credential was not kept: does not vouch for the holder's LegalPerson (differs "
            "from the one Compliance checked)\n");
  EXPECT_THAT(refused.stdout_text, Not(HasSubstr("kept in your wallet")));
  EXPECT_EQ(Files(WalletRootDir()), before);
  EXPECT_THAT(enrol_->Requests(test::EnrolRoute::kGaiaXCredentials), IsEmpty());
  EXPECT_EQ(enrol_->GaiaXCredentials(std::string(testing::kBusiness)), copies);

  // The next honest run finds the earlier claim whole and keeps it.
  house_->AlterCompliance(nullptr);
  test::RunResult next = Gaiax(JoinArgs());
  ASSERT_EQ(next.exit_status, 0) << next.stdout_text << next.stderr_text;
  EXPECT_THAT(next.stdout_text, HasSubstr("  ✓ Compliance credential held, valid until "));
  EXPECT_EQ(Files(WalletRootDir()), before);
}

// A wallet whose parts do not check together (a LegalPerson other than the one Compliance vouched for, as
// an earlier release left it after a refused renewal) is never called held nor published: it is renewed.
TEST_F(JoinHostileTest, AClaimWhosePartsDoNotCheckTogetherIsRenewedNotHeld) {
  Claim();
  const std::string earlier = Read(WalletDir() / "legal-person.jwt");
  test::RunResult renamed = Gaiax(JoinArgs({"--legal-name", "Widgets Limited"}));
  ASSERT_EQ(renamed.exit_status, 0) << renamed.stdout_text << renamed.stderr_text;
  std::ofstream(WalletDir() / "legal-person.jwt", std::ios::trunc) << earlier;
  enrol_->ClearRequests();
  const std::size_t notary_asked = house_->Requests(test::HouseService::kNotary).size();

  test::RunResult next = Gaiax(JoinArgs({"--legal-name", "Widgets Limited"}));
  ASSERT_EQ(next.exit_status, 0) << next.stdout_text << next.stderr_text;
  EXPECT_THAT(next.stdout_text,
              AllOf(HasSubstr("  · the Gaia-X claim in your wallet is not whole (LegalPerson differs from the one "
                              "Compliance checked): renewing it\n"),
                    HasSubstr("  ✓ Notary signed your registration number\n"), Not(HasSubstr("credential held"))));
  EXPECT_GT(house_->Requests(test::HouseService::kNotary).size(), notary_asked);
  EXPECT_EQ(gaiax::Parse(Read(WalletDir() / "legal-person.jwt")).value().Str("schema:name"), "Widgets Limited");
  EXPECT_EQ(Wallet().ClaimProblem(text::Time::Now()), "");
  // What went up is the renewed claim.
  const std::map<std::string, std::string> copies = enrol_->GaiaXCredentials(std::string(testing::kBusiness));
  EXPECT_EQ(copies.at("legal-person.json") + "\n", Read(WalletDir() / "legal-person.jwt"));
}

// Compliance answers with a credential it was shown, or with one that is not for what it was shown: an
// error each time, nothing kept, nothing published; the next honest answer is kept.
TEST_F(JoinHostileTest, AComplianceAnswerThatIsNoComplianceCredentialIsRefused) {
  const struct {
    int echo;
    std::string err;
  } kCases[] = {
      {0, "Error: the Compliance credential was not kept: a LegalPerson credential came in its place\n"},
      {2, "Error: the Compliance credential was not kept: a LRN credential came in its place\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.echo);
    house_->EchoCredential(c.echo);
    test::RunResult r = Gaiax(JoinArgs());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_THAT(Tokens(WalletDir()), IsEmpty());
    EXPECT_THAT(enrol_->Requests(test::EnrolRoute::kGaiaXCredentials), IsEmpty());
  }
  house_->EchoCredential(-1);
  test::RunResult honest = Gaiax(JoinArgs());
  ASSERT_EQ(honest.exit_status, 0) << honest.stdout_text << honest.stderr_text;
  EXPECT_EQ(Tokens(WalletDir()),
            (std::vector<std::string>{"compliance.jwt", "legal-person.jwt", "lrn.jwt", "terms-and-conditions.jwt"}));
}

// The Notary's credential is for another organisation: refused with the rest of the claim, and the next run
// asks the Notary again.
TEST_F(JoinHostileTest, ARefusedNotaryAnswerIsAskedForAgain) {
  house_->AlterNotary([](json::Value& claims) {
    claims.Find("credentialSubject")->Set("id", json::Value::String("did:web:victim.localhost#lrn"));
  });
  test::RunResult refused = Gaiax(JoinArgs());
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.stderr_text, HasSubstr("Error: the LRN credential was not kept: "));
  EXPECT_THAT(Tokens(WalletDir()), IsEmpty());
  EXPECT_THAT(enrol_->Requests(test::EnrolRoute::kGaiaXCredentials), IsEmpty());

  house_->AlterNotary(nullptr);
  const std::size_t asked = house_->Requests(test::HouseService::kNotary).size();
  test::RunResult again = Gaiax(JoinArgs());
  ASSERT_EQ(again.exit_status, 0) << again.stdout_text << again.stderr_text;
  EXPECT_THAT(again.stdout_text, HasSubstr("  ✓ Notary signed your registration number\n"));
  EXPECT_GT(house_->Requests(test::HouseService::kNotary).size(), asked);
  EXPECT_TRUE(fs::exists(WalletDir() / "lrn.jwt"));
}

// The Compliance credential's id is the peer's text: the public copies are named by their kind whatever it
// says, and the count printed is the number sent.
TEST_F(JoinHostileTest, PublicCopiesAreNamedByTheirKind) {
  const std::string base = "https://org.localhost/.well-known/gaia-x/";
  for (const std::string& id : std::vector<std::string>{base + "lrn.json", base, base + "..", "https://org.localhost/.well-known/did.json",
                               base + "a/../legal-person.json"}) {
    SCOPED_TRACE(id);
    house_->AlterCompliance([id](json::Value& claims) { claims.Set("id", json::Value::String(id)); });
    enrol_->ClearRequests();
    test::RunResult r = Gaiax(Renew());
    ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr("  ✓ published 4 public copies at https://org.localhost/.well-known/gaia-x/\n"));
    const auto puts = enrol_->Requests(test::EnrolRoute::kGaiaXCredentials);
    ASSERT_EQ(puts.size(), 1u);
    const json::Value sent = json::Parse(puts[0].body).value();
    std::vector<std::string> names;
    for (const auto& [name, token] : sent.Find("credentials")->members()) {
      names.push_back(name);
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"compliance.json", "legal-person.json", "lrn.json",
                                               "terms-and-conditions.json"}));
    std::map<std::string, std::string> copies = enrol_->GaiaXCredentials(std::string(testing::kBusiness));
    for (const std::string name : {"lrn", "legal-person", "terms-and-conditions", "compliance"}) {
      EXPECT_EQ(copies[name + ".json"] + "\n", Read(WalletDir() / (name + ".jwt"))) << name;
    }
    EXPECT_THAT(Read(nginx_->DocRoot() / ".well-known/did.json"), HasSubstr("\"" + std::string(kOrgDid) + "\""));
  }
}

// Compliance answers 307 to another host: the presentation is not sent there, and join ends in an error.
TEST_F(JoinHostileTest, AComplianceRedirectToAnotherHostIsNotFollowed) {
  const std::string elsewhere = text::Sprintf("https://notary.localhost:%d/v2/api/credential-offers/standard-compliance",
                                              house_->Port());
  house_->Script(test::HouseService::kCompliance, {.status = 307, .body = "", .location = elsewhere});
  test::RunResult r = Gaiax(JoinArgs());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.stderr_text, AllOf(HasSubstr("redirect of a POST to \"" + elsewhere + "\" refused: another origin"),
                                   Not(HasSubstr("\n\n"))));
  for (const test::HouseRequest& seen : house_->Requests(test::HouseService::kNotary)) {
    EXPECT_NE(seen.method, "POST") << seen.target;
  }
  EXPECT_EQ(house_->Requests(test::HouseService::kCompliance).size(), 1u);
  EXPECT_THAT(Tokens(WalletDir()), IsEmpty());
}

// A rulebook of more declarations than an application carries is refused before anything is asked or sent.
TEST_F(JoinHostileTest, ARulebookOfTooManyDeclarationsIsRefused) {
  Claim();
  auto rulebook = [&](int declarations) {
    std::string criteria;
    for (int i = 0; i < declarations; ++i) {
      criteria += text::Sprintf(R"(%s{"id":"D-%d","title":"T","method":"declaration","text":"We do %d."})",
                                i == 0 ? "" : ",", i, i);
    }
    return R"({"id":"big","title":"Big","version":"1","registry":")" + registry_->Did() + R"(","criteria":[)" +
           criteria + "]}";
  };
  registry_->ServeDocument("/.well-known/rulebook.json", rulebook(201));
  test::RunResult many = Gaiax(Apply({"--declare", "all"}));
  EXPECT_EQ(many.exit_status, 1);
  EXPECT_EQ(many.stderr_text,
            "Error: the registry's rulebook asks for 201 declarations, more than the 200 an application carries; "
            "nothing was declared or sent\n");
  EXPECT_THAT(registry_->Applications(), IsEmpty());
  EXPECT_THAT(Settings(), Not(HasSubstr("D-0")));

  // As many as an application carries: declared and sent.
  registry_->ServeDocument("/.well-known/rulebook.json", rulebook(200));
  test::RunResult bound = Gaiax(Apply({"--declare", "all"}));
  ASSERT_EQ(bound.exit_status, 0) << bound.stdout_text << bound.stderr_text;
  ASSERT_EQ(registry_->Applications().size(), 1u);
  EXPECT_EQ(registry_->Applications()[0].credentials.size(), 4u + 200u);
}

// An approval that carries a membership another registry issued is not kept; memberships of two registries
// are kept side by side, neither replacing the other.
TEST_F(JoinHostileTest, MembershipsAreKeptPerRegistryAndOnlyFromTheirIssuer) {
  auto started = test::TrustRegistryDouble::Start({.tls_files = registry_->Tls()});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  std::unique_ptr<test::TrustRegistryDouble> second = std::move(*started);
  second->ServeSigningDocument();
  Claim();
  test::RunResult applied = Gaiax(Apply({"--declare", "all"}));
  ASSERT_EQ(applied.exit_status, 0) << applied.stdout_text << applied.stderr_text;

  const std::string foreign = second->IssueMembership(kOrgDid);
  registry_->ScriptApplications(test::ApplicationRoute::kStatus,
                                {200, R"({"status":"approved","membership_credential":")" + foreign + "\"}"});
  test::RunResult refused = Gaiax(Apply());
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.stderr_text, "Error: the membership credential was not kept: issued by " + second->Did() +
                                     ", not by " + registry_->Did() + "\n");
  EXPECT_FALSE(fs::exists(WalletDir() / "membership.jwt"));
  registry_->UnscriptApplications(test::ApplicationRoute::kStatus);

  registry_->SetApplicationState("app-1", {.status = "approved"});
  test::RunResult first = Gaiax(Apply());
  ASSERT_EQ(first.exit_status, 0) << first.stdout_text << first.stderr_text;
  EXPECT_THAT(first.stdout_text, HasSubstr("  ✓ approved: membership credential kept in your wallet\n"));
  const std::string held = Read(WalletDir() / "membership.jwt");

  // The second registry: applied to, approved, kept in a file of its own; the first one's stays.
  const std::vector<std::string> to_second = JoinArgs({"--registry", second->Did(), "--declare", "all"});
  test::RunResult pending = Gaiax(to_second);
  ASSERT_EQ(pending.exit_status, 0) << pending.stdout_text << pending.stderr_text;
  second->SetApplicationState("app-1", {.status = "approved"});
  test::RunResult both = Gaiax(to_second);
  ASSERT_EQ(both.exit_status, 0) << both.stdout_text << both.stderr_text;
  EXPECT_THAT(both.stdout_text, HasSubstr("  ✓ approved: membership credential kept in your wallet\n"));
  EXPECT_EQ(Read(WalletDir() / "membership.jwt"), held);
  const std::string own = "membership-" + gaiax::FolderName(second->Did()).value() + ".jwt";
  EXPECT_EQ(gaiax::Parse(Read(WalletDir() / own)).value().issuer, second->Did());
  EXPECT_FALSE(fs::exists(WalletDir() / "history"));

  // Each registry finds its own member.
  for (const std::string& did : {registry_->Did(), second->Did()}) {
    test::RunResult member = Gaiax(JoinArgs({"--registry", did}));
    ASSERT_EQ(member.exit_status, 0) << member.stdout_text << member.stderr_text;
    EXPECT_THAT(member.stdout_text, ::testing::EndsWith("  ✓ already a member: ACTIVE (asked live)\n"));
  }
}

// The certificate step against an ACME authority double.
class JoinAcmeHostileTest : public testing::JoinFixture {
 protected:
  void SetUp() override {
    auto acme = test::AcmeDouble::Start();
    ASSERT_TRUE(acme.has_value()) << acme.error().Text();
    acme_ = std::move(*acme);
    JoinFixture::SetUp();
  }
  std::vector<fs::path> CaFiles() const override {
    std::vector<fs::path> files = JoinFixture::CaFiles();
    files.push_back(acme_->CaFile());
    return files;
  }
  test::RunResult Join(std::vector<std::string> more, std::string_view input = "",
                       std::vector<std::string> env = {}) const {
    env.push_back("QUORVANE_ACME_DIRECTORY=" + acme_->DirectoryUrl());
    return Gaiax(JoinArgs(std::move(more)), input, std::move(env));
  }

  std::unique_ptr<test::AcmeDouble> acme_;
};

// A chain for another name, for another key, or already expired: an error that says why, and it is neither
// stored nor sent to the enrolment service. The honest one then is, after a wait that is said.
TEST_F(JoinAcmeHostileTest, CertificatesThatCannotBeUsedAreNeitherStoredNorSent) {
  const std::string document = Read(nginx_->DocRoot() / ".well-known/did.json");
  const struct {
    test::AcmeIssue issue;
    std::string why;
  } kCases[] = {
      {test::AcmeIssue::kOtherName, "is for another domain"},
      {test::AcmeIssue::kOtherKey, "certifies another key"},
      {test::AcmeIssue::kExpired, "expired"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    acme_->SetIssue(c.issue);
    test::RunResult r = Join({"--agree-tos"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text,
              "Error: the new certificate from Let's Encrypt " + c.why + "; it was neither stored nor published\n");
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("✓ certificate for")));
    EXPECT_FALSE(fs::exists(KeyDir() / "chain.pem"));
    EXPECT_THAT(enrol_->Requests(test::EnrolRoute::kGaiaXKey), IsEmpty());
    EXPECT_EQ(Read(nginx_->DocRoot() / ".well-known/did.json"), document);
    EXPECT_FALSE(fs::exists(nginx_->DocRoot() / ".well-known/gaia-x/chain.pem"));
  }

  acme_->SetIssue(test::AcmeIssue::kHonest);
  acme_->SetProcessingPolls(1);
  test::RunResult honest = Join({"--agree-tos"});
  ASSERT_EQ(honest.exit_status, 0) << honest.stdout_text << honest.stderr_text;
  EXPECT_THAT(honest.stdout_text,
              AllOf(HasSubstr("  · waiting for Let's Encrypt: the order is processing\n"),
                    HasSubstr("  ✓ certificate for org.localhost from Let's Encrypt (DNS-01), valid until ")));
  EXPECT_TRUE(fs::exists(KeyDir() / "chain.pem"));
  EXPECT_EQ(enrol_->Requests(test::EnrolRoute::kGaiaXKey).size(), 1u);
}

// The authority's terms address reaches the terminal through the console surface: no escape, bell or
// carriage return of its own.
TEST_F(JoinAcmeHostileTest, TheTermsAddressIsShownThroughTheConsoleSurface) {
  acme_->SetTerms("https://ca.test/terms\x1b[2J\x07\rAccept it? [y/N] y\x1b]0;owned\x07");
  test::RunResult r = Join({}, "n\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.stdout_text, HasSubstr("    Let's Encrypt issues the certificate under its subscriber agreement:\n"
                                       "    https://ca.test/terms [2J  Accept it? [y/N] y ]0;owned \n"
                                       "    Accept it? [y/N] "));
  for (char c : {'\x1b', '\x07', '\r'}) {
    EXPECT_EQ(r.stdout_text.find(c), std::string::npos) << int(c);
  }
  EXPECT_THAT(r.stderr_text, HasSubstr("userActionRequired"));
  EXPECT_FALSE(fs::exists(KeyDir() / "chain.pem"));
}

// A directory that trickles a byte at a time is ended by the request's own time-out, not the run's deadline.
TEST_F(JoinAcmeHostileTest, ATricklingDirectoryEndsWithItsTimeOut) {
  acme_->TrickleDirectory(true);
  test::RunResult r = Join({"--agree-tos"}, "", {"QUORVANE_ACME_REQUEST_TIMEOUT=2"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.stderr_text, AllOf(HasSubstr("Error: ACME account: "), HasSubstr("timed out")));
  EXPECT_FALSE(fs::exists(KeyDir() / "chain.pem"));
}

}  // namespace
}  // namespace quorvane::gaiaxcli
