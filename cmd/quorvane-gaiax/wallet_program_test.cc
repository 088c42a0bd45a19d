// quorvane-gaiax as a user runs it: the dispatch table and the wallet commands, in a temporary home.
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-gaiax/cli.h"
#include "cmd/quorvane-gaiax/wallet_fixture.h"
#include "internal/gaiax/wallet.h"
#include "platform/https/https.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "test/https_peer.h"
#include "test/test_ca.h"

namespace quorvane::gaiaxcli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::GaiaXProgramTest;
namespace gt = gaiax::testing;

// Adds nothing to the base fixture but a suite name; HeldClaimTest and SilentIssuerTest build on
// it. GoogleTest makes a new fixture object for each test, so a test starts with a temporary home,
// servers and issuer keys of its own and finds no wallet left behind by another test.
class WalletProgramTest : public GaiaXProgramTest {};

// Runs the built program once per row, so what is checked is the real argument parsing and exit
// status. Status 2 stands for a command or flag that cannot be parsed, 1 for a command that was
// understood but given the wrong arguments, and a request for help or the version ends with 0.
TEST_F(WalletProgramTest, DispatchTable) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;      // exact
    std::string err_has;  // part of standard error; the usage text when "usage"
  } kCases[] = {
      {{}, 2, "", "usage"},
      {{"wallet"}, 2, "", "usage"},
      {{"wallet", "burn"}, 2, "", "usage"},
      {{"enrol"}, 2, "", "usage"},
      {{"version"}, 2, "", "usage"},
      {{"-version"}, 0, "quorvane-gaiax 1.3.2\n", ""},
      {{"--version"}, 0, "quorvane-gaiax 1.3.2\n", ""},
      {{"join", "--version"}, 2, "", "flag provided but not defined: -version"},
      {{"join", "-h"}, 0, "", "Usage of join:"},
      {{"wallet", "list", "--help"}, 0, "", "don't ask the registry for the membership status"},
      {{"wallet", "import", "--nope"}, 2, "", "Usage of import:"},
      {{"wallet", "show"}, 1, "", "Error: say which credential: lrn, legal-person, terms, compliance or membership\n"},
      {{"wallet", "show", "lrn", "extra"}, 1, "", "say which credential"},
      {{"wallet", "show", "Passport"}, 1, "", "Error: unknown credential \"Passport\"\n"},
      {{"wallet", "import"}, 1, "", "Error: give a .zip, a folder or .jwt files to import\n"},
      {{"wallet", "fetch-membership", "https://r.test"}, 1, "",
       "Error: usage: quorvane-gaiax wallet fetch-membership <registry-url> <application-id>\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    test::RunResult r = Gaiax(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, c.out);
    // The lower-case word "usage" is a marker, not text to look for: it asks for the whole usage
    // text and nothing else on standard error. A row such as "Usage of join:" does not equal it,
    // so it takes the other branch and is looked for as a part of the output.
    if (c.err_has == "usage") {
      EXPECT_EQ(r.stderr_text, Usage());
    } else {
      EXPECT_THAT(r.stderr_text, HasSubstr(c.err_has));
    }
  }
  EXPECT_THAT(std::string(Usage()), StartsWith("quorvane-gaiax — Gaia-X credentials for your organisation\n\n"));
  EXPECT_THAT(std::string(Usage()),
              ::testing::EndsWith("\nHome: ~/.quorvane (wallet in credentials/gaia-x/, #gx key in keys/gaia-x/).\n"
                                  "GAIAX_HOME gives quorvane-gaiax a home of its own; QUORVANE_HOME moves every "
                                  "tool's.\n"));
}

// Mixes the four good tokens of a claim with three files that must not stop them: a signed
// credential of a foreign type, a token that does not parse and a text file. The first two get a
// line that says why they were left out, the text file gets none, and the import still ends with
// status 0.
TEST_F(WalletProgramTest, ImportOfAZipWithAGoodSetAndJunk) {
  std::map<std::string, std::string> files = Claim();
  // Properly signed by the organisation and of a type that is neither Gaia-X nor membership, so
  // the type alone decides its fate. It is reported as ignored with "·", not as refused with "✗".
  files["other.jwt"] = org_->Sign(json::Value::MakeObject(
      {{"type", json::Value::MakeArray({json::Value::String("VerifiableCredential"),
                                        json::Value::String("ExampleCredential")})},
       {"issuer", json::Value::String(org_->Did())}}));
  files["broken.jwt"] = "bm90.anNvbg.c2ln";
  files["readme.txt"] = "no credentials in here";
  const std::filesystem::path zip = tmp_.Write("credentials.zip", testing::Zip(files));
  // The reason is taken from the parser itself, so the expected output below fixes where the
  // reason appears in the line and not how the parser words it.
  const std::string not_json = gaiax::Parse(files["broken.jwt"]).error().Text();

  test::RunResult r = Gaiax({"wallet", "import", zip.native()});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  const std::filesystem::path dir = WalletRoot() / gaiax::FolderName(org_->Did()).value();
  // Compares the whole output, so column widths and order count as well. The zip is written in
  // name order, with compliance.jwt second, yet the lines for broken.jwt and other.jwt come before
  // those of the four kept tokens. The blank line, the holder and the folder close a successful
  // import.
  EXPECT_EQ(r.stdout_text,
            "  ✗ ?              broken.jwt                             not kept: not a credential: " + not_json + "\n"
            "  · Other          other.jwt                              ignored: not a Gaia-X or membership credential "
            "(VerifiableCredential, ExampleCredential)\n"
            "  ✓ Compliance     compliance.jwt                         kept\n"
            "  ✓ LegalPerson    legal-person.jwt                       kept\n"
            "  ✓ LRN            lrn.jwt                                kept\n"
            "  ✓ T&C            terms-and-conditions.jwt               kept\n"
            "\nWallet of " + org_->Did() + "\n  " + dir.native() + "\n");
  EXPECT_EQ(r.stderr_text, "");

  // Again: every token is already held, and a folder of files reads the same.
  for (const auto& [name, token] : Claim()) {
    tmp_.Write("again/" + name, token);
  }
  // The same zip once more, this time with the holder named. The LRN line now starts with "✗"
  // because the token is already held, but the status stays 0: finding a token in the wallet is
  // not the failure that AnImportThatKeepsNothingEndsWithStatusOne expects.
  test::RunResult again = Gaiax({"wallet", "import", "--holder", org_->Did(), zip.native()});
  ASSERT_EQ(again.exit_status, 0) << again.stderr_text;
  EXPECT_THAT(again.stdout_text, HasSubstr("  ✗ LRN            lrn.jwt                                not kept: already held\n"));
}

// Two imports that end before a wallet is chosen. An LRN credential by itself does not settle
// whose wallet it belongs to, since the holder is taken from a LegalPerson or a membership; an
// empty text file holds no credential at all.
TEST_F(WalletProgramTest, ImportOutcomesThatEndTheCommand) {
  const std::map<std::string, std::string> claim = Claim();
  const std::filesystem::path lrn = tmp_.Write("lrn.jwt", claim.at("lrn.jwt"));
  test::RunResult alone = Gaiax({"wallet", "import", lrn.native()});
  EXPECT_EQ(alone.exit_status, 1);
  EXPECT_EQ(alone.stderr_text, "Error: these credentials don't say whose they are (no LegalPerson or membership); "
                               "pass --holder <did>\n");
  test::RunResult nothing = Gaiax({"wallet", "import", tmp_.Write("empty.txt", "").native()});
  EXPECT_EQ(nothing.exit_status, 1);
  EXPECT_THAT(nothing.stderr_text, HasSubstr("Error: no credentials found in "));
  // Checked after both runs: neither may leave an empty wallet root behind.
  EXPECT_FALSE(std::filesystem::exists(WalletRoot()));
}

// Held is a good, dated claim in the wallet, imported as a user would.
class HeldClaimTest : public WalletProgramTest {
 protected:
  // The base SetUp has to run first, because it starts the servers and makes the issuers that
  // Claim signs with. The claim then goes through a real import, which also writes wallet.json
  // with the issuer keys that later listings check signatures against.
  void SetUp() override {
    WalletProgramTest::SetUp();
    for (const auto& [name, token] : Claim()) {
      tmp_.Write("held/" + name, token);
    }
    test::RunResult r = Gaiax({"wallet", "import", (tmp_.Path() / "held").native()});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    // Taken right after the import and keyed by full path, so a test can compare the whole wallet
    // with it or put a single file back with held_.at(file.native()).
    held_ = WalletFiles();
  }

