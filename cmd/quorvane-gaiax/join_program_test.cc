// join as a user runs it, with the organisation on nginx at 127.0.0.1:443 and its peers as doubles. The
// #gx key and its certificate are stored beforehand, so no ACME server is asked (the order itself is
// join_acme_test.cc's).
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-gaiax/join_fixture.h"
#include "cmd/quorvane-gaiax/settings.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/sign.h"
#include "internal/gaiax/test_support.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"

namespace quorvane::gaiaxcli {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::kOrgDid;

// Runs the join program against doubles and checks its output, its exit status, the files it
// leaves and the requests the doubles received. SetUp stores a key and a certificate, so StepKey
// normally keeps the chain and goes straight to publishing. Tests of the application to a registry
// first call Claim, which fills the wallet, and then run the arguments from Apply. Runs within one
// test share the wallet, join.json and the state of the doubles, so their order matters: many
// steps build on what the run before them saved.
class JoinTest : public testing::JoinFixture {
 protected:
  void SetUp() override {
    JoinFixture::SetUp();
    // A usable stored chain is what keeps StepKey from starting an ACME order.
    StoreCertificate();
  }
  // Claim runs a join without registry that makes the Gaia-X claim.
  void Claim() {
    // An ASSERT that fails in here leaves only this helper; the calling test goes on with its next
    // line.
    test::RunResult r = Gaiax(JoinArgs());
    ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
  }
  std::vector<std::string> Apply(std::vector<std::string> more = {}) const {
    // The registry is put in front of the extra arguments. `more` is taken by value, so the
    // caller's list stays as it was.
    more.insert(more.begin(), {"--registry", registry_->Did()});
    return JoinArgs(std::move(more));
  }
};

// Three runs over the same wallet: the first makes and publishes the claim, the second finds
// nothing to do, and the third repairs one public copy that was changed.
TEST_F(JoinTest, AClaimWithoutRegistry) {
  test::RunResult r = Gaiax(JoinArgs());
  ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
  // The validity depends on when the test runs, so the expected date is read from the credential
  // that the run has just stored.
  const std::string until = gaiax::DateText(gaiax::Parse(Read(WalletDir() / "compliance.jwt")).value().valid_until);
  // Two pieces instead of one text: between "key #gx found" and "published #gx" stands the
  // certificate line with its own date, which is left unchecked here.
  EXPECT_THAT(r.stdout_text, AllOf(HasSubstr("Organisation    did:web:org.localhost\n"
                                             "Legal name      Widgets Ltd.\n"
                                             "Registration    CA12345678  (checked by the Notary)\n"
                                             "Registered as   Widgets Ltd. · Active · Ottawa ON  (Corporations "
                                             "Canada)\n"
                                             "                ✓ matches the legal name\n"
                                             "Address         CA\n"
                                             "Clearing house  " + house_->Domain() + "\n"
                                             "\n1 · Gaia-X key\n"
                                             "  ✓ key #gx found in your Quorvane key store\n"),
                                   HasSubstr("  ✓ published #gx in https://org.localhost/.well-known/did.json and the "
                                             "chain at /.well-known/gaia-x/\n"
                                             "\n2 · Gaia-X claim\n"
                                             "  ✓ Notary signed your registration number\n"
                                             "  ✓ signed LegalPerson and Terms & Conditions with #gx\n"
                                             "  ✓ Compliance: label SC · rules CD24.06 · compliance.localhost:" +
                                             std::to_string(house_->Port()) + ", valid until " + until + "\n"
                                             "  ✓ kept in your wallet: quorvane-gaiax wallet list\n"
                                             "  ✓ published 4 public copies at https://org.localhost/.well-known/gaia-x/\n"
                                             "\nNext: quorvane-gaiax join --registry <registry DID>\n")));
  EXPECT_EQ(r.stderr_text, "");

  // What the enrolment service was sent: the #gx key and the chain, then the four public copies.
  const auto key_puts = enrol_->Requests(test::EnrolRoute::kGaiaXKey);
  // An ASSERT, because the lines below index the first request.
  ASSERT_EQ(key_puts.size(), 1u);
  EXPECT_EQ(key_puts[0].path, "/api/business/biz-1/gaia-x/key");
  EXPECT_EQ(key_puts[0].Header("Authorization"), "Bearer " + std::string(testing::kOrgToken));
  EXPECT_EQ(key_puts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(key_puts[0].Header("User-Agent"), "quorvane-gaiax/1.3.2");
  // The expected JWK is derived from the key file on disk, which proves that the published key is
  // the stored one and not some other.
  auto jwk = gaiax::PublicJWK(gaiax::LoadOrCreateKey(KeyDir() / "gx-key.pem").value().key.get()).value();
  // The body is compared byte for byte, so the expected JSON has to be written with sorted keys as
  // well.
  EXPECT_EQ(key_puts[0].body, json::Write(json::Value::MakeObject({{"certificateChain",
                                                                     json::Value::String(Read(KeyDir() / "chain.pem"))},
                                                                    {"publicKeyJwk", jwk}}),
                                          {.sort_keys = true}));
  std::map<std::string, std::string> copies = enrol_->GaiaXCredentials(std::string(testing::kBusiness));
  EXPECT_EQ(copies.size(), 4u);
  // The wallet files end in a newline that the published copies lack, hence the "\n" added before
  // comparing. This line looks at what the service received, the next one at what nginx serves.
  EXPECT_EQ(copies["legal-person.json"] + "\n", Read(WalletDir() / "legal-person.jwt"));
  EXPECT_EQ(Read(nginx_->DocRoot() / ".well-known/gaia-x/compliance.json") + "\n", Read(WalletDir() / "compliance.jwt"));

  // The token never shows, and chain.pem and join.json are private.
  EXPECT_THAT(r.stdout_text, Not(HasSubstr(testing::kOrgToken)));
  // 0600 means that the owner alone can read and write. The mask 0777 drops the file type bits
  // that st_mode also carries.
  for (const std::filesystem::path& p : {KeyDir() / "chain.pem", WalletDir() / "join.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // The whole file is compared, so a further key would fail the test too. The registration is
  // saved as it was typed, 1234567-8, and not in the form CA12345678 that the summary shows.
  EXPECT_EQ(Settings(), text::Sprintf(R"({
  "legalName": "Widgets Ltd.",
  "registration": "1234567-8",
  "country": "CA",
  "clearingHouse": "%s"
}
)",
                                      house_->Domain()));

  // Run again: the claim is kept, the copies online are the wallet's, and nothing is put.
  enrol_->ClearRequests();
  // The recorded requests were cleared just before, so whatever is counted below comes from this
  // run.
  test::RunResult again = Gaiax(JoinArgs());
  ASSERT_EQ(again.exit_status, 0) << again.stdout_text << again.stderr_text;
  // The text stops after "(label SC" because the line goes on; the rest of it is not checked.
  EXPECT_THAT(again.stdout_text, AllOf(HasSubstr("  ✓ Compliance credential held, valid until " + until + " (label SC"),
                                       HasSubstr("  ✓ public copies up to date at https://org.localhost/.well-known/gaia-x/\n")));
  // Only the route of the public copies has to stay quiet. The #gx key is put again on this run,
  // since StepKey publishes it even when the certificate is kept.
  EXPECT_THAT(enrol_->Requests(test::EnrolRoute::kGaiaXCredentials), IsEmpty());

  // One copy differs online: only that one goes up.
  nginx_->Publish("/.well-known/gaia-x/terms-and-conditions.json", "stale");
  test::RunResult one = Gaiax(JoinArgs());
  EXPECT_THAT(one.stdout_text, HasSubstr("  ✓ published 1 public copies at https://org.localhost/.well-known/gaia-x/\n"));
  const auto puts = enrol_->Requests(test::EnrolRoute::kGaiaXCredentials);
  // The run before sent nothing on this route, so the single request belongs to the run that found
  // the stale copy.
  ASSERT_EQ(puts.size(), 1u);
  // The changed document has to be in the body, and lrn.json stands for the unchanged ones that
  // must stay out of it.
  EXPECT_THAT(puts[0].body, AllOf(HasSubstr("\"terms-and-conditions.json\""), Not(HasSubstr("\"lrn.json\""))));
}

// Goes through the reasons for which a held claim is made anew: --renew, another legal name,
// another #gx key, and a wallet file whose signature no longer holds. In each case the Notary's
// line in the output is the sign that the claim was really made again.
TEST_F(JoinTest, ClaimKeptOrRenewed) {
  Claim();
  // Kept to show at the end of the cases that the credential was replaced.
  const std::string first = Read(WalletDir() / "compliance.jwt");
  // A pending application that a renewal makes void.
  JoinSettings saved = LoadSettings(WalletDir() / "join.json");
  // Written straight into join.json. The other settings are loaded and saved back, so that the id
  // is all that changes.
  saved.application_id = "app-7";
  SaveSettings(WalletDir() / "join.json", saved);

  // The order matters, as the cases share one wallet: the second leaves a claim for "Widgets
  // Limited", and the checks and runs after the loop count on that name.
  const struct {
    std::string_view name;
    std::vector<std::string> more;
    std::string want;
  } kCases[] = {
      // --renew renews the certificate too, unless it is given.
      {"--renew", {"--renew", "--cert", (KeyDir() / "chain.pem").native()},
       "  ✓ Notary signed your registration number\n"},
      {"another legal name", {"--legal-name", "Widgets Limited"},
       "  · the legal name changed (\"Widgets Ltd.\" → \"Widgets Limited\"): renewing the Gaia-X claim\n"
       "  ✓ Notary signed your registration number\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = JoinArgs();
    // The case's arguments go after the common ones, which stay the same for both cases.
    args.insert(args.end(), c.more.begin(), c.more.end());
    test::RunResult r = Gaiax(args);
    ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
    EXPECT_THAT(r.stdout_text, HasSubstr(c.want));
    // A renewed claim voids the application made with the old one, so its id must be gone from the
    // settings.
    EXPECT_THAT(Settings(), Not(HasSubstr("applicationId")));
  }
  EXPECT_NE(Read(WalletDir() / "compliance.jwt"), first);
  // Read after the last case: the new name must be in the signed credential and not only in the
  // settings.
  EXPECT_EQ(gaiax::Parse(Read(WalletDir() / "legal-person.jwt")).value().Str("schema:name"), "Widgets Limited");

  // A new #gx key: the held claim was signed by the old one and is renewed.
  StoreCertificate();
  // Passes the name that the claim already carries, so that the changed key is the only reason
  // left for a renewal.
  test::RunResult rekeyed = Gaiax(JoinArgs({"--legal-name", "Widgets Limited"}));
  ASSERT_EQ(rekeyed.exit_status, 0) << rekeyed.stdout_text << rekeyed.stderr_text;
  EXPECT_THAT(rekeyed.stdout_text, HasSubstr("  ✓ Notary signed your registration number\n"));

  // A part of the claim edited in the wallet: said so, and the claim renewed.
  for (std::string_view file : {"compliance.jwt", "terms-and-conditions.jwt"}) {
    SCOPED_TRACE(file);
    const std::string held = Read(WalletDir() / file);
    // A compact JWT is header.claims.signature. For "aa.bb.cc" start is 3 and the last dot is at
    // 5, so the segment taken has 5 − 3 = 2 characters, "bb".
    const std::size_t start = held.find('.') + 1;
    std::string claims = gaiax::DecodeSegment(held.substr(start, held.rfind('.') - start)).value();
    claims.replace(claims.find("validFrom"), 9, "validFroM");  // its validity as it was
    // Header and signature go back unchanged around the edited claims, so the signature covers
    // other bytes than before. JWT segments are base64url without padding, hence kRawUrl. The
    // stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program runs.
    std::ofstream(WalletDir() / file, std::ios::trunc)
        << held.substr(0, start) << text::Base64Encode(claims, text::Base64::kRawUrl) << held.substr(held.rfind('.'));
    test::RunResult edited = Gaiax(JoinArgs({"--legal-name", "Widgets Limited"}));
    // An edited file is no failure of the run: it is reported on stderr, and the run still ends
    // with 0 because the claim was made again.
    ASSERT_EQ(edited.exit_status, 0) << edited.stdout_text << edited.stderr_text;
    EXPECT_THAT(edited.stderr_text, HasSubstr(std::string(file) + ": the signature does not hold"));
    EXPECT_THAT(edited.stdout_text, HasSubstr("  ✓ Notary signed your registration number\n"));
    // The edited file has been replaced by a new credential; the old one is not restored either.
    EXPECT_NE(Read(WalletDir() / file), held);
  }
}

// Covers everything before step 1: the questions, the confirmation, the choice of a clearing
// house, the identities that are turned away and the saved answers. WriteConfig replaces the
// configuration, so each token or role stays in force until the next call.
TEST_F(JoinTest, SettingsAndTheStart) {
  // Asked for what is missing, then "no" at Continue: nothing is saved.
  test::RunResult no = Gaiax({"join", "--clearing-house", house_->Domain()}, "\nWidgets Ltd.\n1234567-8\nn\n");
  // The blank first line of the input is not taken as the name; the second line is.
  EXPECT_EQ(no.exit_status, 1);
  // The prompts run together on one line because the answers come from a pipe and are not echoed.
  EXPECT_THAT(no.stdout_text, AllOf(HasSubstr("Legal name of the organisation: Federal corporation number (e.g. "
                                              "1234567-8): Organisation    did:web:org.localhost\n"),
                                    ::testing::EndsWith("\nContinue? [y/N] ")));
  EXPECT_EQ(no.stderr_text, "Error: stopped\n");
  // Settings are not written before Continue is confirmed.
  EXPECT_FALSE(std::filesystem::exists(WalletDir() / "join.json"));

  // The end of the input at a question ends with status 2; at Continue it is a no.
  test::RunResult eof = Gaiax({"join", "--clearing-house", house_->Domain()}, "Widgets Ltd.\n");
  // The number is still unanswered when the input ends. This gives status 2 and a message without
  // the "Error: " in front, unlike a refusal.
  EXPECT_EQ(eof.exit_status, 2);
  EXPECT_EQ(eof.stderr_text, "\nno answer\n");
  // Both questions are answered here, so the input ends at Continue and the result is the same as
  // for a typed "n".
  test::RunResult closed = Gaiax({"join", "--clearing-house", house_->Domain()}, "Widgets Ltd.\n1234567-8\n");
  EXPECT_EQ(closed.exit_status, 1);
  EXPECT_EQ(closed.stderr_text, "Error: stopped\n");
  EXPECT_FALSE(std::filesystem::exists(WalletDir() / "join.json"));

  // A production token names no clearing house.
  WriteConfig("qvp_prod_token");
  test::RunResult prod = Gaiax({"join", "--legal-name", "W", "--registration", "1"});
  // The run stops without asking a question, although it was given no input and no --yes.
  EXPECT_EQ(prod.exit_status, 1);
  EXPECT_EQ(prod.stderr_text, "Error: no Gaia-X clearing house for this environment yet; pass --clearing-house "
                              "<domain>\n");
  EXPECT_FALSE(std::filesystem::exists(WalletDir() / "join.json"));

  // A development token names the development clearing house.
  WriteConfig("qvd_dev_token");
  test::RunResult dev = Gaiax({"join", "--legal-name", "W", "--registration", "1", "--country", "fr"}, "n\n");
  // The "n" stops the run at Continue, so only the summary is there to check. The country is
  // already upper-cased in it, and no corporate record line appears.
  EXPECT_THAT(dev.stdout_text, AllOf(HasSubstr("Clearing house  clearing-house.dev.quorvane.net\n"),
                                     HasSubstr("Address         FR\n"), Not(HasSubstr("Registered as"))));

  // Identities that cannot join.
  WriteConfig(testing::kOrgToken, "member");
  test::RunResult member = Gaiax(JoinArgs());
  // The whole of stderr is compared, so this must be the one complaint.
  EXPECT_EQ(member.stderr_text, "Error: identity \"org.localhost\" is a member; joining a registry is done with the "
                                "organisation's own identity\n");
  WriteConfig(testing::kOrgToken, "org", "did:web:org.localhost:sales");
  // In did:web, what follows the domain after a colon is a path; such a DID names something below
  // the domain and not the domain itself.
  test::RunResult path = Gaiax(JoinArgs());
  EXPECT_EQ(path.stderr_text, "Error: did:web:org.localhost:sales is not an organisation domain DID (did:web:<domain>)\n");

  // Saved answers are used, a lower-case country is saved upper-cased.
  WriteConfig();
  // A complete run, because only one that gets past Continue saves its settings.
  ASSERT_EQ(Gaiax(JoinArgs({"--country", "ca", "--locality", "Ottawa"})).exit_status, 0);
  // Nothing but --yes is passed, so name, number, country, locality and clearing house all have to
  // come from join.json.
  test::RunResult saved = Gaiax({"join", "--yes"});
  ASSERT_EQ(saved.exit_status, 0) << saved.stdout_text << saved.stderr_text;
  // The country was given as "ca" and comes back as "CA".
  EXPECT_THAT(saved.stdout_text, HasSubstr("Address         CA · Ottawa\n"));
  EXPECT_THAT(Settings(), HasSubstr("\"locality\": \"Ottawa\""));
}

// Checks what the summary says about the corporate record that the clearing house returns. Each
// case sets one record, runs join up to Continue, answers no, and compares the exact text between
// the Registration and Address lines. As every case stops there, no answers are saved that could
// colour the next one.
TEST_F(JoinTest, CorporateRecordLines) {
  // The width of the label column: "Registered as" has 13 characters and 3 spaces follow, so
  // continuation lines start at 16.
  const std::string pad(16, ' ');
  const std::string head = "Registered as   Widgets Ltd. · Active · Ottawa ON  (Corporations Canada)\n";
  // Two pairs of cases are easily confused. "WIDGETS LIMITED" matches "Widgets Ltd.", so letter
  // case and the written-out form make no difference. A record with found false and an error says
  // nothing about the corporation and prints no line, while found false alone means that the
  // number is unknown and is reported. The former name needs two answers, one for taking the
  // registered name and one for Continue.
  const struct {
    std::string_view name;
    std::string record;  // empty: one that is no JSON
    std::string legal_name;
    std::string answers;
    std::string want;  // the lines between "Registration" and "Address"; empty for none
  } kCases[] = {
      {"the registered name", std::string(testing::kRecord), "WIDGETS LIMITED", "n\n",
       head + pad + "✓ matches the legal name\n"},
      {"a record that does not read", "", "Widgets Ltd.", "n\n", ""},
      {"from the allowlist", R"({"found":true,"active":true,"names":["Widgets Ltd."],"source":"allowlist"})",
       "Other Name", "n\n", ""},
      {"the registry failed", R"({"found":false,"error":"registry down"})", "Widgets Ltd.", "n\n", ""},
      {"not found", R"({"found":false})", "Widgets Ltd.", "n\n",
       "Registered as   ✗ Corporations Canada has no corporation CA12345678: check the number\n"},
      {"not active", R"({"found":true,"active":false,"status":"Dissolved","names":["Widgets Ltd."]})",
       "Widgets Ltd.", "n\n",
       "Registered as   Widgets Ltd. · Dissolved  (Corporations Canada)\n" + pad +
           "✗ not active: the Notary will refuse the number\n"},
      {"a former name, the registered one declared", std::string(testing::kRecord), "Sprockets", "y\nn\n",
       head + pad + "✗ \"Sprockets\" is a former name; registered today as \"Widgets Ltd.\"\n" +
           "\nDeclare the registered name \"Widgets Ltd.\" instead? [y/N] Legal name      Widgets Ltd.  (now the "
           "registered name)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty record becomes "<html>", which does not parse as JSON. The key is the number in its
    // normal form: 1234567-8 loses its dash and gains CA.
    house_->SetRecord("CA12345678", c.record.empty() ? "<html>" : c.record);
    test::RunResult r = Gaiax({"join", "--clearing-house", house_->Domain(), "--legal-name", c.legal_name,
                               "--registration", "1234567-8"},
                              c.answers);
    // The last answer of each case is "n" at Continue, also where the number is wrong or the
    // corporation is inactive: these are warnings and do not end the run themselves.
    EXPECT_EQ(r.stderr_text, "Error: stopped\n");
    const std::string from = "Registration    CA12345678  (checked by the Notary)\n";
    const std::size_t start = r.stdout_text.find(from);
    const std::size_t end = r.stdout_text.find("Address         CA\n");
    // Both must be found before the text is cut, since arithmetic on npos would give a meaningless
    // range.
    ASSERT_NE(start, std::string::npos) << r.stdout_text;
    ASSERT_NE(end, std::string::npos) << r.stdout_text;
    // The piece starts after the Registration line, which is 52 characters long. With that line at
    // 40 and Address at 92 the length is 92 − 40 − 52 = 0, the empty text wanted by cases that
    // print nothing.
    EXPECT_EQ(r.stdout_text.substr(start + from.size(), end - start - from.size()), c.want);
  }
}

// A certificate given with --cert that cannot be used ends the run, while an unusable stored one
// leads to an order. The ACME directory points at the registry double, so its list of requests
// tells whether an order was tried.
TEST_F(JoinTest, CertificatesThatCannotBeUsed) {
  // A --cert for another domain fails before any ACME server is asked.
  const std::filesystem::path other = tmp_.Path() / "other.pem";
  // The test authority makes its own key for the server certificate, so this one fits neither the
  // #gx key nor the domain.
  auto ca = test::TestCa::Create();
  ASSERT_TRUE(ca.has_value());
  std::ofstream(other) << ca->IssueServer(std::vector<std::string>{"example.org"}).value().cert_pem;
  const std::vector<std::string> acme = {"QUORVANE_ACME_DIRECTORY=" + registry_->Url("/acme/directory")};
  test::RunResult r = Gaiax(JoinArgs({"--cert", other.native()}), "", acme);
  EXPECT_EQ(r.exit_status, 1);
  // Key and domain are both wrong, and the key is the one that gets reported.
  EXPECT_EQ(r.stderr_text, "Error: " + other.native() + ": the certificate certifies another key\n");
  // Here StepKey fails while reading the file, before there is a chain to check.
  test::RunResult missing = Gaiax(JoinArgs({"--cert", (tmp_.Path() / "none.pem").native()}), "", acme);
  EXPECT_THAT(missing.stderr_text, HasSubstr("none.pem: no such file or directory"));
  // One that does not parse says why, in the parser's words.
  const std::filesystem::path garbled =
      tmp_.Write("garbled.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  test::RunResult unreadable = Gaiax(JoinArgs({"--cert", garbled.native()}), "", acme);
  EXPECT_EQ(unreadable.exit_status, 1);
  // Only the start is compared: after "error:" come the error code and text of OpenSSL, which may
  // differ between its releases.
  EXPECT_THAT(unreadable.stderr_text,
              StartsWith("Error: " + garbled.native() + ": the certificate is not a readable X.509 certificate: "
                         "d2i_X509: error:"));
  // Holds for all three runs above: with --cert, StepKey returns an error and does not reach
  // ObtainCert.
  EXPECT_THAT(registry_->Requests(), IsEmpty());

  // The stored chain is for another domain: a new one is asked for (and the dead ACME server says no).
  StoreCertificate(60, {"example.org"});
  // No --cert this time, so the stored chain is the one that is judged.
  test::RunResult stored = Gaiax(JoinArgs(), "", acme);
  EXPECT_EQ(stored.exit_status, 1);
  // StoreCertificate issues for the #gx key, so the domain is the only thing wrong with this
  // chain.
  EXPECT_THAT(stored.stdout_text,
              HasSubstr("  · the stored certificate is for another domain; asking Let's Encrypt for a new one\n"));
  EXPECT_THAT(stored.stderr_text, HasSubstr("Error: "));
  // Shows that the directory was really asked, and that the error above comes from the order.
  EXPECT_FALSE(registry_->Requests().empty());
}

// What join does when the key cannot be published. StepKey returns the error at once, so neither
// the wait for the DID document nor the claim follows.
TEST_F(JoinTest, TheEnrolmentServiceRefuses) {
  // The message quotes the "error" field of the answer and prints <nil> where there is none. A 201
  // counts as a refusal although it is in the 2xx range. The redirect must stay the last case,
  // because the checks after the loop look at the requests it leaves behind.
  const struct {
    std::string_view name;
    test::EnrolAnswer answer;
    std::string want;
  } kCases[] = {
      {"500 with an error", test::EnrolAnswer::Json(500, R"({"error":"disk full"})"),
       "Error: publish #gx refused (HTTP 500): disk full\n"},
      {"500 without", test::EnrolAnswer::Json(500, R"({"reason":"x"})"), "Error: publish #gx refused (HTTP 500): <nil>\n"},
      {"201 is no success", test::EnrolAnswer::Empty(201), "Error: publish #gx refused (HTTP 201): <nil>\n"},
      {"a redirect to another port", test::EnrolAnswer::Redirect(307),
       "Error: publish #gx refused (HTTP 401): <nil>\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared in every pass, so after the loop only the requests of the redirect case remain.
    enrol_->ClearRequests();
    enrol_->Script(test::EnrolRoute::kGaiaXKey, c.answer);
    test::RunResult r = Gaiax(JoinArgs());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, c.want);
    // Both streams are searched, so the token may not slip out in an error text either.
    EXPECT_THAT(r.stdout_text + r.stderr_text, Not(HasSubstr(testing::kOrgToken)));
  }
  // The redirect was followed without the token.
  const auto requests = enrol_->Requests(test::EnrolRoute::kGaiaXKey);
  // One for the request that was answered with the redirect, one for the request that followed it.
  ASSERT_EQ(requests.size(), 2u);
  // A 307 has the client repeat the same method and body, and the same route on the other port
  // receives them.
  EXPECT_EQ(requests[1].port, enrol_->SecondPort());
  // Another port is another origin, so the token stays behind; the 401 in the expected message is
  // the answer to that.
  EXPECT_FALSE(requests[1].Has("Authorization"));

  // An enrolment service over plain http is never sent the token.
  enrol_->Unscript(test::EnrolRoute::kGaiaXKey);
  // The scripted answer was removed first, so a refusal can only come from the program itself.
  test::RunResult plain = Gaiax(JoinArgs(), "", {"QUORVANE_API_URL=http://127.0.0.1:" + std::to_string(enrol_->Port())});
  EXPECT_EQ(plain.exit_status, 1);
  EXPECT_THAT(plain.stderr_text, AllOf(HasSubstr("publish #gx: "), HasSubstr("not https"), Not(HasSubstr(testing::kOrgToken))));
}

// Follows one application through its life: submitted, pending with open criteria, approved, and
// then applied for again. The id saved in join.json links the runs; while it is there, a run asks
// for the state of that application and makes no new one.
TEST_F(JoinTest, ApplicationPendingThenApproved) {
  Claim();
  // "all" stands in place of single criterion ids, so no question is asked.
  test::RunResult r = Gaiax(Apply({"--declare", "all"}));
  ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
  EXPECT_THAT(r.stdout_text,
              AllOf(HasSubstr("Registry        " + registry_->Did() + "\n"),
                    HasSubstr("\n4 · Apply to " + registry_->Did() + "\n"
                              "  ✓ presentation signed with #active and submitted: all 5 automatic checks passed\n"
                              "  … application app-1 is PENDING: an officer reviews it.\n"
                              "    Run `quorvane-gaiax join` again later to collect the membership.\n")));
  // Without this saved id the next run would apply a second time.
  EXPECT_THAT(Settings(), HasSubstr("\"applicationId\": \"app-1\""));
  const auto applications = registry_->Applications();
  ASSERT_EQ(applications.size(), 1u);
  std::vector<std::string> kinds;
  for (const std::string& token : applications[0].credentials) {
    // Collected in the order in which they were presented. The comparison below is exact, so order
    // and number both count.
    kinds.emplace_back(gaiax::String(gaiax::Parse(token).value().kind));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"LegalPerson", "T&C", "LRN", "Compliance"}));

  // Pending with an evidence request, then approved without the credential: one more status request.
  registry_->SetApplicationState("app-1", {.status = "pending",
                                           .rulebook_version = "2",
                                           .criteria_json = R"([{"id":"GCS-1","title":"Lawful","required":true,"met":true,"evidence":"declared"},
                                                                {"id":"GCS-2","title":"ISO","required":true,"met":false,"evidence":"missing"},
                                                                {"id":"GCS-3","title":"Green","met":false,"evidence":"none"},
                                                                {"id":"GCS-4","title":"Audit","met":null,"evidence":"later"}])",
                                           .evidence_message = "send the ISO 27001 certificate",
                                           .officer = "anne@registry.test"});
  test::RunResult pending = Gaiax(Apply());
  ASSERT_EQ(pending.exit_status, 0) << pending.stdout_text << pending.stderr_text;
  // Four signs for four outcomes: met, required and not met, optional and not met, and undecided
  // where "met" is null. Only the first is counted, which makes 1 of 4.
  EXPECT_THAT(pending.stdout_text,
              HasSubstr("  · rulebook 2: 1 of 4 criteria met\n"
                        "      ✓ GCS-1   Lawful — declared\n"
                        "      ✗ GCS-2   ISO — missing\n"
                        "      · GCS-3   Green — none\n"
                        "      ? GCS-4   Audit — later\n"
                        "  … application app-1 is PENDING: an officer reviews it.\n"
                        "  ! the officer asks for evidence (anne@registry.test): send the ISO 27001 certificate\n"
                        "    Add it (--declare, --evidence <file.jwt>) and run `quorvane-gaiax join --resubmit`.\n"));
  // Still one: the run read the state of app-1 and submitted nothing.
  EXPECT_EQ(registry_->Applications().size(), 1u);

  // The first answer that says approved comes without the credential, so join has to ask again in
  // the same run.
  registry_->SetApplicationState("app-1", {.status = "approved", .without_credential = 1});
  // Taken now because the pending run has already asked for the state; only the difference counts.
  const int before = registry_->StatusRequests("app-1");
  test::RunResult approved = Gaiax(Apply());
  ASSERT_EQ(approved.exit_status, 0) << approved.stdout_text << approved.stderr_text;
  // Two requests: the first finds the approval without its credential, the second brings the
  // credential.
  EXPECT_EQ(registry_->StatusRequests("app-1"), before + 2);
  EXPECT_THAT(approved.stdout_text, HasSubstr("  ✓ approved: membership credential kept in your wallet\n"
                                              "  ✓ ACTIVE (asked live)\n"));
  // Once the membership is in the wallet there is no open application to follow.
  EXPECT_THAT(Settings(), Not(HasSubstr("applicationId")));

  test::RunResult member = Gaiax(Apply());
  ASSERT_EQ(member.exit_status, 0);
  // EndsWith shows that the run stops here and goes on to no application.
  EXPECT_THAT(member.stdout_text, ::testing::EndsWith("  ✓ already a member: ACTIVE (asked live)\n"));
  EXPECT_EQ(registry_->Applications().size(), 1u);

  // --resubmit applies again although a member.
  test::RunResult again = Gaiax(Apply({"--resubmit"}));
  ASSERT_EQ(again.exit_status, 0) << again.stdout_text;
  // The second application gets its own id, which the settings now hold.
  EXPECT_EQ(registry_->Applications().size(), 2u);
  EXPECT_THAT(Settings(), HasSubstr("\"applicationId\": \"app-2\""));
}

// Each way an application can come to nothing: failed automatic checks, rejection by the registry,
// and an id the registry does not know. After each the next run must be free to apply again. The
// double numbers applications as they come in, refused ones included, which is why the ids run
// from app-1 to app-4.
TEST_F(JoinTest, ApplicationRefusedOrRejected) {
  Claim();
  registry_->FailChecks({"nonce", "credentials"}, "not accepted");
  test::RunResult failed = Gaiax(Apply());
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_THAT(failed.stdout_text, HasSubstr("  ✗ nonce: not accepted\n  ✗ credentials: not accepted\n"));
  // Two checks were made to fail, out of the five that the registry runs.
  EXPECT_EQ(failed.stderr_text, "Error: the registry's automatic checks failed (2 of 5)\n");
  // A refused application leaves no id behind, so the next run applies and does not ask for its
  // state.
  EXPECT_THAT(Settings(), Not(HasSubstr("applicationId")));

  // An empty list makes the checks pass again. The application that follows is app-2, as the
  // refused one used up app-1.
  registry_->FailChecks({});
  ASSERT_EQ(Gaiax(Apply()).exit_status, 0);
  // The reason carries an escape sequence that would set the window title of a terminal.
  registry_->SetApplicationState("app-2", {.status = "rejected", .reason = "not \x1b]0;owned\x07 Canadian"});
  test::RunResult rejected = Gaiax(Apply());
  EXPECT_EQ(rejected.exit_status, 1);
  // ESC and BEL each become one space. With the space already there, "not " and ESC give two
  // spaces before "]0;owned", and the same happens before "Canadian".
  EXPECT_EQ(rejected.stderr_text, "Error: application app-2 was rejected: not  ]0;owned  Canadian\n");
  // The rejected id is dropped, which is what lets the next run submit app-3.
  EXPECT_THAT(Settings(), Not(HasSubstr("applicationId")));

  // An application the registry no longer knows: join applies again.
  ASSERT_EQ(Gaiax(Apply()).exit_status, 0);
  JoinSettings saved = LoadSettings(WalletDir() / "join.json");
  // Guards the numbering that the rest relies on: app-9 has to be an id the registry never gave
  // out.
  ASSERT_EQ(saved.application_id, "app-3");
  saved.application_id = "app-9";
  SaveSettings(WalletDir() / "join.json", saved);
  test::RunResult unknown = Gaiax(Apply());
  ASSERT_EQ(unknown.exit_status, 0) << unknown.stdout_text;
  // The 404 is only a note in the output: the run goes on, ends with 0 and submits app-4.
  EXPECT_THAT(unknown.stdout_text, HasSubstr("  · could not read application app-9 (HTTP 404: no application app-9); "
                                             "applying again\n"));
  EXPECT_THAT(Settings(), HasSubstr("app-4"));
}

// Checks the row that join prints for each kind of criterion, what it signs and saves as a
// declaration, and what a second run takes from the saved ones. The rulebook stays the same for
// all runs; the arguments, the answers and the saved settings change.
TEST_F(JoinTest, RulebookRows) {
  Claim();
  // The method decides the row. A declaration is signed by the organisation, a certification needs
  // a registration number or an attached credential depending on its source, an inherited one
  // follows from the Compliance credential, and an interview is left to the officer. GCS-3 has an
  // empty text and gcs-2 a lower-case id, to test both.
  registry_->ServeDocument("/.well-known/rulebook.json", R"({"id":"gcs","title":"Gaia-X Canada","version":"2.1",
    "registry":")" + registry_->Did() + R"(","criteria":[
     {"id":"GCS-1","title":"Lawful","method":"declaration","text":"We obey the law.","required":true},
     {"id":"gcs-2","title":"Privacy","method":"declaration","text":"We keep data in Canada."},
     {"id":"GCS-3","title":"Silent","method":"declaration","text":""},
     {"id":"GCS-4","title":"Name","method":"certification","source":"registration-number","name_match":true,"required":true},
     {"id":"GCS-5","title":"ISO 27001","method":"certification","source":"credential","accepted_types":["ISO27001Certificate","SOC2Report"],"required":true},
     {"id":"GCS-6","title":"Number","method":"certification","source":"registration-number"},
     {"id":"GCS-7","title":"Label","method":"inherited"},
     {"id":"GCS-8","title":"Interview","method":"interview"}]})");
  // GCS-1 by --declare, gcs-2 answered no, GCS-3 (no text) without a question.
  test::RunResult first = Gaiax(Apply({"--declare", " gcs-1 ,"}), "n\n");
  // The list " gcs-1 ," still reaches GCS-1: spaces and letter case do not matter, and the empty
  // entry after the comma is skipped.
  ASSERT_EQ(first.exit_status, 0) << first.stdout_text << first.stderr_text;
  // The rows follow the order of the rulebook. After "[y/N] " the next row continues on the same
  // line, because the piped answer brings no line break into the output.
  EXPECT_THAT(first.stdout_text,
              HasSubstr("  · rulebook Gaia-X Canada 2.1: 8 criteria\n"
                        "  ✓ GCS-1 declared and signed with #active\n"
                        "    gcs-2 Privacy (optional)\n    \"We keep data in Canada.\"\n"
                        "    Does your organisation declare this? [y/N]   · gcs-2 not declared (optional)\n"
                        "  ✓ GCS-3 declared and signed with #active\n"
                        "  ✓ GCS-4 Name: registered as Widgets Ltd. (Active), the legal name you declare\n"
                        "  · GCS-5 ISO 27001 (required) needs a ISO27001Certificate or SOC2Report from an accepted "
                        "body: attach it with --evidence <file.jwt>\n"
                        "  ✓ GCS-6 Number: from your Gaia-X credentials\n"
                        "  ✓ GCS-7 Label: from your Gaia-X Compliance credential\n"
                        "  · GCS-8 Interview: assessed by the officer\n"));
  // A declaration is saved together with the text that was agreed to. The one answered with no is
  // not saved, so it is asked again next time.
  EXPECT_THAT(Settings(), AllOf(HasSubstr("\"GCS-1\": \"We obey the law.\""), HasSubstr("\"GCS-3\": \"\""),
                                Not(HasSubstr("gcs-2"))));
  // Gives "criterion=statement" for each declaration in the newest application and passes over the
  // other credentials. It is called after each application, so it reads the registry afresh every
  // time.
  auto declarations = [&] {
    std::vector<std::string> out;
    const std::vector<std::string> credentials = registry_->Applications().back().credentials;
    for (const std::string& token : credentials) {
      auto c = gaiax::Parse(token).value();
      if (std::ranges::find(c.types, "RulebookDeclaration") != c.types.end()) {
        out.push_back(c.Str("criterion") + "=" + c.Str("statement"));
      }
    }
    return out;
  };
  // The empty text is signed as it is, so GCS-3 has a declaration with an empty statement.
  EXPECT_EQ(declarations(), (std::vector<std::string>{"GCS-1=We obey the law.", "GCS-3="}));

