// quorvane-keytool --reencode as a user runs it: a document holding its keys in the older multibase texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-keytool/keytool_fixture.h"
#include "internal/multibase/multibase.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/text/base64.h"

namespace quorvane::keytool::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using multibase::Kind;

// A text that does not decode is recorded as a failure and yields an empty key, so the test goes
// on without reading an empty optional.
std::vector<std::uint8_t> Raw(Kind kind, std::string_view text) {
  auto raw = multibase::DecodeKey(kind, text);
  EXPECT_TRUE(raw.has_value()) << text;
  return raw ? *raw : std::vector<std::uint8_t>{};
}

// Builds the older texts: header bytes, then the key, in unpadded base64url. An empty header gives
// the bare key; the caller adds the leading multibase letter.
std::string Url(std::vector<std::uint8_t> header, const std::vector<std::uint8_t>& key) {
  header.insert(header.end(), key.begin(), key.end());
  return text::Base64Encode(header, text::Base64::kRawUrl);
}

// Relies on the documents built here, where a Multikey method holds an ML-DSA-44 key; a type that
// is neither X25519 nor Multikey counts as Ed25519.
Kind KindOf(const didcore::VerificationMethod& vm) {
  if (vm.type == didcore::kTypeX25519) {
    return Kind::kX25519;
  }
  return vm.type == didcore::kTypeMultikey ? Kind::kMLDSA44 : Kind::kEd25519;
}

// Tests that need the organisation's document call InstallOlderTexts first. It is not part of the
// set-up because the individual profile's test writes a document of its own elsewhere in the home.
class ReencodeTest : public KeytoolFixture {
 protected:
  // InstallOlderTexts: "acme" (organisation, with ML-DSA-44) and "sales" (department) in did.json, signed by
  // acme; acme's three keys and a retired key each in one of the older texts, sales's in the standard form.
  void InstallOlderTexts() {
    acme_ = AddKeyProfile("acme", {.pq = true});
    sales_ = AddKeyProfile("sales", {.key_type = "department", .key_id = "sales"});
    config_.active_profile = "acme";
    // The program is run on this home and reads its profiles from the saved configuration, so the
    // save has to precede any run.
    SaveConfig();
    didcore::DIDDocument doc = DocumentOf(nginx_->Did(), {sales_, acme_}, "2026-01-01T00:00:00Z");
    for (auto& vm : *doc.verification_method) {
      const auto raw = Raw(KindOf(vm), vm.public_key_multibase);
      // The suffixes are compared to the end of the id, so "#active" does not match
      // "#active-encrypt". The ids of sales match none of the three and keep their standard text.
      if (vm.id.ends_with("#active")) {
        vm.public_key_multibase = "u" + Url({}, raw);  // bare key, base64url
      } else if (vm.id.ends_with("#active-encrypt")) {
        vm.public_key_multibase = "z" + Url({}, raw);  // bare key, base64url behind "z"
      } else if (vm.id.ends_with("#active-pq")) {
        vm.public_key_multibase = "u" + Url({0x87, 0x24}, raw);  // the older ML-DSA-44 code
      }
    }
    // The retired key borrows the bytes of sales's signing key, which gives a valid Ed25519 key
    // without making another pair. They are kept so that a test can compare them with the
    // re-encoded history entry.
    retired_ = Raw(Kind::kEd25519, sales_.signing_multibase);
    // The entry has the same id as the current "#active" method, as it would after a rotation, so
    // the id alone does not tell the two apart.
    doc.key_history.push_back({.id = nginx_->Did() + "#active",
                               .type = std::string(didcore::kTypeEd25519),
                               .controller = nginx_->Did(),
                               .public_key_multibase = "u" + Url({0xED, 0x01}, retired_),  // header, base64url
                               .created = "2025-01-01T00:00:00Z",
                               .deactivated = "2026-01-01T00:00:00Z"});
    WriteText(DocPath(), didcore::MarshalDIDDocument(doc, true) + "\n");
    // Signing comes last because the sidecar covers the bytes of did.json as they stand on disk.
    SignDocument(acme_, DocPath());
  }