  // ImportDir writes `tokens` into a folder of their own and imports it.
  test::RunResult ImportDir(std::string_view folder, const std::map<std::string, std::string>& tokens) {
    // Files of an earlier call stay in the folder, so a folder name used twice in one test would
    // import the older tokens as well. The callers therefore pass a different name each time.
    for (const auto& [name, token] : tokens) {
      tmp_.Write(std::string(folder) + "/" + name, token);
    }
    return Gaiax({"wallet", "import", (tmp_.Path() / folder).native()});
  }

  // Writes past the import and its checks, which is how the tests bring the wallet into states
  // that an import would refuse. The temporary stream is closed at the end of the statement, so
  // the content is on disk before the next run of the program reads it.
  static void Overwrite(const std::filesystem::path& file, std::string_view content) {
    std::ofstream(file, std::ios::trunc) << content;
  }

  std::map<std::string, std::string> held_;
};

// Each row spoils the validity of all four credentials before they are signed, so the signatures
// hold and the dates are the sole reason for refusal. The row is tried twice: through an import,
// which must leave the held claim alone, and placed directly in the wallet, where a listing must
// show the same status.
TEST_F(HeldClaimTest, ValidityThatCannotCountIsNeverValidAndNeverReplacesTheHeldClaim) {
  const text::Time now = text::Time::Now();
  // Two days back, so that the date is over wherever in that day a bare date is taken to end. At
  // 15:00 on 10 March this gives 8 March, which ended 39 hours earlier.
  const std::string yesterday = gaiax::DateText(now.Add(-std::chrono::hours(48)).UTC());
  // The rows take the expected date from this text and not from today's: at 00:30 UTC on the 10th,
  // an hour ago is still the 9th. Its last character is the zone "Z", which the "no zone" row cuts
  // off.
  const std::string hour_ago = now.Add(-std::chrono::hours(1)).UTC().FormatRFC3339();
  // Key and value are captured by copy, since the returned function runs later, inside Claim, when
  // the arguments given here are gone.
  auto set = [](std::string key, json::Value v) {
    return [key, v](json::Value& claims) { claims.Set(key, v); };
  };
  const struct {
    std::string_view name;
    std::function<void(json::Value&)> change;
    std::string status;  // of the LegalPerson, in the import's line and in a listing
  } kCases[] = {
      {"a date alone", set("validUntil", json::Value::String(yesterday)), "expired " + yesterday},
      {"no zone", set("validUntil", json::Value::String(hour_ago.substr(0, hour_ago.size() - 1))),
       "expired " + hour_ago.substr(0, 10)},
      {"unreadable", set("validUntil", json::Value::String("30 June 2030")), "validUntil unreadable"},
      {"past exp, no validUntil",
       [&](json::Value& claims) {
         // With validUntil gone, exp is what is left to end the validity. It is 3600 seconds back,
         // the same instant as hour_ago, so the expected date can be cut from that text.
         claims.Erase("validUntil");
         claims.Set("exp", json::Value::Number(std::to_string(now.Unix() - 3600)));
       },
       "expired " + hour_ago.substr(0, 10)},
      {"future nbf", set("nbf", json::Value::Number(std::to_string(now.Unix() + 3600))), "not yet valid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::RunResult r = ImportDir(c.name, Claim(30, "Widgets Ltd.", c.change));
    EXPECT_EQ(r.exit_status, 1) << r.stdout_text;
    EXPECT_THAT(r.stdout_text, HasSubstr("  ✗ LegalPerson    legal-person.jwt                       not kept: " +
                                         c.status + "\n"));
    // One line for each of the four tokens and nothing more: the blank line, the holder and the
    // folder that end a successful import are missing when nothing was kept.
    EXPECT_EQ(std::ranges::count(r.stdout_text, '\n'), 4) << r.stdout_text;
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("✓")));
    EXPECT_EQ(r.stderr_text, "Error: no credential was kept\n");
    // Compares every path and content under the wallet root, so an extra file would be noticed as
    // well as a changed token.
    EXPECT_TRUE(WalletFiles() == held_) << "the held claim changed";

    // Held all the same (an older release stored such a set): listed for what it is, never "valid".
    const std::filesystem::path file = WalletDir() / "legal-person.jwt";
    // The changed token is signed with the organisation's own key, the one kept when the held
    // claim was imported. The listing therefore finds a good signature and has to judge the token
    // by its dates.
    Overwrite(file, Claim(30, "Widgets Ltd.", c.change).at("legal-person.jwt"));
    test::RunResult list = Gaiax({"wallet", "list", "--offline"});
    EXPECT_EQ(list.exit_status, 0) << list.stderr_text;
    EXPECT_THAT(list.stdout_text, HasSubstr(text::Sprintf("  LegalPerson    %-26s Widgets Ltd.\n", c.status)));
    // Puts the good token back, because the next row compares the whole wallet with held_ again.
    Overwrite(file, held_.at(file.native()));
  }
}

