// The question sequences of the interactive set-ups, answered from a script.
#include "cmd/quorvane-setup/questions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "cmd/quorvane-setup/prompts.h"
#include "test/nginx_harness.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Builds a DID document with a single verification method whose id is `did` followed by
// `fragment`: did:web:x and "#active" give did:web:x#active. The fragment decides which branch
// CollectUserInfo takes.
std::string Document(std::string_view did, std::string_view fragment) {
  return text::Sprintf(
      R"({"@context": ["https://www.w3.org/ns/did/v1"], "id": "%s", "verificationMethod": [{"id": "%s%s", )"
      R"("type": "Ed25519VerificationKey2020", "controller": "%s", "publicKeyMultibase": "z6Mk"}]})",
      did, did, fragment, did);
}

// Runs the questions against a live local nginx, so the lookup of a published document goes
// through a real HTTPS request. A test publishes its document, if it has one, before it calls
// CollectUserInfo; with none published, the server answers 404.
class QuestionsTest : public testing::SetupFixture {
 protected:
  void SetUp() override {
    testing::SetupFixture::SetUp();
    auto started = test::NginxServer::Start();
    // The assertion leaves SetUp on failure, before the lines below use a server that did not
    // start.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    nginx_ = std::move(*started);
    // SSL_CERT_FILE names the CA file that OpenSSL trusts by default; without it the test server's
    // certificate would be refused.
    trust_.emplace("SSL_CERT_FILE", nginx_->CaFile().c_str());
  }
  // Domain is what a user types for the nginx DID.
  std::string Domain() const { return nginx_->Did().substr(std::string_view("did:web:").size()); }
  // A did:web DID writes the colon before a port as %3A. Nothing listens on the port, so a lookup
  // there gets no answer.
  static std::string DeadDomain() { return "127.0.0.1%3A" + std::to_string(test::ClosedPort()); }

  std::unique_ptr<test::NginxServer> nginx_;
  // Declared after nginx_ and so destroyed before it, which ends the override while the server
  // that owns the CA file still exists.
  std::optional<test::ScopedEnv> trust_;
};

// The domain's server answers that nothing is published (404): a real first set-up.
TEST_F(QuestionsTest, FreshOrganisation) {
  const std::string domain = Domain();
  // The empty line after the domain is refused as a full name, so the question comes twice. The
  // later empty lines leave out the organisation name and the registry API URL, and the capital Y
  // counts as yes.
  Answer(domain + "\n\nAda Admin\nada@acme.example\n\nY\ny\ndid:web:registry.example\n\n");
  testing::Captured captured;
  auto info = CollectUserInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->domain, domain);
  EXPECT_EQ(info->did, "did:web:" + domain);
  EXPECT_TRUE(info->is_new_did);
  EXPECT_FALSE(info->existing_did_doc.has_value());
  EXPECT_EQ(info->display_name, "Ada Admin");
  EXPECT_EQ(info->email, "ada@acme.example");
  EXPECT_EQ(info->org_name, "");
  EXPECT_EQ(info->key_type, "org");
  EXPECT_EQ(info->profile_id, "active");
  EXPECT_TRUE(info->has_dnssec);
  EXPECT_EQ(info->trust_registry_did, "did:web:registry.example");
  EXPECT_EQ(info->trust_registry_api, "");
  // Scripted answers are not echoed, so each prompt runs straight into the next one. The whole
  // text is compared, which also fixes the order of the questions.
  EXPECT_EQ(captured.Out(),
            "Quorvane Setup — Business Identity\n" + Rule(50, kDoubleRule) +
                "\n  Domain name (e.g. example.com):   Checking for existing DID at " + domain +
                "...\n  No existing DID found — fresh install.\n"
                "  Full name:   This field is required.\n  Full name:   Email address: "
                "  Organisation name (optional):   Does " + domain + " have DNSSEC? [y/N] "
                "  Publish a TrustRegistry service in your DID document (a registry " + domain +
                " is a member of)? [y/N]     Trust Registry DID:     Trust Registry API URL (optional): ");
}

// A published document with an #active key: straight to the key purpose, no name, e-mail or organisation.
TEST_F(QuestionsTest, PublishedActiveKeyAddsAKey) {
  nginx_->PublishDid("", Document(nginx_->Did(), "#active"));
  // The spaces around 1 are dropped before the choice is compared. "hr-team" fails on the hyphen
  // and "2hr" on its leading digit, so "hr2" is the third name tried.
  Answer(Domain() + "\n 1 \nhr-team\n2hr\nhr2\nhr@acme.example\nHana R\n");
  testing::Captured captured;
  auto info = CollectUserInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_FALSE(info->is_new_did);
  ASSERT_TRUE(info->existing_did_doc.has_value());
  EXPECT_EQ(info->existing_did_doc->id, nginx_->Did());
  EXPECT_EQ(info->key_type, "department");
  EXPECT_EQ(info->profile_id, "hr2");
  EXPECT_EQ(info->email, "hr@acme.example");
  EXPECT_EQ(info->display_name, "Hana R");
  EXPECT_EQ(info->domain, Domain());
  const std::string out = captured.Out();
  EXPECT_THAT(out, HasSubstr("  Existing DID found with #active key.\n"
                             "  Adding a new key to the existing DID document.\n"));
  EXPECT_THAT(out, Not(HasSubstr("Organisation name")));
  const std::string invalid = "  Invalid: must start with letter, contain only lowercase letters/digits.\n";
  // Two refusals in a row, each followed by the question again, show that the loop ran for both
  // bad names.
  EXPECT_THAT(out, HasSubstr("letters/digits): " + invalid + "  Department name (one word, lowercase "
                             "letters/digits): " + invalid));
  EXPECT_THAT(out, HasSubstr("  Key ID: #hr2\n  Email address:   Full name: "));
}