  fs::path DocPath() const { return home_.Path() / "did.json"; }

  test::ProfileKeys acme_;
  test::ProfileKeys sales_;
  std::vector<std::uint8_t> retired_;
};

TEST_F(ReencodeTest, OlderTextsBecomeStandardTextsOfTheSameKeys) {
  InstallOlderTexts();
  // Both files are read now because the run replaces them; they are later compared with the kept
  // copy and with the history entry.
  const std::string old_bytes = ReadFile(DocPath());
  const std::string old_sidecar = ReadFile(DocPath().native() + ".vrfy");
  auto old_doc = didcore::ParseDIDDocument(old_bytes);
  ASSERT_TRUE(old_doc.has_value());

  auto run = Keytool({"--reencode", "acme"}, "y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  const std::string kept = DocPath().native() + ".pre-reencode";
  // The four values are acme's three keys and the retired one; sales's two are already standard.
  // The answer comes from a pipe and is not echoed, so the first line after the question continues
  // on the question's own line.
  EXPECT_EQ(run.stdout_text,
            "Re-encode keys: profile 'acme'\n  DID:  " + nginx_->Did() + "\n  File: " + DocPath().native() +
                "\n  4 key value(s) will be rewritten in the standard form (z6Mk\u2026, z6LS\u2026). The keys do "
                "not change.\n\nProceed? [y/N]   Archived outgoing .vrfy to history log (entry #0, reason: "
                "policy-change)\n  Previous document kept as " + kept + "\n  did.json re-encoded\n"
                "  did.json.vrfy re-signed (v3.0)\n\n  Self-hosted DID: deploy did.json + did.json.vrfy + "
                "did.json.vrfy.log to " + nginx_->Origin() + "/.well-known/did.json\n");

  // Every key, current and retired, has its standard text, of the same bytes.
  auto doc = didcore::ParseDIDDocument(ReadFile(DocPath()));
  ASSERT_TRUE(doc.has_value());
  auto methods = *doc->verification_method;
  auto old_methods = *old_doc->verification_method;
  // The retired keys are appended to the current ones on both sides, so one loop compares them
  // pairwise by position.
  methods.insert(methods.end(), doc->key_history.begin(), doc->key_history.end());
  old_methods.insert(old_methods.end(), old_doc->key_history.begin(), old_doc->key_history.end());
  // The loop indexes both lists, so a difference in length has to stop the test here.
  ASSERT_EQ(methods.size(), old_methods.size());
  for (std::size_t i = 0; i < methods.size(); ++i) {
    SCOPED_TRACE(methods[i].id);
    const Kind kind = KindOf(methods[i]);
    const auto raw = Raw(kind, old_methods[i].public_key_multibase);
    EXPECT_EQ(methods[i].public_key_multibase, multibase::EncodeKey(kind, raw));
    // Putting the old text back into a copy lets one comparison cover all the other fields of the
    // method.
    didcore::VerificationMethod rest = methods[i];
    rest.public_key_multibase = old_methods[i].public_key_multibase;
    EXPECT_EQ(rest, old_methods[i]) << "nothing else changes";
  }
  // The loop takes its expected bytes from the older text. This check uses bytes decoded from the
  // standard text before the document was written, so a wrong reading of the older form would show
  // here.
  EXPECT_EQ(doc->key_history.back().public_key_multibase, multibase::EncodeKey(Kind::kEd25519, retired_));

  EXPECT_EQ(ReadFile(kept), old_bytes);
  EXPECT_EQ(ModeOf(kept), 0644u);
  EXPECT_EQ(ModeOf(DocPath()), 0644u);
  auto entries = vrfylog::Load(DocPath().native() + ".vrfy.log");
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].rotation_reason, "policy-change");
  // The history holds the sidecar without its comment lines and in its own layout, so the two are
  // compared as JSON values, not as text.
  auto outgoing = json::Parse(vrfy::StripCommentLines(old_sidecar));
  EXPECT_TRUE(Equal((*entries)[0].vrfy.ToJson(), *outgoing));

  // The signature is checked against the document that nginx serves, so the re-encoded one has to
  // be published first.
  nginx_->PublishDid("", ReadFile(DocPath()));
  auto checked = Verify(DocPath(), DocPath().native() + ".vrfy");
  ASSERT_TRUE(checked.ok()) << checked.error->Text();
  EXPECT_TRUE(checked.result.signature_valid) << checked.result.error;
  EXPECT_TRUE(checked.result.pq_verified);

  // A second run finds nothing to do and writes nothing, not even the kept copy.
  fs::remove(kept);
  const auto before = Snapshot();
  // An answer is supplied though none should be asked for, so a question put by mistake would go
  // through and show in the files.
  run = Keytool({"--reencode", "acme"}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("\n  Every key is already in the standard multibase form. Nothing to do.\n"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Proceed?")));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ReencodeTest, YesAsksNothing) {
  InstallOlderTexts();
  // No input is given. A question would meet the end of input and fail with status 1, so status 0
  // also shows that none was asked.
  auto run = Keytool({"--reencode", "acme", "--yes"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Proceed?")));
  EXPECT_THAT(run.stdout_text, HasSubstr("  did.json re-encoded\n"));
}

// An individual profile's document goes to the professional's space with its sidecar and history, in that
// order; an enrolled profile gets no self-hosting hint.
TEST_F(ReencodeTest, AnIndividualProfileUploadsDocumentSidecarAndHistory) {
  test::ProfileKeys dora = AddKeyProfile("dora", {.did = nginx_->Did("user:dora"), .key_type = "individual"});
  StartEnrolment();
  EnrolProfessional("dora", "");
  SaveConfig();
  const fs::path doc_path = home_.Path() / "user/dora/did.json";
  didcore::DIDDocument doc = DocumentOf(dora.profile.did, {dora}, "2026-01-01T00:00:00Z");
  (*doc.verification_method)[0].public_key_multibase = "u" + Url({}, Raw(Kind::kEd25519, dora.signing_multibase));
  WriteText(doc_path, didcore::MarshalDIDDocument(doc, true));
  // The signature gives the run an outgoing sidecar to archive, which is where the history, the
  // third upload, comes from.
  SignDocument(dora, doc_path);

  auto run = Keytool({"--reencode", "dora", "--yes"}, "", {"QUORVANE_API_URL=" + enrol_->Url("/")});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text, HasSubstr("\n  \u2713 DID document + manifests pushed to managed service\n"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Self-hosted")));
  const auto uploads = enrol_->Requests();
  // The count is asserted because the loop below indexes the requests.
  ASSERT_EQ(uploads.size(), 3u);
  const std::string_view kFiles[] = {"did.json", "did.json.vrfy", "did.json.vrfy.log"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kFiles[i]);
    EXPECT_EQ(uploads[i].path, "/api/user/dora/" + std::string(kFiles[i]));
    EXPECT_EQ(uploads[i].Header("Authorization"), "Bearer qvp_pro_token");
    // What the service stored is compared with the files on disk after the run, so the new
    // document, sidecar and history are what was sent, not the old ones.
    EXPECT_EQ(enrol_->UserFile("dora", std::string(kFiles[i])), ReadFile(doc_path.parent_path() / kFiles[i]));
  }
}

// A failed upload is a warning with the way to push later, and the exit status stays 0; an environment that
// cannot be resolved ends the run with status 1 once the files are written.
TEST_F(ReencodeTest, PublicationFailures) {
  InstallOlderTexts();
  StartEnrolment();
  EnrolBusiness("acme", "");
  SaveConfig();
  // The first run re-encodes the document before its upload fails. The second needs the older
  // texts back, or it would find nothing to do and end before the upload.
  const std::string older = ReadFile(DocPath());
  const std::vector<std::string> via = {"QUORVANE_API_URL=" + enrol_->Url()};

  enrol_->Script(test::EnrolRoute::kPushDocument, test::EnrolAnswer::Reason(503, "storage_down"));
  auto run = Keytool({"--reencode", "acme", "--yes"}, "", via);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, StartsWith("  Warning: failed to push DID: "));
  EXPECT_THAT(run.stderr_text, HasSubstr("503"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  did.json.vrfy re-signed (v3.0)\n\n"
                                         "  Pushing updated DID to Quorvane managed service...\n"
                                         "  You can push manually later with: quorvane-setup --push acme\n"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Self-hosted")));
  ASSERT_EQ(enrol_->Requests(test::EnrolRoute::kPushDocument).size(), 1u);
  EXPECT_EQ(enrol_->Requests()[0].path, "/api/business/b-7f3a/.well-known/did.json");
  // With the scripted 503 gone, a push in the next run would be answered normally and add to the
  // count checked at the end.
  enrol_->Unscript(test::EnrolRoute::kPushDocument);

  WriteText(DocPath(), older);
  std::vector<std::string> broken = via;
  // The service address is still given, so this also shows that the environment is resolved even
  // when the address does not depend on it.
  broken.push_back("QUORVANE_ENV=staging");
  run = Keytool({"--reencode", "acme", "--yes"}, "", broken);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: QUORVANE_ENV: "));
  EXPECT_THAT(run.stdout_text, HasSubstr("  did.json.vrfy re-signed (v3.0)\n"));
  // The one request counted is the failed push of the first run.
  EXPECT_EQ(enrol_->Requests(test::EnrolRoute::kPushDocument).size(), 1u) << "nothing more was sent";
}

// Each refusal is run between two snapshots of the home, which must be equal. A declined question
// belongs here too, although its status is 0.
TEST_F(ReencodeTest, RefusalsChangeNothing) {
  InstallOlderTexts();
  const std::string did_json = DocPath().native();
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string stdout_has;
    std::string stderr_text;  // the start
  } kCases[] = {
      {"a department", {"--reencode", "sales"}, "y\n", 1, "",
       "Error: profile 'sales' does not own " + did_json +
           " \u2014 re-encode the organisation's own profile\n       (or run `quorvane-setup reconcile-did` for a "
           "managed business)\n"},
      {"answer yes", {"--reencode", "acme"}, "yes\n", 0, "Proceed? [y/N] Cancelled.\n", ""},
      {"no answer", {"--reencode", "acme"}, "", 1, "Proceed? [y/N] \n",
       "Error: input ended before \"Proceed?\" was answered\n"},
      {"unknown profile", {"--reencode", "nobody"}, "y\n", 1, "", "Error: profile 'nobody' not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot();
    auto run = Keytool(c.args, c.input);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_THAT(run.stdout_text, HasSubstr(c.stdout_has));
    EXPECT_THAT(run.stderr_text, StartsWith(c.stderr_text));
    // An empty prefix matches whatever was printed, so a case that expects no error text needs
    // this exact check.
    if (c.stderr_text.empty()) {
      EXPECT_EQ(run.stderr_text, "");
    }
    EXPECT_EQ(Snapshot(), before);
  }

  // Another set-up holding the home's set-up lock stops the re-encoding before its question.
  {
    // The lock lasts to the end of this block, so it cannot be what stops the run after it. The
    // snapshot is taken while it is held, so taking it does not count as a change.
    auto other_setup = config::SetupLock::Take(home_.Path());
    ASSERT_TRUE(other_setup.has_value()) << other_setup.error().Text();
    const auto before = Snapshot();
    auto run = Keytool({"--reencode", "acme"}, "y\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text, "Error: another set-up is running on this home (" + home_.Path().native() +
                                   "); nothing was changed, try again when it has finished\n");
    EXPECT_EQ(Snapshot(), before);
  }

  // A signing key that does not load is found before the question.
  config_.profiles["acme"].private_key_path = (tmp_.Path() / "absent.pem").native();
  // The changed configuration is saved before the snapshot, so only what the run itself writes
  // could make a difference.
  SaveConfig();
  const auto before = Snapshot();
  auto run = Keytool({"--reencode", "acme"}, "y\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: could not load the signing key: failed to read PEM file: "));
  EXPECT_THAT(run.stderr_text, HasSubstr(" (nothing changed)\n"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Proceed?")));
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace quorvane::keytool::testing