// Tries to swap the registration number with a pair of credentials that fit each other: a
// LegalPerson pointing to a foreign number, and an LRN credential for that number. The pair may
// count only if the LegalPerson's own signature holds, so the LRN must be measured against the
// LegalPerson already in the wallet.
TEST_F(HeldClaimTest, AForgedLegalPersonDoesNotLetInAnotherRegistrationNumber) {
  const std::string foreign = "https://elsewhere.test/lrn.json#cs";
  const gt::Span span = gt::ValidFor(30);
  json::Value person = gt::LegalPersonClaims(org_->Did(), "Widgets Ltd.", span);
  person.Find("credentialSubject")->Set("gx:registrationNumber",
                                        json::Value::MakeObject({{"id", json::Value::String(foreign)}}));
  json::Value lrn = gt::LRNClaims(notary_->Did(), org_->Did(), span);
  lrn.Find("credentialSubject")->Set("id", json::Value::String(foreign));
  const gt::Issuer impostor(org_->Did());  // its key is not in the organisation's DID document
  // The LRN credential carries the notary's real signature, so it cannot fail on that check. It is
  // refused because the forged LegalPerson beside it was dropped and the held one points
  // elsewhere.
  test::RunResult r = ImportDir("forged", {{"legal-person.jwt", impostor.Sign(person)}, {"lrn.jwt", notary_->Sign(lrn)}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stdout_text,
            "  ✗ LegalPerson    legal-person.jwt                       not kept: signature: signature does not verify\n"
            "  ✗ LRN            lrn.jwt                                not kept: the holder's LegalPerson points to a "
            "different registration number\n");
  EXPECT_TRUE(WalletFiles() == held_) << "the held claim changed";
}

// Follows one unreadable token file through the commands: listing and showing another credential
// only warn about it, showing the damaged one fails, and an import with a good token of the same
// kind replaces it.
TEST_F(HeldClaimTest, ADamagedFileIsReportedAndTheImportThatBringsAGoodOneReplacesIt) {
  const std::filesystem::path damaged = WalletDir() / "compliance.jwt";
  // The text has no dots, so it counts as a single part where a compact JWT has three; hence the
  // "(1 parts)" in the warning.
  Overwrite(damaged, "garbage\n");
  const std::string warning = "Warning: " + damaged.native() + ": not a compact JWT (1 parts)\n";

  test::RunResult list = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(list.exit_status, 0) << list.stderr_text;
  EXPECT_EQ(list.stderr_text, warning);
  EXPECT_THAT(list.stdout_text, HasSubstr("  LegalPerson    valid · 29 days left       Widgets Ltd.\n"));
  EXPECT_THAT(list.stdout_text, Not(HasSubstr("Compliance")));

  test::RunResult show = Gaiax({"wallet", "show", "legal-person"});
  EXPECT_EQ(show.exit_status, 0) << show.stderr_text;
  EXPECT_EQ(show.stderr_text, warning);
  EXPECT_THAT(show.stdout_text, HasSubstr("\"schema:name\": \"Widgets Ltd.\""));
  // Asked for by name, the damaged file is the answer itself, so the same finding is now an
  // "Error: " with status 1 and not a warning beside other output.
  test::RunResult show_it = Gaiax({"wallet", "show", "compliance"});
  EXPECT_EQ(show_it.exit_status, 1);
  EXPECT_EQ(show_it.stderr_text, "Error: " + damaged.native() + ": not a compact JWT (1 parts)\n");

  // Claim signs a new set, and its Compliance credential vouches for the LegalPerson of that set,
  // not for the one held since SetUp. Both are imported together so that the last check, that
  // Compliance vouches for this LegalPerson, can hold.
  const std::map<std::string, std::string> fresh = Claim();
  test::RunResult repair = ImportDir("fresh", {{"compliance.jwt", fresh.at("compliance.jwt")},
                                               {"legal-person.jwt", fresh.at("legal-person.jwt")}});
  EXPECT_EQ(repair.exit_status, 0) << repair.stderr_text;
  EXPECT_THAT(repair.stdout_text, HasSubstr("  ✓ Compliance     compliance.jwt                         kept, replaces "
                                            "the damaged compliance.jwt\n"));
  EXPECT_EQ(repair.stderr_text, "");
  // The wallet stores a token with a newline behind it. Code that reads a wallet file back and
  // needs the bare token has to trim it, as the helper `held` does in a later test.
  EXPECT_EQ(tmp_.Read("fresh/compliance.jwt") + "\n", WalletFiles().at(damaged.native()));
  test::RunResult after = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(after.stderr_text, "");
  EXPECT_THAT(after.stdout_text, HasSubstr("  ✓ Compliance vouches for this LegalPerson\n"));
}

// EditPayload changes `from` to `to` in a token's claims and leaves its header and signature as they were.
std::string EditPayload(std::string token, std::string_view from, std::string_view to) {
  // The claims lie between the first and the last dot. In "aaa.bbbb.cc" start is 4 and length is 8
  // - 4 = 4. What follows the last dot is left alone, including the newline of a token read from a
  // wallet file.
  const std::size_t start = token.find('.') + 1;
  const std::size_t length = token.rfind('.') - start;
  std::string claims = gaiax::DecodeSegment(token.substr(start, length)).value();
  // Changes the first occurrence. `from` must occur in the claims: otherwise find gives npos and
  // replace throws std::out_of_range.
  claims.replace(claims.find(from), from.size(), to);
  // The token is written back in URL-safe base64 without padding, the form JWT segments have, so
  // the edited token still parses and fails on its signature alone.
  token.replace(start, length, text::Base64Encode(claims, text::Base64::kRawUrl));
  return token;
}

// Covers both directions of vouching: an expired Compliance credential with good credentials
// beside it, then a current Compliance credential with an expired LegalPerson. In both the
// signatures and the vouched-for tokens match, so the dates decide.
TEST_F(HeldClaimTest, ACredentialThatIsNotValidNowVouchesForNothing) {
  // Reads from the snapshot and not from disk, so it gives the tokens as imported even after a
  // file was overwritten. The newline the wallet adds is trimmed before the token is parsed.
  auto held = [&](std::string_view file) {
    return std::string(text::TrimSpace(held_.at((WalletDir() / file).native())));
  };
  const text::Time now = text::Time::Now();
  // Valid from ten days ago until three days ago. The same span dates the Compliance credential in
  // the first half and the LegalPerson in the second, so one `date` serves both expectations.
  const gt::Span expired{now.Add(-std::chrono::hours(24 * 10)), now.Add(-std::chrono::hours(24 * 3))};
  std::vector<gaiax::Credential> vouched;
  // The order matters further down: the LegalPerson is at index 1, where the expired one takes its
  // place.
  for (std::string_view file : {"lrn.jwt", "legal-person.jwt", "terms-and-conditions.jwt"}) {
    vouched.push_back(gaiax::Parse(held(file)).value());
  }
  // A Compliance credential dated as one that was valid for two more days five days ago, signed with the
  // key its import kept: the wallet holds it as that import left it.
  Overwrite(WalletDir() / "compliance.jwt",
            compliance_->Sign(gt::ComplianceClaims(compliance_->Did(), org_->Did(), expired, vouched)) + "\n");
  const std::string date = gaiax::DateText(expired.until);
  test::RunResult list = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(list.exit_status, 0) << list.stderr_text;
  EXPECT_EQ(list.stderr_text, "");
  EXPECT_THAT(list.stdout_text, HasSubstr("  Compliance     expired " + date));
  EXPECT_THAT(list.stdout_text, HasSubstr("\n  ✗ LRN not vouched for: Compliance expired " + date + "\n"
                                          "  ✗ LegalPerson not vouched for: Compliance expired " + date + "\n"
                                          "  ✗ T&C not vouched for: Compliance expired " + date + "\n"));
  EXPECT_THAT(list.stdout_text, Not(HasSubstr("✓")));

  // A current Compliance credential that vouches for a LegalPerson that has expired since.
  const std::string old_person = org_->Sign(gt::LegalPersonClaims(org_->Did(), "Widgets Ltd.", expired));
  // The new Compliance credential has to vouch for the expired LegalPerson itself. Had the old
  // entry stayed, the two would not match and the listing would have another reason than the
  // expiry under test.
  vouched[1] = gaiax::Parse(old_person).value();
  Overwrite(WalletDir() / "legal-person.jwt", old_person + "\n");
  Overwrite(WalletDir() / "compliance.jwt",
            compliance_->Sign(gt::ComplianceClaims(compliance_->Did(), org_->Did(), gt::ValidFor(30), vouched)) + "\n");
  test::RunResult person = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(person.exit_status, 0) << person.stderr_text;
  // The expiry touches just its own line: the LRN and T&C credentials, unchanged since the import,
  // are still vouched for.
  EXPECT_THAT(person.stdout_text, HasSubstr("\n  ✓ Compliance vouches for this LRN\n"
                                            "  ✗ LegalPerson expired " + date + "\n"
                                            "  ✓ Compliance vouches for this T&C\n"));
}

// Goes through three states of a claim whose signatures can no longer be confirmed: an edited
// LegalPerson, an edited Compliance credential and a wallet without issuer keys. The listing ends
// with status 0 in all three and marks the rows, so a user can still see what the wallet holds.
TEST_F(HeldClaimTest, ATokenEditedInTheWalletIsMarkedNotValid) {
  const std::filesystem::path file = WalletDir() / "legal-person.jwt";
  // Changes one letter of the name under the old signature. The listing shows the edited name next
  // to "signature does not hold", and the coverage line says the LegalPerson differs from the one
  // that Compliance checked.
  Overwrite(file, EditPayload(held_.at(file.native()), "Widgets", "Vidgets"));
  const std::string warning = "Warning: " + file.native() +
                              ": the signature does not hold with the issuer key kept at its import (signature "
                              "does not verify): the token changed after it was imported\n";
  test::RunResult list = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(list.exit_status, 0) << list.stderr_text;
  EXPECT_EQ(list.stderr_text, warning);
  EXPECT_THAT(list.stdout_text, HasSubstr("  LegalPerson    signature does not hold    Vidgets Ltd.\n"));
  EXPECT_THAT(list.stdout_text, HasSubstr("  LRN            valid · 29 days left"));
  EXPECT_THAT(list.stdout_text, HasSubstr("  ✗ LegalPerson differs from the one Compliance checked\n"));
  test::RunResult show = Gaiax({"wallet", "show", "legal-person"});
  EXPECT_EQ(show.exit_status, 0) << show.stderr_text;
  EXPECT_EQ(show.stderr_text, warning);
  EXPECT_THAT(show.stdout_text, HasSubstr("\"schema:name\": \"Vidgets Ltd.\""));

  // The Compliance credential edited: it vouches for nothing, however its digests read.
  const std::filesystem::path compliance = WalletDir() / "compliance.jwt";
  // The LegalPerson is put back first, so the Compliance credential is the one edited token left
  // and the "✗" lines can come from it alone.
  Overwrite(file, held_.at(file.native()));
  // Renames the claim key by a change of case, which leaves the length as it was and the entries
  // about the vouched-for credentials untouched. The broken signature alone must be enough to take
  // away its word.
  Overwrite(compliance, EditPayload(held_.at(compliance.native()), "validUntil", "validUntiL"));
  test::RunResult edited = Gaiax({"wallet", "list", "--offline"});
  EXPECT_THAT(edited.stdout_text, HasSubstr("  Compliance     signature does not hold"));
  EXPECT_THAT(edited.stdout_text, HasSubstr("  ✗ LegalPerson not vouched for: Compliance signature does not hold\n"));
  EXPECT_THAT(edited.stdout_text, Not(HasSubstr("✓")));

  // A wallet.json that kept no keys, as an older release wrote it: nothing is called valid unchecked.
  Overwrite(compliance, held_.at(compliance.native()));
  // Keeps the holder and drops the issuer keys. The tokens are the imported ones again, yet
  // without a key there is nothing to check them with, so the listing says "signature not
  // checked".
  Overwrite(WalletDir() / "wallet.json", "{\"holder\": \"" + org_->Did() + "\"}\n");
  test::RunResult old = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(old.exit_status, 0);
  EXPECT_THAT(old.stdout_text, HasSubstr("  LegalPerson    signature not checked      Widgets Ltd.\n"));
  EXPECT_THAT(old.stdout_text, Not(HasSubstr("valid ·")));
  EXPECT_THAT(old.stderr_text, HasSubstr("Warning: " + file.native() + ": cannot check the signature again: no "
                                         "issuer key was kept at its import (import it again)\n"));
  // Importing the claim again keeps the keys: valid once more.
  ASSERT_EQ(ImportDir("again", Claim()).exit_status, 0);
  test::RunResult again = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(again.stderr_text, "");
  EXPECT_THAT(again.stdout_text, HasSubstr("  LegalPerson    valid · 29 days left       Widgets Ltd.\n"));
}

// Three ways for wallet.json to be useless: not JSON, a holder that cannot name a folder, and a
// holder whose wallet is another folder. In each the folder must still be listed under its real
// holder with its four credentials, and the holder the file claims must not be believed.
TEST_F(HeldClaimTest, ADamagedWalletJsonIsSaidAndTheFolderStillListed) {
  const std::filesystem::path wallet_json = WalletDir() / "wallet.json";
  const struct {
    std::string content;
    std::string warning;  // the first line of standard error
  } kCases[] = {
      {"\x01garbage", "Warning: " + wallet_json.native() + ": not a JSON object ("},
      {R"({"holder":"did:web:.."})",
       "Warning: " + wallet_json.native() + ": \"did:web:..\" cannot name a wallet or key folder\n"},
      {R"({"holder":"did:web:elsewhere.test"})",
       "Warning: " + wallet_json.native() + ": names the holder did:web:elsewhere.test, whose wallet is " +
           (WalletRoot() / "elsewhere.test").native() + ", not this folder\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    Overwrite(wallet_json, c.content);
    test::RunResult list = Gaiax({"wallet", "list", "--offline"});
    EXPECT_EQ(list.exit_status, 0) << list.stderr_text;
    // Only the start is compared, because more warnings may follow for tokens whose issuer keys
    // were lost with the file.
    EXPECT_THAT(list.stderr_text, StartsWith(c.warning));
    // The first row puts a control character in the file. It must not reach the terminal through
    // the quoted parse error.
    EXPECT_EQ(list.stderr_text.find('\x01'), std::string::npos);
    EXPECT_THAT(list.stdout_text, StartsWith("Wallet of " + org_->Did() + "\n  " + WalletDir().native() + "\n"));
    for (std::string_view kind : {"LRN  ", "LegalPerson", "T&C  ", "Compliance"}) {
      EXPECT_THAT(list.stdout_text, HasSubstr("\n  " + std::string(kind)));
    }
    EXPECT_THAT(list.stdout_text, Not(HasSubstr("valid ·")));  // its keys are gone with it
    // Reading the third row must not create a folder for the holder that the file names.
    EXPECT_FALSE(std::filesystem::exists(WalletRoot() / "elsewhere.test"));
  }
  // An import writes it anew.
  ASSERT_EQ(ImportDir("again", Claim()).exit_status, 0);
  test::RunResult list = Gaiax({"wallet", "list", "--offline"});
  EXPECT_EQ(list.stderr_text, "");
  EXPECT_THAT(list.stdout_text, HasSubstr("  ✓ Compliance vouches for this LegalPerson\n"));
}

// Imports 44 tokens from three issuers and counts the requests nginx saw. Without an answer shared
// within the import, the organisation's DID document would be fetched for each of its tokens.
TEST_F(WalletProgramTest, AnImportFetchesEachIssuerOnce) {
  std::map<std::string, std::string> files = Claim();
  const text::Time now = text::Time::Now();
  const gt::Span expired{now.Add(-std::chrono::hours(24 * 60)), now.Add(-std::chrono::hours(24))};
  for (int i = 0; i < 40; ++i) {
    // Forty expired LegalPersons, each with a name of its own so that no two tokens are alike. All
    // carry the organisation's DID as issuer, so they need no further document.
    files[text::Sprintf("old-%02d.jwt", i)] =
        org_->Sign(gt::LegalPersonClaims(org_->Did(), text::Sprintf("Widgets %d", i), expired));
  }
  test::RunResult r = Gaiax({"wallet", "import", tmp_.Write("many.zip", testing::Zip(files)).native()});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // 4 lines for the claim, 40 for the old tokens and 3 for the blank line, the holder and the
  // folder: 47 in all.
  EXPECT_EQ(std::ranges::count(r.stdout_text, '\n'), 4 + 40 + 3) << r.stdout_text;
  std::vector<std::string> fetched = nginx_->AccessLines(3);
  std::ranges::sort(fetched);
  // One request each for the organisation, the notary and the compliance issuer.
  ASSERT_EQ(fetched.size(), 3u) << text::Join(fetched, "\n");
  for (const std::string& line : fetched) {
    EXPECT_THAT(line, StartsWith("GET /"));
    EXPECT_THAT(line, HasSubstr("/did.json 200"));
  }
}

// SilentIssuerTest has an issuer whose server completes TLS and never answers a request.
class SilentIssuerTest : public WalletProgramTest {
 protected:
  // Starts an HTTPS server with a certificate from a test authority of its own. Its handler blocks
  // until TearDown releases it, so a client gets through the TLS handshake and then waits in vain
  // for an answer. The program under test has to give up by its own time limit.
  void SetUp() override {
    WalletProgramTest::SetUp();
    auto ca = test::TestCa::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    auto cert = ca->IssueServer();
    ASSERT_TRUE(cert.has_value()) << cert.error().Text();
    silent_ca_ = tmp_.Write("silent-ca.pem", ca->CertPem());
    auto peer = test::HttpsPeer::Start(*cert, [this](const test::SeenRequest&, https::Response& res) {
      // wait gives the mutex up while it sleeps, so several handlers can be blocked here at once
      // and TearDown can still take the lock to set release_.
      std::unique_lock lock(mu_);
      released_.wait(lock, [&] { return release_; });
      res.status = 503;
    });
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    peer_ = std::move(*peer);
  }
  // The order matters. release_ is set under the lock and the waiting handlers are woken before
  // the server goes, as a handler may still be blocked. The server is reset here and not left to
  // the destructor: members are destroyed in reverse order, so mu_ and released_ would be gone
  // before peer_.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
    peer_.reset();
  }
  // Adds the silent server's authority to the trust store that Env writes for each run. Without it
  // the TLS handshake would fail at once, and the tests would see a certificate error where they
  // need a server that does not answer.
  std::vector<std::filesystem::path> CaFiles() const override {
    std::vector<std::filesystem::path> files = WalletProgramTest::CaFiles();
    files.push_back(silent_ca_);
    return files;
  }
  std::string SilentDid(std::string_view path = "") const {
    std::string did = text::Sprintf("did:web:127.0.0.1%%3A%d", peer_->Port());
    return path.empty() ? did : did + ":" + std::string(path);
  }

  std::filesystem::path silent_ca_;
  std::unique_ptr<test::HttpsPeer> peer_;
  std::mutex mu_;
  std::condition_variable released_;
  // Guarded by mu_: written once in TearDown, read by the blocked handlers in their wait
  // condition.
  bool release_ = false;
};

// A failed fetch has to be remembered like a successful one. Five memberships of one silent issuer
// may cost a single time-out, all five must be refused with that same reason, and the claim in the
// same zip must still be kept.
TEST_F(SilentIssuerTest, ItsTokensCostOneFetchTimeOutTogether) {
  const gt::Issuer silent(SilentDid());
  std::map<std::string, std::string> files = Claim();
  for (int i = 0; i < 5; ++i) {
    // The validity grows by a day per token, from 30 to 34 days, so the five are different
    // credentials of one issuer.
    files[text::Sprintf("member-%d.jwt", i)] =
        silent.Sign(gt::MembershipClaims(silent.Did(), org_->Did(), gt::ValidFor(30 + i)));
  }
  test::RunResult r = Gaiax({"wallet", "import", tmp_.Write("silent.zip", testing::Zip(files)).native()});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("  ✓ LegalPerson    legal-person.jwt"));
  // Ends at the colon after the URL, which leaves the wording of the time-out open.
  const std::string refused = text::Sprintf("not kept: signature: resolve issuer: fetch https://127.0.0.1:%d/"
                                            ".well-known/did.json: ",
                                            peer_->Port());
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(r.stdout_text, HasSubstr(text::Sprintf("  ✗ GC Membership  member-%d.jwt", i)));
  }
  std::size_t said = 0;
  // Counts how often the reason appears by searching on from one past the last hit: once for each
  // of the five memberships.
  for (std::size_t at = r.stdout_text.find(refused); at != std::string::npos; at = r.stdout_text.find(refused, at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 5u) << r.stdout_text;
  EXPECT_EQ(peer_->Requests().size(), 1u);  // one fetch for the five tokens
  EXPECT_EQ(r.stderr_text, "");
}