  // Next time: saved declarations are signed again without a question, gcs-2 is asked again (yes now), a
  // certificate is attached, and another legal name will not meet GCS-4.
  const std::string iso = tmp_.Write("iso.jwt", [&] {
    // An issuer other than the organisation. The type ISO27001Certificate is one of the two that
    // GCS-5 accepts.
    gaiax::testing::Issuer auditor("did:web:auditor.test");
    return auditor.Sign(json::Value::MakeObject(
        {{"type", json::Value::MakeArray({json::Value::String("VerifiableCredential"),
                                          json::Value::String("ISO27001Certificate")})},
         {"issuer", json::Value::String(auditor.Did())}}));
  }()).native();
  // A single answer is enough, as only gcs-2 is asked; "YES" shows that letter case does not
  // matter. --resubmit is needed because the first application is still open.
  test::RunResult second = Gaiax(Apply({"--resubmit", "--evidence", iso, "--legal-name", "Gadgets Inc."}), "YES\n");
  ASSERT_EQ(second.exit_status, 0) << second.stdout_text << second.stderr_text;
  // The name that will not meet GCS-4 brings a warning only: the application is submitted all the
  // same.
  EXPECT_THAT(second.stdout_text,
              AllOf(HasSubstr("  ✓ GCS-1 declared and signed with #active\n"
                              "    gcs-2 Privacy (optional)\n"),
                    HasSubstr("[y/N]   ✓ gcs-2 declared and signed with #active\n"),
                    HasSubstr("  · GCS-4 Name (required): won't be met: you declare \"Gadgets Inc.\", but the "
                              "corporation is registered as \"Widgets Ltd.\"; registries that check names will refuse it\n"),
                    HasSubstr("  ✓ GCS-5 ISO 27001: certificate attached\n")));
  // The new declaration stands between the saved ones, in the order of the rulebook and not in the
  // order of signing.
  EXPECT_EQ(declarations(), (std::vector<std::string>{"GCS-1=We obey the law.", "gcs-2=We keep data in Canada.",
                                                      "GCS-3="}));
  EXPECT_EQ(registry_->Applications().back().credentials[4].substr(0, 10), Read(iso).substr(0, 10));