// Runs the same published document through both answers to the fresh-document question: no keeps
// it and adds a key, yes drops it and asks the organisation questions.
TEST_F(QuestionsTest, PublishedWithoutActiveKeyAsksFirst) {
  nginx_->PublishDid("", Document(nginx_->Did(), "#sales"));
  {
    // "n" keeps the document, so the next line, 2, already answers the key purpose.
    Answer(Domain() + "\nn\n2\nnick\nn@acme.example\nNick\n");
    testing::Captured captured;
    auto info = CollectUserInfo();
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_THAT(captured.Out(), HasSubstr("  Existing DID found but no #active key.\n"
                                          "  Create fresh DID document? [y/N] "));
    EXPECT_FALSE(info->is_new_did);
    EXPECT_TRUE(info->existing_did_doc.has_value());
    EXPECT_EQ(info->key_type, "personal");
    EXPECT_EQ(info->profile_id, "nick");
  }
  // The last two empty lines answer the DNSSEC and registry questions with their default, no,
  // which is why has_dnssec is false and the registry DID is empty.
  Answer(Domain() + "\ny\nAda\nada@acme.example\nAcme\n\n\n");
  testing::Captured captured;
  auto info = CollectUserInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(info->is_new_did);
  EXPECT_FALSE(info->existing_did_doc.has_value());
  EXPECT_EQ(info->org_name, "Acme");
  EXPECT_FALSE(info->has_dnssec);
  EXPECT_EQ(info->trust_registry_did, "");
}

// Calls CollectKeyPurpose directly, so no domain is typed and no lookup is made; each case sets
// only the UserInfo fields it needs.
TEST_F(QuestionsTest, KeyPurposeChoices) {
  {
    // The capital B makes "Bob" an invalid label, so the profile id is generated: eight lowercase
    // hex digits. The second Bob is the full name.
    Answer("2\nBob\nb@x.example\nBob\n");
    testing::Captured captured;
    auto info = CollectKeyPurpose(setup::UserInfo{.domain = "x.example"});
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_THAT(info->profile_id, MatchesRegex("[0-9a-f]{8}"));
    EXPECT_THAT(captured.Out(), HasSubstr("  Auto-generated ID: " + info->profile_id + "\n  Key ID: #"));
  }
  {
    // One line is enough, since an unknown choice fails before any further question.
    Answer("3\n");
    testing::Captured captured;
    auto info = CollectKeyPurpose(setup::UserInfo{});
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), "invalid selection: 3");
  }
  {
    // The domain comes from the existing document when none was typed.
    Answer("1\nlegal\nl@acme.example\nLee\n");
    testing::Captured captured;
    // The id has path segments after the host, and only the host may become the domain.
    auto info = CollectKeyPurpose(setup::UserInfo{.existing_did_doc = didcore::DIDDocument{
                                                      .id = "did:web:acme.example:public:x"}});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->domain, "acme.example");
  }
  // The input ends at the department name: the error names the question.
  Answer("1\n");
  // Without more input the department loop has to end with an error and not keep asking. The error
  // quotes the prompt without its indentation and closing colon.
  EndInput();
  testing::Captured captured;
  auto info = CollectKeyPurpose(setup::UserInfo{});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(),
            "input ended before \"Department name (one word, lowercase letters/digits)\" was answered");
}

// Builds the home up in steps: no config.json, then one without an organisation DID, then a full
// home with did.json. The first two fail before any question, so they need no scripted answers.
TEST_F(QuestionsTest, ProfileUnderTheOrganisation) {
  {
    testing::Captured captured;
    auto info = CollectProfileInfo(home_.Path());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), "no config.json found — run 'quorvane-setup business --self-managed' first");
  }
  // The profile is of type org but has no "did", so the config loads and the search for the
  // organisation is what fails.
  home_.Write("config.json", R"({"profiles": {"x": {"keyType": "org"}}})");
  {
    testing::Captured captured;
    auto info = CollectProfileInfo(home_.Path());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), "no organisation DID found in existing configuration");
  }
  // The home directory's did.json is the document the keys go into, as the menu's addition takes it.
  const std::string did = "did:web:" + DeadDomain();
  home_.Write("config.json", R"({"profiles": {"active": {"did": ")" + did + R"(", "keyType": "org"}}})");
  home_.Write("did.json", Document(did, "#active"));
  Answer("1\nfinance\nf@acme.example\nFin\n");
  testing::Captured captured;
  auto info = CollectProfileInfo(home_.Path());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_TRUE(info->existing_did_doc.has_value());
  EXPECT_EQ(info->existing_did_doc->id, did);
  EXPECT_FALSE(info->is_new_did);
  EXPECT_EQ(info->did, did);
  EXPECT_EQ(info->profile_id, "finance");
  // substr(8) drops the eight characters of "did:web:", leaving the domain as the DID writes it,
  // with %3A before the port.
  EXPECT_THAT(captured.Out(), HasSubstr("  Quorvane — Add Staff / Department Profile\n" + Rule(50, kDoubleRule) +
                                        "\n  Organisation domain: " + did.substr(8) + "\n"));
}

}  // namespace
}  // namespace quorvane::setupcli