// Five issuers that never answer cost more than the import's whole time: the fifth is not asked at all.
TEST_F(SilentIssuerTest, AnImportStopsAskingIssuersWhenItsTimeIsUp) {
  std::map<std::string, std::string> files = Claim();
  // The paths make five issuers on one server. Each has a DID document address of its own, so what
  // was learned about one does not spare the next its wait.
  for (std::string_view path : {"a", "b", "c", "d", "e"}) {
    const gt::Issuer silent(SilentDid(path));
    files["member-" + std::string(path) + ".jwt"] =
        silent.Sign(gt::MembershipClaims(silent.Did(), org_->Did(), gt::ValidFor(30)));
  }
  // Runs in real time: the program spends its full minute here, within the 120 seconds that Gaiax
  // allows a run. Raising the import's limit means looking at that one too.
  test::RunResult r = Gaiax({"wallet", "import", tmp_.Write("silent.zip", testing::Zip(files)).native()});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "Warning: the import stopped asking issuers after 1m0s; 1 credential was not checked "
                           "and not kept: import it again\n");
  // 4 lines for the claim, 5 for the memberships and 3 for the closing lines. The membership that
  // was not checked still gets its own line besides the warning.
  EXPECT_EQ(std::ranges::count(r.stdout_text, '\n'), 4 + 5 + 3) << r.stdout_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("  ✓ Compliance     compliance.jwt"));
  for (std::string_view path : {"a", "b", "c", "d"}) {
    EXPECT_THAT(r.stdout_text, HasSubstr(text::Sprintf("member-%s.jwt                           not kept: signature: "
                                                       "resolve issuer: fetch https://127.0.0.1:%d/%s/did.json: ",
                                                       path, peer_->Port(), path)));
  }
  EXPECT_THAT(r.stdout_text, HasSubstr("member-e.jwt                           not kept: not checked: the import ran "
                                       "out of time before its issuer was asked\n"));
  // The server confirms what the output says: a to d were asked, e was not.
  EXPECT_EQ(peer_->Requests().size(), 4u);
}

