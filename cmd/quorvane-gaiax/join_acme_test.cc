// join end to end as a user at a console runs it: the first run makes the #gx key, orders its certificate
// from pebble through the manual DNS-01 step, publishes, makes the claim and applies; the second collects
// the membership; the third finds the organisation a member.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-gaiax/join_fixture.h"
#include "internal/gaiax/sign.h"
#include "platform/text/strings.h"
#include "test/pebble_harness.h"
#include "test/pty.h"

namespace quorvane::gaiaxcli {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

class JoinAcmeTest : public testing::JoinFixture {
 protected:
  void SetUp() override {
    auto pebble = test::PebbleServer::Start();
    ASSERT_TRUE(pebble.has_value()) << pebble.error().Text();
    pebble_ = std::move(*pebble);
    JoinFixture::SetUp();
  }
  std::vector<std::filesystem::path> CaFiles() const override {
    std::vector<std::filesystem::path> files = JoinFixture::CaFiles();
    files.push_back(pebble_->CaFile());
    return files;
  }
  std::vector<std::string> AcmeEnv() const {
    return {"QUORVANE_ACME_DIRECTORY=" + pebble_->DirectoryUrl(), "QUORVANE_ACME_DNS_RESOLVERS=" + pebble_->DnsAddress()};
  }

  std::unique_ptr<test::PebbleServer> pebble_;
};

TEST_F(JoinAcmeTest, FirstRunAppliesSecondCollectsThirdIsAMember) {
  const std::vector<std::string> args = JoinArgs({"--registry", registry_->Did(), "--declare", "all", "--agree-tos"});
  auto started = test::PtyProcess::Start(test::ProgramPath("quorvane-gaiax"), args, Env(AcmeEnv()),
                                         {.columns = 200, .rows = 50});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  test::PtyProcess& join = **started;

  // The record to add, as a person reads it; added through the DNS server pebble asks, then Enter.
  constexpr std::string_view kRecordLine = "_acme-challenge.org.localhost  TXT  \"";
  ASSERT_TRUE(join.WaitForOutput("(Enter to continue without waiting) ", std::chrono::seconds(120))) << join.Output();
  const std::string& shown = join.Output();
  const std::size_t at = shown.find(kRecordLine);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::size_t from = at + kRecordLine.size();
  const std::string value = shown.substr(from, shown.find('"', from) - from);
  ASSERT_TRUE(pebble_->SetTXT("_acme-challenge.org.localhost.", value).has_value());
  join.Type("\r");
  const int status = join.Wait(std::chrono::seconds(300));
  const std::string out = text::ReplaceAll(join.Output(), "\r\n", "\n");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, AllOf(HasSubstr("  ✓ P-256 key #gx created in your Quorvane key store (it never leaves this "
                                   "machine)\n"),
                         HasSubstr("    Add this DNS record (TXT), then wait here:\n\n      " + std::string(kRecordLine)),
                         // Enter, or the poll that came first.
                         ::testing::AnyOf(HasSubstr("continuing.\n"), HasSubstr("seen.\n")),
                         HasSubstr("  ✓ DNS challenge answered; Let's Encrypt is checking it\n"),
                         HasSubstr("    You can now delete the TXT record for _acme-challenge.org.localhost.\n"),
                         HasSubstr("  ✓ certificate for org.localhost from Let's Encrypt (DNS-01), valid until "),
                         HasSubstr("  ✓ published #gx in https://org.localhost/.well-known/did.json"),
                         HasSubstr("  ✓ published 4 public copies at https://org.localhost/.well-known/gaia-x/\n"),
                         HasSubstr("  ✓ presentation signed with #active and submitted: all 5 automatic checks passed\n"
                                   "  … application app-1 is PENDING: an officer reviews it.\n")));

  // The #gx key on nginx is the one in the key folder, and the clearing house's digests are ours.
  auto key = gaiax::LoadOrCreateKey(KeyDir() / "gx-key.pem");
  ASSERT_TRUE(key.has_value() && !key->created);
  const std::string x(gaiax::PublicJWK(key->key.get()).value().StringAt("x"));
  EXPECT_THAT(Read(nginx_->DocRoot() / ".well-known/did.json"), HasSubstr(x));
  const gaiax::Wallet wallet = Wallet();
  const std::map<std::string, std::string> digests = house_->Digests();
  ASSERT_EQ(digests.size(), 3u);
  for (gaiax::Kind kind : {gaiax::Kind::kLRN, gaiax::Kind::kLegalPerson, gaiax::Kind::kTerms}) {
    const gaiax::Credential& c = wallet.creds.at(kind);
    EXPECT_EQ(digests.at(c.id), gaiax::DigestSRI(c.payload).value()) << c.id;
  }

  // Second run, the registry has approved: the certificate and claim are kept, the copies are up to date,
  // the membership comes in. No ACME server is needed any more.
  registry_->SetApplicationState("app-1", {.status = "approved"});
  test::RunResult second = Gaiax(args);
  ASSERT_EQ(second.exit_status, 0) << second.stdout_text << second.stderr_text;
  EXPECT_THAT(second.stdout_text,
              AllOf(HasSubstr("  ✓ key #gx found in your Quorvane key store\n"
                              "  ✓ certificate for org.localhost valid until "),
                    HasSubstr("  ✓ Compliance credential held, valid until "),
                    HasSubstr("  ✓ public copies up to date at https://org.localhost/.well-known/gaia-x/\n"),
                    HasSubstr("  ✓ approved: membership credential kept in your wallet\n"
                              "  ✓ ACTIVE (asked live)\n")));

  test::RunResult third = Gaiax(args);
  ASSERT_EQ(third.exit_status, 0) << third.stdout_text << third.stderr_text;
  EXPECT_THAT(third.stdout_text, ::testing::EndsWith("\n4 · Apply to " + registry_->Did() +
                                                     "\n  ✓ already a member: ACTIVE (asked live)\n"));
}

}  // namespace
}  // namespace quorvane::gaiaxcli