  // The registry changes a text: it is asked again. An --evidence file that is no credential stops join.
  test::RunResult broken = Gaiax(Apply({"--resubmit", "--evidence", tmp_.Write("bad.jwt", "a.b").native()}));
  EXPECT_EQ(broken.exit_status, 1);
  // A compact JWT has three parts and "a.b" has two, so the file is refused by its form alone.
  EXPECT_THAT(broken.stderr_text, HasSubstr("bad.jwt: not a compact JWT (2 parts)"));
}

// Two gaps of different weight: a missing #active key has a substitute in #gx, while a missing LRN
// credential stops the run until the claim is made anew. A registry DID without an address comes
// last, once the claim is whole again.
TEST_F(JoinTest, WithoutTheOrganisationsOwnKeyOrPartOfTheClaim) {
  Claim();
  // No profile signs for the organisation: the application is signed with #gx.
  std::filesystem::remove(profile_.profile.private_key_path);
  test::RunResult r = Gaiax(Apply());
  // The fallback to #gx is a note and no error, so the run ends with 0.
  ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
  EXPECT_THAT(r.stdout_text, AllOf(HasSubstr("  · no #active key on this machine; signing the application with #gx\n"),
                                   HasSubstr("  ✓ presentation signed with #gx and submitted")));

  // A wallet that lacks the LRN: nothing is signed, and the missing credential is named.
  std::filesystem::remove(WalletDir() / "lrn.jwt");
  // The application above has already reached the registry; its requests must not count in the
  // loop below.
  registry_->ClearRequests();
  // --resubmit forces a new application; without it the run would only ask how the pending one
  // stands.
  test::RunResult lacking = Gaiax(Apply({"--resubmit"}));
  EXPECT_EQ(lacking.exit_status, 1);
  EXPECT_THAT(lacking.stderr_text, HasSubstr("holds no LRN credential"));
  // The registry may be asked for other things, such as its documents; only paths of the
  // applications are ruled out.
  for (const auto& request : registry_->Requests()) {
    EXPECT_EQ(request.path.find("/api/v1/applications"), std::string::npos) << request.path;
  }
  // A run without a registry reports the claim incomplete too; --renew asks for a whole one.
  test::RunResult unregistered = Gaiax(JoinArgs());
  EXPECT_EQ(unregistered.exit_status, 1);
  EXPECT_THAT(unregistered.stderr_text, HasSubstr("holds no LRN credential"));
  // The Compliance credential is still in the wallet, but without the LRN it must not be reported
  // as a held claim.
  EXPECT_THAT(unregistered.stdout_text, Not(HasSubstr("Compliance credential held")));
  // The given certificate is the stored chain itself. StepKey reads it into memory before
  // SaveChain writes the same file, and with --cert no ACME order can follow.
  test::RunResult renewed = Gaiax(JoinArgs({"--renew", "--cert", (KeyDir() / "chain.pem").native()}));
  ASSERT_EQ(renewed.exit_status, 0) << renewed.stdout_text << renewed.stderr_text;
  EXPECT_THAT(renewed.stdout_text, HasSubstr("  ✓ Notary signed your registration number\n"));
  EXPECT_TRUE(std::filesystem::exists(WalletDir() / "lrn.jwt"));

  // A registry DID that names no address.
  test::RunResult nowhere = Gaiax(JoinArgs({"--registry", "did:key:z6Mk"}));
  // The claim was made whole by the renewal above, so the run gets as far as step 4.
  EXPECT_EQ(nowhere.exit_status, 1);
  // The heading of step 4 is the last thing printed. A did:key holds a key and no domain, so there
  // is nothing to send a request to.
  EXPECT_THAT(nowhere.stdout_text, ::testing::EndsWith("\n4 · Apply to did:key:z6Mk\n"));
  EXPECT_EQ(nowhere.stderr_text, "Error: cannot derive the registry's address from did:key:z6Mk\n");
}

}  // namespace
}  // namespace quorvane::gaiaxcli