// Five LegalPersons of the right holder, each refused for a different flaw: two unsupported
// algorithms, a foreign key, changed claims and an expired date. With nothing kept, the command
// must end with status 1 and create no wallet, even though the holder could be read from the
// tokens.
TEST_F(WalletProgramTest, AnImportThatKeepsNothingEndsWithStatusOne) {
  const gt::Span span = gt::ValidFor(30);
  const json::Value person = gt::LegalPersonClaims(org_->Did(), "Widgets Ltd.", span);
  const std::string good = org_->Sign(person);
  auto b64 = [](std::string_view s) { return text::Base64Encode(s, text::Base64::kRawUrl); };
  // Builds a token by hand around the unchanged claims, with a header and signature of the
  // caller's choice. The issuer's own Sign cannot be used for this, since the header is what these
  // two tokens vary.
  auto with_header = [&](std::string_view header, std::string_view signature) {
    return b64(header) + "." + b64(json::WriteCompact(person)) + "." + b64(signature);
  };
  json::Value changed = person;
  changed.Find("credentialSubject")->Set("schema:name", json::Value::String("Someone Else Ltd."));
  // The first piece includes the dot after the header and the last one begins with the dot before
  // the signature, so the new claims fit between them without a separator. Header and signature
  // are those of the good token.
  const std::string tampered = good.substr(0, good.find('.') + 1) + b64(json::WriteCompact(changed)) +
                               good.substr(good.rfind('.'));
  const gt::Span expired{text::Time::Now().Add(-std::chrono::hours(24 * 90)),
                         text::Time::Now().Add(-std::chrono::hours(24))};
  const std::string kid = org_->Did() + "#gx";
  // The leading letters fix the order of the files, and with it the order of the lines compared
  // below.
  const std::map<std::string, std::string> tokens = {
      {"a-none.jwt", with_header(R"({"alg":"none","kid":")" + kid + R"("})", "")},
      {"b-hs256.jwt", with_header(R"({"alg":"HS256","kid":")" + kid + R"("})", std::string(32, 'k'))},
      {"c-wrong-key.jwt", gt::Issuer(org_->Did()).Sign(person)},
      {"d-tampered.jwt", tampered},
      {"e-expired.jwt", org_->Sign(gt::LegalPersonClaims(org_->Did(), "Widgets Ltd.", expired))},
  };
  for (const auto& [name, token] : tokens) {
    tmp_.Write("refused/" + name, token);
  }
  test::RunResult r = Gaiax({"wallet", "import", (tmp_.Path() / "refused").native()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.stdout_text,
            "  ✗ LegalPerson    a-none.jwt                             not kept: signature: unsupported algorithm "
            "\"none\"\n"
            "  ✗ LegalPerson    b-hs256.jwt                            not kept: signature: unsupported algorithm "
            "\"HS256\"\n"
            "  ✗ LegalPerson    c-wrong-key.jwt                        not kept: signature: signature does not verify\n"
            "  ✗ LegalPerson    d-tampered.jwt                         not kept: signature: signature does not verify\n"
            "  ✗ LegalPerson    e-expired.jwt                          not kept: expired " +
                gaiax::DateText(expired.until) + "\n");
  EXPECT_EQ(r.stderr_text, "Error: no credential was kept\n");
  EXPECT_FALSE(std::filesystem::exists(WalletRoot()));
}

TEST_F(WalletProgramTest, AZipIsReadWithinTheBoundOfItsEntries) {
  // The claim among many small entries that are no credentials, up to the bound: imported.
  std::map<std::string, std::string> files = Claim();
  // Counting starts at the 4 files of the claim and stops at the bound, so with a bound of 1000
  // this adds 996 notes and the zip holds exactly as many entries as are let through.
  for (std::size_t i = files.size(); i < gaiax::kMaxBundleEntries; ++i) {
    files[text::Sprintf("notes/%04d.txt", i)] = "not a credential";
  }
  test::RunResult within = Gaiax({"wallet", "import", tmp_.Write("within.zip", testing::Zip(files)).native()});
  EXPECT_EQ(within.exit_status, 0) << within.stderr_text;
  // The 996 notes get no line: 4 for the kept tokens and 3 for the blank line, the holder and the
  // folder.
  EXPECT_EQ(std::ranges::count(within.stdout_text, '\n'), 7) << within.stdout_text;  // 4 kept, the wallet

  // One entry more: refused before anything is written.
  const std::map<std::string, std::string> held = WalletFiles();
  files["notes/one-more.txt"] = "not a credential";
  const std::filesystem::path past = tmp_.Write("past.zip", testing::Zip(files));
  test::RunResult refused = Gaiax({"wallet", "import", past.native()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.stdout_text, "");
  // Entry 1001 ends the import as a whole. The zip also holds a new, good claim, but standard
  // output stays empty and the wallet keeps its files as they were.
  EXPECT_EQ(refused.stderr_text, "Error: " + past.native() + ": more than 1000 files or zip entries in one import\n");
  EXPECT_TRUE(WalletFiles() == held) << "the wallet changed";
}

TEST_F(WalletProgramTest, ListWidthsCoverageAndMembership) {
  const std::filesystem::path claim_dir = tmp_.Path() / "claim";
  for (const auto& [name, token] : Claim()) {
    tmp_.Write("claim/" + name, token);
  }
  tmp_.Write("claim/membership.jwt", registry_->IssueMembership(org_->Did(), 31));
  registry_->SetEntity(org_->Did());
  ASSERT_EQ(Gaiax({"wallet", "import", claim_dir.native()}).exit_status, 0);

  const std::filesystem::path dir = WalletRoot() / gaiax::FolderName(org_->Did()).value();
  // Takes the last column from the credential's own Summary, so the comparison below is about
  // widths, order and status, not about the wording of a summary.
  auto summary = [&](std::string_view name) { return gaiax::Parse(tmp_.Read("claim/" + std::string(name)))->Summary(); };
  const std::string head = "Wallet of " + org_->Did() + "\n  " + dir.native() + "\n\n";
  const std::string claim_lines =
      "  LRN            valid · 29 days left       " + summary("lrn.jwt") + "\n" +
      "  LegalPerson    valid · 29 days left       " + summary("legal-person.jwt") + "\n" +
      "  T&C            valid · 29 days left       " + summary("terms-and-conditions.jwt") + "\n" +
      "  Compliance     valid · 29 days left       " + summary("compliance.jwt") + "\n";
  const std::string coverage = "\n  ✓ Compliance vouches for this LRN\n"
                               "  ✓ Compliance vouches for this LegalPerson\n"
                               "  ✓ Compliance vouches for this T&C\n";

  // Forgets the requests made so far, so that what is counted after the listing was caused by the
  // listing.
  registry_->ClearRequests();
  test::RunResult live = Gaiax({"wallet", "list"});
  ASSERT_EQ(live.exit_status, 0) << live.stderr_text;
  // The registry's answer takes the place of the days left, but just for the membership: the four
  // claim rows read the same as in the offline listing.
  EXPECT_EQ(live.stdout_text, head + claim_lines + "  GC Membership  ACTIVE (asked live)        " +
                                  summary("membership.jwt") + "\n" + coverage);
  EXPECT_FALSE(registry_->Requests().empty());

  registry_->ClearRequests();
  test::RunResult offline = Gaiax({"wallet", "list", "--offline", "--holder", org_->Did()});
  ASSERT_EQ(offline.exit_status, 0) << offline.stderr_text;
  EXPECT_EQ(offline.stdout_text, head + claim_lines + "  GC Membership  valid · 29 days left       " +
                                     summary("membership.jwt") + "\n" + coverage);
  EXPECT_THAT(registry_->Requests(), IsEmpty());

  // A holder given as a positional: "did:web:" is put in front of a bare domain.
  test::RunResult other = Gaiax({"wallet", "list", "--offline", "example.org"});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_EQ(other.stderr_text, "Error: no wallet for did:web:example.org\n");
  // The full DID as a positional argument has to select the same wallet as --holder did, down to
  // the last byte of the output.
  test::RunResult same = Gaiax({"wallet", "list", "--offline", org_->Did()});
  EXPECT_EQ(same.stdout_text, offline.stdout_text);
}

// An empty wallet is not an error: the listing ends with status 0 and tells the user how to get
// credentials. The last line of the hint depends on whether GAIAX_HOME is set.
TEST_F(WalletProgramTest, ListInAnEmptyHome) {
  const std::string hint = "No Gaia-X credentials in " + WalletRoot().native() +
                           "\nImport them with `quorvane-gaiax wallet import <credentials.zip>`, or run "
                           "`quorvane-gaiax join`.\n";
  test::RunResult plain = Gaiax({"wallet", "list"});
  EXPECT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.stdout_text, hint + "If `join` ran with another home, set GAIAX_HOME to it.\n");

  // GAIAX_HOME gives the tool a home of its own: the hint names its wallet root and drops the last line.
  test::TempDir gaiax_home;
  // ChildEnv puts the extra variables last, behind the entry that keeps a GAIAX_HOME of the
  // developer's machine out of the run.
  test::RunResult own = Gaiax({"wallet", "list"}, "", {"GAIAX_HOME=" + gaiax_home.Path().native()});
  EXPECT_EQ(own.exit_status, 0);
  EXPECT_EQ(own.stdout_text, "No Gaia-X credentials in " + (gaiax_home.Path() / "credentials" / "gaia-x").native() +
                                 "\nImport them with `quorvane-gaiax wallet import <credentials.zip>`, or run "
                                 "`quorvane-gaiax join`.\n");

  // And an import there lands there, not in QUORVANE_HOME.
  const std::filesystem::path claim_dir = tmp_.Path() / "claim";
  for (const auto& [name, token] : Claim()) {
    tmp_.Write("claim/" + name, token);
  }
  ASSERT_EQ(Gaiax({"wallet", "import", claim_dir.native()}, "", {"GAIAX_HOME=" + gaiax_home.Path().native()})
                .exit_status,
            0);
  EXPECT_TRUE(std::filesystem::exists(gaiax_home.Path() / "credentials" / "gaia-x"));
  EXPECT_FALSE(std::filesystem::exists(WalletRoot()));
}

TEST_F(WalletProgramTest, ShowIsByteExact) {
  const std::string did = org_->Did();
  auto str = [](std::string_view v) { return json::Value::String(std::string(v)); };
  // Members in no particular order, a number written as "1.50", and text that HTML would read.
  json::Value claims = json::Value::MakeObject({
      {"validUntil", str("2030-03-17T17:46:40Z")},
      {"type", json::Value::MakeArray({str("VerifiableCredential"), str("gx:LegalPerson")})},
      {"issuer", str(did)},
      {"credentialSubject", json::Value::MakeObject({{"schema:name", str("A&B <Widgets>")},
                                                     {"id", str("https://org.test/lp.json#cs")},
                                                     {"gx:employees", json::Value::Number("1.50")}})},
      {"validFrom", str("2023-11-14T22:13:20Z")},
      {"id", str("https://org.test/lp.json")},
  });
  // A LegalPerson can be imported alone, since it says who the holder is.
  ASSERT_EQ(Gaiax({"wallet", "import", tmp_.Write("lp.jwt", org_->Sign(claims)).native()}).exit_status, 0);

  const std::string want = text::Sprintf(R"({
  "claims": {
    "credentialSubject": {
      "gx:employees": 1.50,
      "id": "https://org.test/lp.json#cs",
      "schema:name": "A\u0026B \u003cWidgets\u003e"
    },
    "id": "https://org.test/lp.json",
    "issuer": "%s",
    "type": [
      "VerifiableCredential",
      "gx:LegalPerson"
    ],
    "validFrom": "2023-11-14T22:13:20Z",
    "validUntil": "2030-03-17T17:46:40Z"
  },
  "header": {
    "alg": "ES256",
    "cty": "vc",
    "iss": "%s",
    "kid": "%s#gx",
    "typ": "vc+jwt"
  }
}
)",
                                         did, did, did);
  // Neither case nor the hyphen matters in the name, and the output is the same for all three
  // spellings.
  for (std::string_view name : {"legal-person", "LEGALPERSON", "LegalPerson"}) {
    SCOPED_TRACE(name);
    test::RunResult r = Gaiax({"wallet", "show", std::string(name)});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, want);
  }
  test::RunResult none = Gaiax({"wallet", "show", "compliance"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.stderr_text, "Error: " + did + " holds no Compliance credential\n");
  test::RunResult other = Gaiax({"wallet", "show", "terms", "--holder", "did:web:nobody.test"});
  EXPECT_EQ(other.stderr_text, "Error: did:web:nobody.test holds no T&C credential\n");
}

// Answers from the registry that cannot be used must end in one readable error line. The text in
// them comes from outside, so it is shortened and stripped of control characters before it is
// shown.
TEST_F(WalletProgramTest, FetchMembershipAnswersThatAreNoStatus) {
  // An empty application id is refused before any request.
  test::RunResult empty = Gaiax({"wallet", "fetch-membership", registry_->Url(), ""});
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_EQ(empty.stderr_text, "Error: the application id is empty\n");
  EXPECT_THAT(registry_->Requests(), IsEmpty());

  // A page of HTML is shown by its status and a short excerpt on one line, with nothing that steers the
  // terminal.
  std::string page = "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\x1b]0;owned\x07";
  page += std::string(2000, 'x') + "</body></html>\n";
  registry_->ScriptApplications(test::ApplicationRoute::kStatus, {404, page});
  const std::string url = registry_->Url("/api/v1/applications/app-1/status");
  test::RunResult html = Gaiax({"wallet", "fetch-membership", registry_->Url(), "app-1"});
  EXPECT_EQ(html.exit_status, 1);
  // The carriage return and the line feed each become a space, which is why two spaces stand
  // between the tags.
  EXPECT_THAT(html.stderr_text, StartsWith("Error: " + url + ": HTTP 404 <html>  <head><title>404 Not Found"));
  EXPECT_THAT(html.stderr_text, ::testing::EndsWith("xxx…\n"));
  // The page is more than 2000 characters long, so this fails if the excerpt is not cut.
  EXPECT_LT(html.stderr_text.size(), 400u + url.size());
  EXPECT_EQ(std::ranges::count(html.stderr_text, '\n'), 1);
  EXPECT_EQ(html.stderr_text.find('\x1b'), std::string::npos);

  // An answer past the limit is said to be too large, not read as broken JSON.
  registry_->ScriptApplications(test::ApplicationRoute::kStatus,
                                {200, R"({"status":"approved","membership_credential":")" +
                                          std::string(std::size_t{1} << 20, 'a') + "\"}"});
  // The credential alone is 1,048,576 characters, exactly 1 MiB, and the JSON around it takes the
  // answer past the limit.
  test::RunResult large = Gaiax({"wallet", "fetch-membership", registry_->Url(), "app-1"});
  EXPECT_EQ(large.exit_status, 1);
  EXPECT_EQ(large.stderr_text, "Error: unexpected answer from the registry: larger than 1 MiB\n");
  EXPECT_FALSE(std::filesystem::exists(WalletRoot()));
}

TEST_F(WalletProgramTest, FetchMembership) {
  const std::string did = org_->Did();
  registry_->SetApplicationState("app-1", {.status = "approved", .holder = did});
  registry_->SetApplicationState("a/b", {.status = "approved", .without_credential = -1, .holder = did});
  registry_->SetApplicationState("app-3", {.status = "rejected", .reason = "no \x1b[31mcertificate\x1b[0m"});
  registry_->SetApplicationState("app-4", {.status = "approved", .holder = "did:web:.."});
  registry_->SetApplicationState("app-5", {.status = "pending"});
  const std::filesystem::path dir = WalletRoot() / gaiax::FolderName(did).value();
  // Gives the target of the last status request. It looks at the path to find the request but
  // returns the raw target, because the escaping of the application id can be seen only there.
  auto last_status = [&] {
    std::string target;
    for (const test::RegistryRequest& r : registry_->Requests()) {
      if (r.path.ends_with("/status")) {
        target = r.target;
      }
    }
    return target;
  };

  test::RunResult waiting = Gaiax({"wallet", "fetch-membership", registry_->Url("/"), "a/b"});
  EXPECT_EQ(waiting.exit_status, 0) << waiting.stderr_text;
  EXPECT_EQ(waiting.stdout_text, "Application is approved; nothing to collect yet.\n");
  // Two things are checked at once: the trailing "/" of the registry URL does not double the slash
  // before "api", and the "/" inside the id is sent as %2F, so it does not split the path.
  EXPECT_EQ(last_status(), "/api/v1/applications/a%2Fb/status");

  test::RunResult pending = Gaiax({"wallet", "fetch-membership", registry_->Url(), "app-5"});
  EXPECT_EQ(pending.stdout_text, "Application is pending; nothing to collect yet.\n");

  // In a home without a wallet the organisation is named; the registry never picks it.
  test::RunResult approved =
      Gaiax({"wallet", "fetch-membership", "--holder", did, registry_->Url("///"), "app-1"});
  ASSERT_EQ(approved.exit_status, 0) << approved.stderr_text;
  EXPECT_EQ(approved.stdout_text, "  ✓ membership (app-1) kept\n\nWallet of " + did + "\n  " + dir.native() + "\n");
  EXPECT_EQ(last_status(), "/api/v1/applications/app-1/status");
  EXPECT_TRUE(std::filesystem::exists(dir / "membership.jwt"));

  // A rejected and an unknown application come from the registry; the other three URLs are refused
  // for a wrong scheme, a missing host and a missing scheme. In the rejection reason each escape
  // character becomes a space and the harmless rest of the sequence stays visible.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kFailures[] = {
      {{registry_->Url(), "app-3"}, "Error: the application was rejected: no  [31mcertificate [0m\n"},
      {{registry_->Url(), "app-404"},
       "Error: " + registry_->Url("/api/v1/applications/app-404/status") +
           ": HTTP 404 no application app-404\n"},
      {{"http://127.0.0.1:1", "app-1"}, "Error: registry URL must be https://…\n"},
      {{"HTTPS://", "app-1"}, "Error: registry URL must be https://…\n"},
      {{"registry.test", "app-1"}, "Error: registry URL must be https://…\n"},
  };
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"wallet", "fetch-membership"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::RunResult r = Gaiax(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text, c.err);
  }

  // A membership of "did:web:..": no wallet folder can hold it, and nothing is written.
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(home_.Path()),
                                    std::filesystem::recursive_directory_iterator());
  test::RunResult dots = Gaiax({"wallet", "fetch-membership", registry_->Url(), "app-4"});
  EXPECT_EQ(dots.exit_status, 1);
  EXPECT_THAT(dots.stderr_text, StartsWith("Error: "));
  // ".." below credentials/gaia-x is credentials itself, so this is where the token would land if
  // the holder were used as a folder name unchecked.
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "credentials" / "membership.jwt"));
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(home_.Path()),
                          std::filesystem::recursive_directory_iterator()),
            before);
}

}  // namespace
}  // namespace quorvane::gaiaxcli

namespace quorvane::gaiaxcli {
namespace {

// A registry's approval decides nothing about whose wallet is written: only a membership of the organisation
// asked about, issued by the registry asked, is kept, each registry's in a file of its own.
TEST_F(WalletProgramTest, FetchMembershipKeepsOnlyTheOrganisationsOwnFromTheRegistryAsked) {
  const std::string did = org_->Did();
  for (const auto& [name, token] : Claim()) {
    tmp_.Write("claim/" + name, token);
  }
  ASSERT_EQ(Gaiax({"wallet", "import", (tmp_.Path() / "claim").native()}).exit_status, 0);
  // The second registry uses the TLS files of the first, so the trust store that Env already
  // writes covers both.
  auto started = test::TrustRegistryDouble::Start({.tls_files = registry_->Tls()});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  std::unique_ptr<test::TrustRegistryDouble> second = std::move(*started);
  second->ServeSigningDocument();
  // Names the folders right under the wallet root, one per holder, so a wallet made for a stranger
  // would show up as a second entry.
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(WalletRoot())) {
      out.push_back(e.path().filename().native());
    }
    return out;
  };
  const std::vector<std::string> only_org = {gaiax::FolderName(did).value()};

  // A membership of another organisation: not kept, and no wallet of that organisation is made.
  registry_->SetApplicationState("victim", {.status = "approved", .holder = "did:web:victim.localhost"});
  test::RunResult victim = Gaiax({"wallet", "fetch-membership", registry_->Url(), "victim"});
  EXPECT_EQ(victim.exit_status, 1);
  EXPECT_THAT(victim.stdout_text,
              HasSubstr("  ✗ membership (victim) not kept: membership of did:web:victim.localhost, not of " + did));
  EXPECT_EQ(folders(), only_org);
  // Named as the holder, the victim gets no wallet either: the membership is checked against it.
  test::RunResult named = Gaiax({"wallet", "fetch-membership", "--holder", did, registry_->Url(), "victim"});
  EXPECT_EQ(named.exit_status, 1);
  EXPECT_EQ(folders(), only_org);

  // A membership that another registry issued, in this registry's approval: not kept.
  registry_->ScriptApplications(test::ApplicationRoute::kStatus,
                                {200, R"({"status":"approved","membership_credential":")" +
                                          second->IssueMembership(did) + "\"}"});
  // The token is addressed to the right holder, so the issuer is the one thing wrong with it.
  test::RunResult foreign = Gaiax({"wallet", "fetch-membership", registry_->Url(), "app-1"});
  EXPECT_EQ(foreign.exit_status, 1);
  EXPECT_THAT(foreign.stdout_text, HasSubstr("  ✗ membership (app-1) not kept: issued by " + second->Did() +
                                             ", not by " + registry_->Did() + "\n"));
  EXPECT_FALSE(std::filesystem::exists(WalletDir() / "membership.jwt"));
  registry_->UnscriptApplications(test::ApplicationRoute::kStatus);

  // One membership per registry, side by side; a new one of the same registry replaces its own, and says so.
  registry_->SetApplicationState("app-1", {.status = "approved", .holder = did});
  second->SetApplicationState("s-1", {.status = "approved", .holder = did});
  test::RunResult first = Gaiax({"wallet", "fetch-membership", registry_->Url(), "app-1"});
  ASSERT_EQ(first.exit_status, 0) << first.stdout_text << first.stderr_text;
  EXPECT_THAT(first.stdout_text, StartsWith("  ✓ membership (app-1) kept\n"));
  // Kept to show later that fetching and renewing the second registry's membership does not touch
  // this file by a single byte.
  const std::string held = WalletFiles()[(WalletDir() / "membership.jwt").native()];
  ASSERT_FALSE(held.empty());
  test::RunResult other = Gaiax({"wallet", "fetch-membership", second->Url(), "s-1"});
  ASSERT_EQ(other.exit_status, 0) << other.stdout_text << other.stderr_text;
  EXPECT_THAT(other.stdout_text, StartsWith("  ✓ membership (s-1) kept\n"));
  // The first registry's membership has the plain name membership.jwt; a further registry gets its
  // folder name added, so that the two do not overwrite each other.
  const std::string own = "membership-" + gaiax::FolderName(second->Did()).value() + ".jwt";
  EXPECT_TRUE(std::filesystem::exists(WalletDir() / own));
  // Nothing has been replaced up to here: the second membership was added beside the first. The
  // renewal that follows is the first replacement.
  EXPECT_FALSE(std::filesystem::exists(WalletDir() / "history"));
  test::RunResult renewed = Gaiax({"wallet", "fetch-membership", second->Url(), "s-1"});
  ASSERT_EQ(renewed.exit_status, 0) << renewed.stdout_text << renewed.stderr_text;
  EXPECT_THAT(renewed.stdout_text, StartsWith("  ✓ membership (s-1) kept, replaces the one from "));
  std::map<std::string, std::string> files = WalletFiles();
  EXPECT_EQ(files[(WalletDir() / "membership.jwt").native()], held);
  EXPECT_EQ(gaiax::Parse(files[(WalletDir() / own).native()]).value().issuer, second->Did());

  // Both are listed; show asks which one, and shows the one named.
  test::RunResult list = Gaiax({"wallet", "list", "--offline"});
  ASSERT_EQ(list.exit_status, 0) << list.stderr_text;
  std::size_t memberships = 0;
  for (std::size_t at = list.stdout_text.find("GC Membership"); at != std::string::npos;
       at = list.stdout_text.find("GC Membership", at + 1)) {
    ++memberships;
  }
  EXPECT_EQ(memberships, 2u) << list.stdout_text;
  test::RunResult which = Gaiax({"wallet", "show", "membership"});
  EXPECT_EQ(which.exit_status, 1);
  // The error lists both registries by DID, so the user can copy one of them into --registry.
  EXPECT_EQ(which.stderr_text, "Error: " + did + " holds memberships of several registries (" + registry_->Did() +
                                   ", " + second->Did() + "); pass --registry <did>\n");
  test::RunResult shown = Gaiax({"wallet", "show", "membership", "--registry", second->Did()});
  ASSERT_EQ(shown.exit_status, 0) << shown.stderr_text;
  EXPECT_THAT(shown.stdout_text, HasSubstr("\"issuer\": \"" + second->Did() + "\""));
  test::RunResult none = Gaiax({"wallet", "show", "membership", "--registry", "did:web:other.test"});
  EXPECT_EQ(none.stderr_text, "Error: " + did + " holds no membership of did:web:other.test\n");
}

// did:web:host:a_b and did:web:host:a:b, whose folders an earlier release mixed up, each have a wallet.
TEST_F(WalletProgramTest, TwoHoldersWhoseEarlierFolderNamesCollideHaveAWalletEach) {
  const gt::Issuer a(nginx_->Did("a_b"));
  const gt::Issuer b(nginx_->Did("a:b"));
  // Makes sure the two DIDs really collide under the earlier naming. If they did not, the rest
  // would pass without showing anything.
  ASSERT_EQ(gaiax::LegacyFolderName(a.Did()).value(), gaiax::LegacyFolderName(b.Did()).value());
  nginx_->PublishDid("a_b", json::WriteCompact(a.Document()));
  nginx_->PublishDid("a:b", json::WriteCompact(b.Document()));
  const gt::Span span = gt::ValidFor(30);
  // The name serves as the file name and as the legal name, which later tells whose credential
  // came back. The lambda returns nothing, as ASSERT_EQ requires of the function it is used in.
  auto import = [&](const gt::Issuer& issuer, std::string_view name) {
    const std::string file = tmp_.Write(std::string(name) + ".jwt",
                                        issuer.Sign(gt::LegalPersonClaims(issuer.Did(), name, span))).native();
    test::RunResult r = Gaiax({"wallet", "import", file});
    ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
  };
  import(a, "Alpha");
  import(b, "Beta");
  for (const auto& [issuer, name] : {std::pair{&a, "Alpha"}, {&b, "Beta"}}) {
    SCOPED_TRACE(name);
    // Shown after both imports, so had they shared a folder, Alpha's wallet would now answer with
    // Beta's LegalPerson or refuse.
    test::RunResult shown = Gaiax({"wallet", "show", "legal-person", "--holder", issuer->Did()});
    ASSERT_EQ(shown.exit_status, 0) << shown.stderr_text;
    EXPECT_THAT(shown.stdout_text, HasSubstr(std::string("\"schema:name\": \"") + name + "\""));
    EXPECT_TRUE(std::filesystem::exists(WalletRoot() / gaiax::FolderName(issuer->Did()).value() / "legal-person.jwt"));
  }
  EXPECT_NE(gaiax::FolderName(a.Did()).value(), gaiax::FolderName(b.Did()).value());
  EXPECT_FALSE(std::filesystem::exists(WalletRoot() / gaiax::LegacyFolderName(a.Did()).value()));
}

// A wallet that an earlier release named is listed and read where it is, and moves to its new name when it
// is next opened as its holder's; what it holds stays valid.
TEST_F(WalletProgramTest, AWalletOfAnEarlierReleaseIsFoundAndMovedToItsNewName) {
  const std::string did = org_->Did();
  for (const auto& [name, token] : Claim()) {
    tmp_.Write("claim/" + name, token);
  }
  ASSERT_EQ(Gaiax({"wallet", "import", (tmp_.Path() / "claim").native()}).exit_status, 0);
  const std::filesystem::path legacy = WalletRoot() / gaiax::LegacyFolderName(did).value();
  // The two names must differ for this DID, or the rename below would change nothing.
  ASSERT_NE(legacy, WalletDir());
  // Stands in for an old wallet: the content is that of a current import, and only the folder name
  // is the earlier one.
  std::filesystem::rename(WalletDir(), legacy);

  test::RunResult listed = Gaiax({"wallet", "list", "--offline"});
  ASSERT_EQ(listed.exit_status, 0) << listed.stderr_text;
  EXPECT_THAT(listed.stdout_text, StartsWith("Wallet of " + did + "\n  " + legacy.native() + "\n"));
  EXPECT_THAT(listed.stdout_text, HasSubstr("  ✓ Compliance vouches for this LegalPerson\n"));
  EXPECT_THAT(listed.stderr_text, IsEmpty());

  // Read in place while it is only listed or shown; opened as the holder's wallet, it moves.
  test::RunResult in_place = Gaiax({"wallet", "show", "lrn"});
  // No holder was named here, so the wallet is found by looking through the root and is left where
  // it is. With --holder in the next run it is opened as that holder's wallet, and this is what
  // moves it.
  ASSERT_EQ(in_place.exit_status, 0) << in_place.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(legacy));
  test::RunResult shown = Gaiax({"wallet", "show", "lrn", "--holder", did});
  ASSERT_EQ(shown.exit_status, 0) << shown.stderr_text;
  EXPECT_EQ(shown.stdout_text, in_place.stdout_text);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_TRUE(std::filesystem::exists(WalletDir() / "lrn.jwt"));
  test::RunResult moved = Gaiax({"wallet", "list", "--offline"});
  // Apart from the folder's path the listing is the same text as before the move, so the issuer
  // keys and the coverage came along with the tokens.
  EXPECT_EQ(moved.stdout_text, text::ReplaceAll(listed.stdout_text, legacy.native(), WalletDir().native()));
}

}  // namespace
}  // namespace quorvane::gaiaxcli
