// quorvane-keytool --rotate as a user runs it: the organisation's document on nginx, a timestamp authority
// double, and the verifier checking what was signed before and after.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>

#include "cmd/quorvane-keytool/keytool_fixture.h"
#include "internal/config/lock.h"
#include "internal/multibase/multibase.h"
#include "internal/setup/staged_rotation.h"
#include "internal/vrfylog/vrfylog.h"
#include "internal/vrfy/vrfy.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "platform/text/time.h"

namespace quorvane::keytool::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kController = "did:web:controller.example";

class RotateTest : public KeytoolFixture {
 protected:
  // InstallOrganisation: "acme" (the organisation, key id "active", with an ML-DSA-44 pair when `pq`) and
  // "sales" (a department whose keys are in the same document), did.json created two days ago and signed by
  // acme, published on nginx; the timestamp authority's clock runs four minutes behind (a signer refuses a
  // token further than five minutes from its own clock), so what is signed now has a trusted time before
  // the rotation that follows.
  void InstallOrganisation(bool pq = true, bool signed_document = true) {
    StartTsas(1);
    tsas_[0]->SetClockOffset(-4min);
    acme_ = AddKeyProfile("acme", {.pq = pq});
    sales_ = AddKeyProfile("sales", {.key_type = "department", .key_id = "sales"});
    config_.active_profile = "acme";
    config_.tsa = config::TSAConfig{.authorities = {Authority(0)}, .timeout_ms = 5000};
    SaveConfig();
    didcore::DIDDocument doc =
        DocumentOf(nginx_->Did(), {sales_, acme_}, text::Time::Now().Add(-48h).UTC().FormatRFC3339());
    for (auto& vm : *doc.verification_method) {
      if (vm.id.find("#active") != std::string::npos) {
        vm.controller = std::string(kController);
      }
    }
    WriteText(DocPath(), didcore::MarshalDIDDocument(doc, true) + "\n");
    if (signed_document) {
      SignDocument(acme_, DocPath(), "R&D <review>");
    }
    Publish();
  }

  fs::path DocPath() const { return home_.Path() / "did.json"; }
  fs::path Vrfy() const { return home_.Path() / "did.json.vrfy"; }
  fs::path History() const { return home_.Path() / "did.json.vrfy.log"; }
  fs::path Keys(std::string_view name = "acme") const { return home_.Path() / "keys" / std::string(name); }
  void Publish() const { nginx_->PublishDid("", ReadFile(DocPath())); }

  std::map<std::string, std::string> KeyFiles(std::string_view name = "acme") const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(Keys(name))) {
      if (e.is_regular_file()) {
        out[e.path().filename().native()] = ReadFile(e.path());
      }
    }
    return out;
  }
  std::vector<fs::path> Archives(std::string_view name = "acme") const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Keys(name) / "archive", ec)) {
      out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::ProfileKeys acme_;
  test::ProfileKeys sales_;
};

const didcore::VerificationMethod* Method(const std::vector<didcore::VerificationMethod>& list, std::string_view id) {
  for (const auto& vm : list) {
    if (vm.id == id) {
      return &vm;
    }
  }
  return nullptr;
}

TEST_F(RotateTest, RetiresTheOldKeysKeepsTheirSignaturesAndSignsAnew) {
  InstallOrganisation();
  // Enrolled, with an apiUrl written with "http://": the upload still goes over https.
  StartEnrolment();
  EnrolBusiness("acme", "http://127.0.0.1:" + std::to_string(enrol_->Port()));
  SaveConfig();
  // Two documents signed before the rotation: one with a trusted time, one without.
  const fs::path stamped = docs_ / "stamped.txt";
  const fs::path plain = docs_ / "plain.txt";
  WriteText(stamped, "signed with a trusted time\n");
  WriteText(plain, "signed on this clock only\n");
  ASSERT_EQ(Sign({stamped.native(), "--no-tui", "--local"}).exit_status, 0);
  auto untimed = Sign({plain.native(), "--no-tui", "--local", "--no-timestamp"});
  ASSERT_EQ(untimed.exit_status, 0);
  EXPECT_THAT(untimed.stdout_text, HasSubstr("  Note:    without a trusted time this signature stops verifying once "
                                             "key #active is retired"));
  ASSERT_TRUE(Verify(stamped, stamped.native() + ".vrfy").result.signature_valid);

  const auto old_keys = KeyFiles();
  const std::string old_config = ReadFile(home_.Path() / "config.json");
  const std::string old_sidecar = ReadFile(Vrfy());
  auto old_doc = didcore::ParseDIDDocument(ReadFile(DocPath()));
  ASSERT_TRUE(old_doc.has_value());

  // Named by its e-mail address: the profile's own name still makes the folders.
  auto run = Keytool({"--rotate", "acme@example.test", "--rotation-reason", "key-compromise"}, "Y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text, StartsWith("Key Rotation: profile 'acme'\n  DID:    " + nginx_->Did() +
                                          "\n  Key ID: active\n  Reason: key-compromise\n\n"
                                          "Proceed with key rotation? [y/N]   Archived outgoing .vrfy to history "
                                          "log (entry #0, reason: key-compromise)\n  Archived old keys to: " +
                                          Keys().native() + "/archive/"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Old keys moved to keyHistory\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  did.json.vrfy re-signed (v3.0)\n"));
  // Said at the end, since the plain.txt signature below stops verifying now.
  EXPECT_THAT(run.stdout_text, HasSubstr("\n  Note: signatures the retired key #active made without a trusted time "
                                         "(signer's clock only) no longer verify; those with a trusted time still "
                                         "do.\n\n  Key rotation complete!\n"));
  // The next steps end the output; none names a program the suite does not have.
  // Each file goes to its own address: the document's, and beside it the sidecar's and the history's.
  const std::string url = nginx_->Origin() + "/.well-known/did.json";
  EXPECT_THAT(run.stdout_text,
              ::testing::EndsWith("\n  Key rotation complete!\n  Next steps:\n    1. Deploy these files to your web "
                                  "server:\n"
                                  "         " + DocPath().native() + "           →  " + url + "\n"
                                  "         " + DocPath().native() + ".vrfy      →  " + url + ".vrfy\n"
                                  "         " + DocPath().native() + ".vrfy.log  →  " + url + ".vrfy.log\n"
                                  "    2. Update DNS TLSA record with new key fingerprint\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  did.json.vrfy re-signed (v3.0)\n\n"
                                         "  Pushing updated DID to Quorvane managed service...\n"
                                         "  \u2713 DID document + manifests pushed to managed service\n"));
  EXPECT_FALSE(fs::exists(home_.Path() / "keys" / "acme@example.test"));

  // One upload: the written document, to the business's .well-known place, with the organisation's token.
  const auto uploads = enrol_->Requests();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].route, test::EnrolRoute::kPushDocument);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].path, "/api/business/b-7f3a/.well-known/did.json");
  EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer qvp_org_token");
  EXPECT_EQ(uploads[0].port, enrol_->Port());
  auto sent = json::Parse(uploads[0].body);
  auto written = json::Parse(ReadFile(DocPath()));
  ASSERT_TRUE(sent.has_value() && written.has_value());
  EXPECT_TRUE(Equal(*sent, *written));
  EXPECT_EQ(ReadFile(home_.Path() / "config.json"), old_config) << "config.json is never written";

  // The history: one entry holding the outgoing sidecar, comments gone, escapes written.
  const std::string history = ReadFile(History());
  EXPECT_THAT(history, HasSubstr("R\\u0026D \\u003creview\\u003e"));
  EXPECT_THAT(history, Not(HasSubstr("the signature of did.json"))) << "the comment line stays out";
  auto entries = json::Parse(history);
  ASSERT_TRUE(entries.has_value() && entries->is_array());
  ASSERT_EQ(entries->items().size(), 1u);
  const json::Value& entry = entries->items()[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.members()) {
    keys.push_back(k);
  }
  EXPECT_THAT(keys, ElementsAre("logEntryVersion", "entryIndex", "archivedAt", "rotationReason", "vrfy"));
  EXPECT_EQ(entry.Find("entryIndex")->text(), "0");
  EXPECT_EQ(entry.StringAt("rotationReason"), "key-compromise");
  auto outgoing = json::Parse(vrfy::StripCommentLines(old_sidecar));
  ASSERT_TRUE(outgoing.has_value());
  EXPECT_TRUE(Equal(*entry.Find("vrfy"), *outgoing));

  // The archive: a copy of every old file, private, in a private folder.
  const auto archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(ModeOf(archives[0]), 0700u);
  std::map<std::string, std::string> copies;
  for (const auto& e : fs::directory_iterator(archives[0])) {
    copies[e.path().filename().native()] = ReadFile(e.path());
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
  }
  EXPECT_EQ(copies, old_keys);
  EXPECT_EQ(old_keys.size(), 6u);

  // New key files under the same names, each new, with their modes.
  const auto new_keys = KeyFiles();
  for (const auto& [name, bytes] : old_keys) {
    ASSERT_TRUE(new_keys.contains(name)) << name;
    EXPECT_NE(new_keys.at(name), bytes) << name;
    EXPECT_EQ(ModeOf(Keys() / name), name.ends_with(".pem") ? 0600u : 0644u) << name;
  }

  // The document: the old methods retired unchanged but for their deactivation, the new ones under the same
  // ids and controller, their references appended again; the department's keys untouched.
  auto doc = didcore::ParseDIDDocument(ReadFile(DocPath()));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const std::string did = nginx_->Did();
  ASSERT_EQ(doc->key_history.size(), 3u);
  for (const auto& retired : doc->key_history) {
    const didcore::VerificationMethod* was = Method(*old_doc->verification_method, retired.id);
    ASSERT_NE(was, nullptr) << retired.id;
    didcore::VerificationMethod unchanged = retired;
    EXPECT_FALSE(unchanged.deactivated.empty());
    unchanged.deactivated.clear();
    EXPECT_EQ(unchanged, *was);
  }
  std::vector<std::string> ids;
  for (const auto& vm : *doc->verification_method) {
    ids.push_back(vm.id);
  }
  EXPECT_THAT(ids, ElementsAre(did + "#sales", did + "#sales-encrypt", did + "#active", did + "#active-pq",
                               did + "#active-encrypt"));
  for (std::string_view id : {"#active", "#active-pq", "#active-encrypt"}) {
    const auto* vm = Method(*doc->verification_method, did + std::string(id));
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->controller, kController);
  }
  EXPECT_EQ(*Method(*old_doc->verification_method, did + "#sales"), (*doc->verification_method)[0]);
  auto new_pub = pemio::LoadEd25519PublicKey(Keys() / "signing.pub");
  ASSERT_TRUE(new_pub.has_value());
  EXPECT_EQ(Method(*doc->verification_method, did + "#active")->public_key_multibase,
            multibase::EncodeKey(multibase::Kind::kEd25519, new_pub->bytes));
  EXPECT_THAT(*doc->authentication, ElementsAre(did + "#sales", did + "#active", did + "#active-pq"));
  EXPECT_THAT(*doc->key_agreement, ElementsAre(did + "#sales-encrypt", did + "#active-encrypt"));

  // The new sidecar covers the bytes written, with both proofs, and verifies against the published document.
  auto sidecar = vrfy::Parse(Vrfy());
  ASSERT_TRUE(sidecar.has_value());
  const std::string bytes = ReadFile(DocPath());
  EXPECT_EQ(sidecar->version, "3.0");
  EXPECT_EQ(sidecar->payload.file_name, "did.json");
  EXPECT_EQ(sidecar->payload.file_size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(sidecar->payload.document_hash, *crypto::HashFile(DocPath()));
  EXPECT_EQ(ModeOf(DocPath()), 0644u);
  Publish();
  auto self = Verify(DocPath(), Vrfy());
  ASSERT_TRUE(self.ok()) << self.error->Text();
  EXPECT_TRUE(self.result.signature_valid) << self.result.error;
  EXPECT_TRUE(self.result.pq_verified);

  // What was signed before: with a trusted time the retired key still vouches for it; without one it does not.
  auto before = Verify(stamped, stamped.native() + ".vrfy");
  ASSERT_TRUE(before.ok()) << before.error->Text();
  EXPECT_TRUE(before.result.signature_valid) << before.result.error;
  auto unstamped = Verify(plain, plain.native() + ".vrfy");
  EXPECT_FALSE(unstamped.ok() && unstamped.result.signature_valid);

  // A second rotation within the same second as another gets a folder of its own. The folders of the next
  // two minutes exist already, each with a marker, so the stamp is taken whatever second it runs in.
  const text::Time now = text::Time::Now();
  std::set<fs::path> taken;
  for (int s = -1; s <= 120; ++s) {
    const text::CivilTime c = now.Add(std::chrono::seconds(s)).Local().Civil();
    const fs::path dir = Keys() / "archive" /
                         text::Sprintf("%04d%02d%02d_%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (!fs::exists(dir)) {
      WriteText(dir / "marker", "first rotation");
      taken.insert(dir);
    }
  }
  const auto first_copies = copies;
  run = Keytool({"--rotate", "acme"}, "y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("(entry #1, reason: scheduled-rotation)\n"));
  const auto after = Archives();
  ASSERT_EQ(after.size(), archives.size() + taken.size() + 1);
  for (const fs::path& dir : after) {
    if (taken.contains(dir)) {
      EXPECT_EQ(ReadFile(dir / "marker"), "first rotation") << dir;
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << dir;
    } else if (dir != archives[0]) {
      EXPECT_TRUE(dir.filename().native().ends_with("_2")) << dir;
      EXPECT_EQ(ReadFile(dir / "signing.pem"), new_keys.at("signing.pem"));
    }
  }
  for (const auto& [name, bytes] : first_copies) {
    EXPECT_EQ(ReadFile(archives[0] / name), bytes) << name;
  }
}

// A department whose keys the organisation's document publishes rotates in that document: only its methods
// go to the key history and come back new under the same ids; the organisation's methods (one of them in the
// older encoding) and another department's stay exactly as they were, and so do their key files. The
// organisation signs the document anew and it is pushed as the organisation's. What the department signed
// before verifies with the history, what it signs after with its new keys.
TEST_F(RotateTest, ADepartmentRotatesItsKeysInTheOrganisationsDocument) {
  InstallOrganisation();
  const test::ProfileKeys ops = AddKeyProfile("ops", {.key_type = "department", .key_id = "ops"});
  StartEnrolment();
  EnrolBusiness("acme", enrol_->Url());
  SaveConfig();
  auto doc = didcore::ParseDIDDocument(ReadFile(DocPath()));
  ASSERT_TRUE(doc.has_value());
  auto with_ops = didcore::AppendKeys(*doc, {.public_key_multibase = ops.signing_multibase,
                                       .encrypt_key_multibase = ops.encryption_multibase, .key_id = "ops",
                                       .encrypt_key_id = "ops-encrypt",
                                       .created = text::Time::Now().Add(-48h).UTC().FormatRFC3339()});
  ASSERT_TRUE(with_ops.has_value());
  const std::string did = nginx_->Did();
  for (auto& vm : *with_ops->verification_method) {
    if (vm.id == did + "#active-encrypt") {  // the older text of the same key: no rotation of sales rewrites it
      auto raw = multibase::DecodeKey(multibase::Kind::kX25519, vm.public_key_multibase);
      ASSERT_TRUE(raw.has_value());
      vm.public_key_multibase = "u" + text::Base64Encode(*raw, text::Base64::kRawUrl);
    }
  }
  WriteText(DocPath(), didcore::MarshalDIDDocument(*with_ops, true) + "\n");
  SignDocument(acme_, DocPath());
  Publish();

  const fs::path before = docs_ / "before.txt";
  WriteText(before, "signed by sales before the rotation\n");
  ASSERT_EQ(Sign({before.native(), "--no-tui", "--local", "--profile", "sales"}).exit_status, 0);
  ASSERT_TRUE(Verify(before, before.native() + ".vrfy").result.signature_valid);
  const auto old_acme = KeyFiles("acme");
  const auto old_ops = KeyFiles("ops");
  const auto old_sales = KeyFiles("sales");
  const didcore::DIDDocument old_doc = *with_ops;

  auto run = Keytool({"--rotate", "sales"}, "y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text, HasSubstr("  Key ID: sales\n  Reason: scheduled-rotation\n"
                                         "  Signer: profile 'acme' (#active), whose document holds these keys\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Archived old keys to: " + Keys("sales").native() + "/archive/"));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("re-encoded")));
  EXPECT_THAT(run.stdout_text, HasSubstr("  \u2713 DID document + manifests pushed to managed service\n"));

  // The document: the department's methods retired and new; every other one as it was, in its order.
  auto rotated = didcore::ParseDIDDocument(ReadFile(DocPath()));
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Text();
  std::vector<std::string> ids;
  for (const auto& vm : *rotated->verification_method) {
    ids.push_back(vm.id);
  }
  EXPECT_THAT(ids, ElementsAre(did + "#active", did + "#active-pq", did + "#active-encrypt", did + "#ops",
                               did + "#ops-encrypt", did + "#sales", did + "#sales-encrypt"));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*rotated->verification_method)[i], *Method(*old_doc.verification_method, ids[i])) << ids[i];
  }
  ASSERT_EQ(rotated->key_history.size(), 2u);
  for (const auto& retired : rotated->key_history) {
    didcore::VerificationMethod was = retired;
    was.deactivated.clear();
    EXPECT_EQ(was, *Method(*old_doc.verification_method, retired.id));
  }
  auto sales_pub = pemio::LoadEd25519PublicKey(Keys("sales") / "signing.pub");
  ASSERT_TRUE(sales_pub.has_value());
  EXPECT_EQ(Method(*rotated->verification_method, did + "#sales")->public_key_multibase,
            multibase::EncodeKey(multibase::Kind::kEd25519, sales_pub->bytes));
  EXPECT_THAT(*rotated->authentication, ElementsAre(did + "#active", did + "#active-pq", did + "#ops", did + "#sales"));
  EXPECT_THAT(*rotated->key_agreement, ElementsAre(did + "#active-encrypt", did + "#ops-encrypt", did + "#sales-encrypt"));

  // Key files: the department's new (the old ones archived), the others untouched.
  EXPECT_EQ(KeyFiles("acme"), old_acme);
  EXPECT_EQ(KeyFiles("ops"), old_ops);
  for (const auto& [file, bytes] : KeyFiles("sales")) {
    EXPECT_NE(bytes, old_sales.at(file)) << file;
  }
  ASSERT_EQ(Archives("sales").size(), 1u);
  EXPECT_TRUE(Archives("acme").empty());

  // Signed by the organisation with both its proofs, and verifying against the published document.
  auto sidecar = vrfy::Parse(Vrfy());
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->proof.verification_method, did + "#active");
  EXPECT_EQ(sidecar->version, "3.0");
  Publish();
  auto self = Verify(DocPath(), Vrfy());
  ASSERT_TRUE(self.ok()) << self.error->Text();
  EXPECT_TRUE(self.result.signature_valid) << self.result.error;
  EXPECT_TRUE(self.result.pq_verified);

  // Pushed as the organisation's: its business, its token, the document as written.
  const auto uploads = enrol_->Requests();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/api/business/b-7f3a/.well-known/did.json");
  EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer qvp_org_token");
  auto sent = json::Parse(uploads[0].body);
  auto written = json::Parse(ReadFile(DocPath()));
  ASSERT_TRUE(sent.has_value() && written.has_value());
  EXPECT_TRUE(Equal(*sent, *written));

  // Before: the retired key vouches for it at its trusted time. After: the new key, at a time the authority
  // (its clock now right) gives after the rotation.
  auto old_signature = Verify(before, before.native() + ".vrfy");
  ASSERT_TRUE(old_signature.ok()) << old_signature.error->Text();
  EXPECT_TRUE(old_signature.result.signature_valid) << old_signature.result.error;
  const fs::path after = docs_ / "after.txt";
  WriteText(after, "signed by sales after the rotation\n");
  tsas_[0]->SetClockOffset(0min);
  ASSERT_EQ(Sign({after.native(), "--no-tui", "--profile", "sales"}).exit_status, 0);
  auto new_signature = Verify(after, after.native() + ".vrfy");
  ASSERT_TRUE(new_signature.ok()) << new_signature.error->Text();
  EXPECT_TRUE(new_signature.result.signature_valid) << new_signature.result.error;
}

// A rotation killed (as kill -9 kills) after each of its writes in turn. Until its journal is written it
// has changed nothing outside its staging folder and is cleared; after, it is finished. Either way the key
// files and did.json agree once the next check or rotation has run (each in turn goes first and says what
// it did), nothing of the interrupted rotation is left behind, and the rotation after it goes through.
TEST_F(RotateTest, ARotationKilledAtEachOfItsWritesIsFinishedOrClearedByTheNextRun) {
  InstallOrganisation();
  const fs::path pristine = tmp_.Path() / "pristine";
  fs::copy(home_.Path(), pristine, fs::copy_options::recursive);
  const auto old_keys = KeyFiles();

  // Agree: did.json publishes the key files' keys, its sidecar signs it as it is, and no staging folder or
  // temporary file is left; it gives the number of rotations that were put in place (archives and history
  // entries alike).
  const auto agree = [this]() -> std::size_t {
    auto doc = didcore::ParseDIDDocument(ReadFile(DocPath()));
    EXPECT_TRUE(doc.has_value());
    if (!doc) {
      return 0;
    }
    const std::string did = nginx_->Did();
    auto ed = pemio::LoadEd25519PublicKey(Keys() / "signing.pub");
    auto x = pemio::LoadX25519PublicKey(Keys() / "encryption.pub");
    EXPECT_TRUE(ed.has_value() && x.has_value());
    EXPECT_EQ(Method(*doc->verification_method, did + "#active")->public_key_multibase,
              multibase::EncodeKey(multibase::Kind::kEd25519, ed->bytes));
    EXPECT_EQ(Method(*doc->verification_method, did + "#active-encrypt")->public_key_multibase,
              multibase::EncodeKey(multibase::Kind::kX25519, x->bytes));
    const std::string pq = ReadFile(Keys() / "signing_pq.pub");
    EXPECT_EQ(Method(*doc->verification_method, did + "#active-pq")->public_key_multibase,
              multibase::EncodeKey(multibase::Kind::kMLDSA44, std::vector<std::uint8_t>(pq.begin(), pq.end())));
    auto sidecar = vrfy::Parse(Vrfy());
    EXPECT_TRUE(sidecar.has_value());
    EXPECT_EQ(sidecar->payload.document_hash, *crypto::HashFile(DocPath()));
    for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
      const std::string name = e.path().filename().native();
      EXPECT_FALSE(name.starts_with(".rotation") || name.ends_with(".tmp")) << e.path();
    }
    const std::size_t rotations = Archives().size();
    auto history = vrfylog::Load(History());
    EXPECT_EQ(history ? history->size() : 0u, rotations);
    EXPECT_EQ(doc->key_history.size(), 3 * rotations);
    return rotations;
  };

  int killed_before_the_journal = 0;
  int killed_after_it = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n));
    fs::remove_all(home_.Path());
    fs::copy(pristine, home_.Path(), fs::copy_options::recursive);
    auto run = Keytool({"--rotate", "acme"}, "y\n", {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
    if (run.term_signal != SIGKILL) {
      ASSERT_EQ(run.exit_status, 0) << run.stderr_text;  // the whole rotation made fewer writes than n
      EXPECT_EQ(agree(), 1u);
      break;
    }
    const bool journal = fs::exists(Keys() / ".rotation" / "journal.json") || fs::exists(Keys() / ".rotation-done");
    bool left = false;  // killed at its very end, after its last removal, a rotation leaves nothing to do
    for (const auto& e : fs::directory_iterator(Keys())) {
      left = left || e.path().filename().native().starts_with(".rotation");
    }
    if (!left) {
      EXPECT_EQ(agree(), 1u);
      continue;
    }
    (journal ? killed_after_it : killed_before_the_journal)++;
    const std::string said = journal ? "Finished an interrupted key rotation of profile 'acme': its new keys and "
                                       "did.json are in place"
                                     : "Cleared an interrupted key rotation of profile 'acme': it had put nothing "
                                       "in place, the keys and did.json are as they were";
    if (n % 2 == 1) {  // the check comes first
      auto check = RunProgram("quorvane-check", {});
      EXPECT_THAT(check.stdout_text, HasSubstr("\n── Interrupted Key Rotations"));
      EXPECT_THAT(check.stdout_text, HasSubstr("  ⚠ " + said));
      EXPECT_THAT(check.stdout_text, HasSubstr("  ✓ Local did.json: #active matches the local signing key\n"));
      EXPECT_THAT(check.stdout_text, HasSubstr("  ✓ Local did.json: #active-encrypt matches the local encryption key\n"));
      EXPECT_THAT(check.stdout_text, Not(HasSubstr("DIFFERENT")));
      EXPECT_EQ(agree(), journal ? 1u : 0u);
      EXPECT_EQ(KeyFiles() == old_keys, !journal);
    }
    auto again = Keytool({"--rotate", "acme"}, "y\n");
    ASSERT_EQ(again.exit_status, 0) << again.stderr_text;
    if (n % 2 == 0) {  // the rotation comes first
      EXPECT_THAT(again.stdout_text, HasSubstr("  Reason: scheduled-rotation\n  " + said));
    } else {
      EXPECT_THAT(again.stdout_text, Not(HasSubstr("interrupted")));
    }
    EXPECT_EQ(agree(), journal ? 2u : 1u);
  }
  EXPECT_GT(killed_before_the_journal, 10);
  EXPECT_GT(killed_after_it, 5);

  // A department's rotation killed once its journal is written is finished by the organisation's next one,
  // which then rotates on the document as finished.
  fs::remove_all(home_.Path());
  fs::copy(pristine, home_.Path(), fs::copy_options::recursive);
  constexpr int kSalesJournal = 12;  // history, 4 copies, 4 key files, did.json, sidecar: then the journal
  auto sales = Keytool({"--rotate", "sales"}, "y\n",
                       {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(kSalesJournal)});
  ASSERT_EQ(sales.term_signal, SIGKILL);
  ASSERT_TRUE(fs::exists(Keys("sales") / ".rotation" / "journal.json"));
  auto acme = Keytool({"--rotate", "acme"}, "y\n");
  ASSERT_EQ(acme.exit_status, 0) << acme.stderr_text;
  EXPECT_THAT(acme.stdout_text, HasSubstr("  Finished an interrupted key rotation of profile 'sales': its new keys "
                                          "and did.json are in place (old keys in " +
                                          Keys("sales").native() + "/archive/"));
  EXPECT_EQ(Archives("sales").size(), 1u);
  EXPECT_EQ(Archives().size(), 1u);
  auto history = vrfylog::Load(History());
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 2u);  // the department's rotation, then the organisation's
  auto doc = didcore::ParseDIDDocument(ReadFile(DocPath()));
  auto sales_pub = pemio::LoadEd25519PublicKey(Keys("sales") / "signing.pub");
  ASSERT_TRUE(doc.has_value() && sales_pub.has_value());
  EXPECT_EQ(Method(*doc->verification_method, nginx_->Did() + "#sales")->public_key_multibase,
            multibase::EncodeKey(multibase::Kind::kEd25519, sales_pub->bytes));
  EXPECT_EQ(doc->key_history.size(), 5u);  // the department's two, then the organisation's three

  // A rotation still under way (its folder held, here by this test) is left alone: the check says so and
  // the key tool refuses, changing nothing.
  const fs::path busy = Keys("sales") / ".rotation";
  fs::create_directory(busy);
  const int held = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto before = Snapshot();
  auto check = RunProgram("quorvane-check", {});
  EXPECT_THAT(check.stdout_text, HasSubstr("  ⚠ A key rotation of profile 'sales' is under way"));
  auto refused = Keytool({"--rotate", "acme"}, "y\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.stderr_text,
            "Error: A key rotation of profile 'sales' is under way; try again when it has finished (nothing changed)\n");
  EXPECT_EQ(Snapshot(), before);
  ::close(held);

  // Its process gone, the rotation is cleared only under the set-up lock: while another set-up holds that,
  // the check leaves it alone and says why.
  {
    auto other_setup = config::SetupLock::Take(home_.Path());
    ASSERT_TRUE(other_setup.has_value()) << other_setup.error().Text();
    auto meanwhile = RunProgram("quorvane-check", {});
    EXPECT_THAT(meanwhile.stdout_text, HasSubstr("  ⚠ A key rotation of profile 'sales' was left alone: another "
                                                 "set-up is running on this home"));
    EXPECT_EQ(Snapshot(), before);
    // A staged addition left alone is said as the addition it is.
    fs::create_directories(Keys("hr") / ".rotation");
    std::ofstream(Keys("hr") / ".rotation" / "addition").close();
    auto adding = RunProgram("quorvane-check", {});
    EXPECT_THAT(adding.stdout_text, HasSubstr("  ⚠ An addition of profile 'hr' was left alone: another set-up is "
                                              "running on this home"));
    EXPECT_THAT(adding.stdout_text, Not(HasSubstr("key rotation of profile 'hr'")));
  }
  auto after = RunProgram("quorvane-check", {});
  EXPECT_THAT(after.stdout_text, HasSubstr("Cleared an interrupted key rotation of profile 'sales'"));
  EXPECT_FALSE(fs::exists(busy));
}

// A key folder kept on another file system (a link from keys/<profile> to a volume of its own) rotates: its
// keys are staged on that volume and did.json beside itself, so every move is a rename within one file
// system; other profiles rotate as before, and leftovers that can never be finished block nobody.
TEST_F(RotateTest, AKeyFolderOnAnotherFileSystemAndLeftoversThatCannotBeFinished) {
  InstallOrganisation();
  const fs::path volume = tmp_.Path() / "volume";
  fs::create_directory(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  fs::copy(Keys(), volume / "acme", fs::copy_options::recursive);
  fs::remove_all(Keys());
  fs::create_directory_symlink(volume / "acme", Keys());

  auto rotated = Keytool({"--rotate", "acme"}, "y\n");
  ASSERT_EQ(rotated.exit_status, 0) << rotated.stderr_text;
  EXPECT_THAT(rotated.stdout_text, HasSubstr("Key rotation complete!"));
  ASSERT_EQ(Archives().size(), 1u);
  auto history = vrfylog::Load(History());
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 1u);
  for (const auto& e : fs::directory_iterator(home_.Path())) {
    EXPECT_FALSE(e.path().filename().native().starts_with(".rotation")) << e.path();
  }
  auto sales = Keytool({"--rotate", "sales"}, "y\n");
  ASSERT_EQ(sales.exit_status, 0) << sales.stderr_text;
  auto check = RunProgram("quorvane-check", {});
  EXPECT_THAT(check.stdout_text, HasSubstr("  ✓ Local did.json: #active matches the local signing key\n"));
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("Interrupted Key Rotations")));

  // Killed once its journal is written, on that volume, the rotation is finished by the next one.
  for (int n = 1;; ++n) {
    auto run =
        Keytool({"--rotate", "acme"}, "y\n", {std::string(setup::kRotationKillAfterEnv) + "=" + std::to_string(n)});
    ASSERT_EQ(run.term_signal, SIGKILL);
    if (fs::exists(Keys() / ".rotation" / "journal.json")) {
      break;
    }
    ASSERT_EQ(RunProgram("quorvane-check", {}).term_signal, 0);
  }
  auto finished = Keytool({"--rotate", "sales"}, "y\n");
  ASSERT_EQ(finished.exit_status, 0) << finished.stderr_text;
  EXPECT_THAT(finished.stdout_text, HasSubstr("Finished an interrupted key rotation of profile 'acme'"));
  EXPECT_EQ(Archives().size(), 2u);

  // An archive place that is no folder, or a folder on another file system, is refused before the question.
  const auto before = Snapshot();
  fs::create_directory(volume / "archive");
  fs::create_directory_symlink(volume / "archive", Keys("sales") / "archive.new");
  fs::rename(Keys("sales") / "archive", tmp_.Path() / "sales-archive");
  fs::rename(Keys("sales") / "archive.new", Keys("sales") / "archive");
  auto elsewhere = Keytool({"--rotate", "sales"}, "y\n");
  EXPECT_EQ(elsewhere.exit_status, 1);
  EXPECT_THAT(elsewhere.stderr_text, HasSubstr("archive, where a rotation keeps the old keys, is on another file "
                                               "system than "));
  EXPECT_THAT(elsewhere.stdout_text, Not(HasSubstr("Proceed")));
  fs::remove(Keys("sales") / "archive");
  WriteText(Keys("sales") / "archive", "not a folder");
  auto file = Keytool({"--rotate", "sales"}, "y\n");
  EXPECT_EQ(file.exit_status, 1);
  EXPECT_THAT(file.stderr_text, HasSubstr("archive, where a rotation keeps the old keys, is not a folder; move it "
                                          "away and rotate again (nothing changed)"));
  fs::remove(Keys("sales") / "archive");
  fs::rename(tmp_.Path() / "sales-archive", Keys("sales") / "archive");
  EXPECT_EQ(Snapshot(), before);

  // A journal that cannot be finished (a move to another file system, as an older rotation staged it; a
  // folder that is no profile's) is cleared with what it staged, said, and the rotation of another profile goes on.
  const fs::path stray = home_.Path() / "keys" / "backup" / ".rotation";
  WriteText(stray / "journal.json", R"({"profile":"acme","moves":[]})");
  const fs::path wedged = Keys("sales") / ".rotation";
  WriteText(wedged / "signing.pub", "staged on the home's file system, to go to the volume");
  WriteText(wedged / "journal.json",
            R"({"profile":"sales","moves":[{"staged":"signing.pub","target":"keys/acme/signing.pub"}]})");
  auto goes_on = Keytool({"--rotate", "acme"}, "y\n");
  ASSERT_EQ(goes_on.exit_status, 0) << goes_on.stderr_text;
  EXPECT_THAT(goes_on.stdout_text, HasSubstr("An interrupted key rotation of profile 'backup' could not be finished"));
  EXPECT_THAT(goes_on.stdout_text, HasSubstr("An interrupted key rotation of profile 'sales' could not be finished"));
  EXPECT_THAT(goes_on.stdout_text, HasSubstr("so what it staged was cleared: its keys and did.json are as they "
                                             "were; check the profile with quorvane-check and rotate it again with "
                                             "quorvane-keytool --rotate sales"));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(wedged));
}

// A profile without ML-DSA-44 keys whose document was never signed: four files archived, none made for
// ML-DSA-44, no history started, a version 2.0 sidecar.
TEST_F(RotateTest, FirstRotationWithoutPQ) {
  InstallOrganisation(/*pq=*/false, /*signed_document=*/false);
  auto run = Keytool({"--rotate", "acme"}, "y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("[y/N]   No existing did.json.vrfy \u2014 nothing to archive (first rotation)\n"));
  EXPECT_FALSE(fs::exists(History()));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("PQ Sign multibase")));
  const auto archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(archives[0])) {
    names.insert(e.path().filename().native());
  }
  EXPECT_EQ(names, (std::set<std::string>{"encryption.pem", "encryption.pub", "signing.pem", "signing.pub"}));
  EXPECT_FALSE(fs::exists(Keys() / "signing_pq.pem"));
  auto sidecar = vrfy::Parse(Vrfy());
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->version, "2.0");
  EXPECT_FALSE(sidecar->pq_manifest_proof.has_value());
  Publish();
  auto self = Verify(DocPath(), Vrfy());
  ASSERT_TRUE(self.ok()) << self.error->Text();
  EXPECT_TRUE(self.result.signature_valid) << self.result.error;
}

// An individual profile rotates its own document in its folder under user.
TEST_F(RotateTest, AnIndividualProfileRotatesItsOwnDocument) {
  test::ProfileKeys dora = AddKeyProfile("dora", {.did = nginx_->Did("user:dora"), .key_type = "individual"});
  StartEnrolment();
  EnrolProfessional("dora", enrol_->Url());
  SaveConfig();
  const fs::path doc_path = home_.Path() / "user/dora/did.json";
  WriteText(doc_path, didcore::MarshalDIDDocument(DocumentOf(dora.profile.did, {dora}, "2026-01-01T00:00:00Z"), true));
  SignDocument(dora, doc_path);
  // Named by its e-mail address: the document, the key folder and the uploads still go by "dora".
  auto run = Keytool({"--rotate", "Dora@Example.test"}, "y\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string url = nginx_->Origin() + "/user/dora/did.json";
  EXPECT_THAT(run.stdout_text, HasSubstr("    1. Deploy these files to your web server:\n"
                                         "         " + doc_path.native() + "           →  " + url + "\n"
                                         "         " + doc_path.native() + ".vrfy      →  " + url + ".vrfy\n"
                                         "         " + doc_path.native() + ".vrfy.log  →  " + url + ".vrfy.log\n"));
  auto entries = vrfylog::Load(doc_path.native() + ".vrfy.log");
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  EXPECT_EQ(entries->size(), 1u);
  auto doc = didcore::ParseDIDDocument(ReadFile(doc_path));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->key_history.size(), 2u);
  EXPECT_FALSE(fs::exists(DocPath()));
  EXPECT_EQ(std::distance(fs::directory_iterator(Keys("dora") / "archive"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.Path() / "keys"), fs::directory_iterator()), 1);

  // The document, then its sidecar, then its history, each under the profile's name, as written.
  const auto uploads = enrol_->Requests();
  ASSERT_EQ(uploads.size(), 3u);
  const std::string_view kFiles[] = {"did.json", "did.json.vrfy", "did.json.vrfy.log"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kFiles[i]);
    EXPECT_EQ(uploads[i].route, test::EnrolRoute::kPushUserFile);
    EXPECT_EQ(uploads[i].path, "/api/user/dora/" + std::string(kFiles[i]));
    EXPECT_EQ(uploads[i].Header("Authorization"), "Bearer qvp_pro_token");
    EXPECT_EQ(uploads[i].body, ReadFile(doc_path.parent_path() / kFiles[i]));
  }
}

// Every refusal comes before anything is written: the home directory is the same before and after, byte for
// byte and mode for mode.
// Files sent to the organisation before one and before two rotations open with its profile, the archived key
// that opens each named, and with --key on that archived key file the document is restored as well (not the
// bundle the file carries); a file sent to a key no archive holds names the key it asks for and where archived
// keys were looked for.
TEST_F(RotateTest, FilesSentBeforeRotationsOpenWithTheProfileAndWithTheArchivedKey) {
  InstallOrganisation();
  const std::vector<std::uint8_t> pattern = test::Pattern(3 * 1024 * 1024 + 11);  // several pieces
  const std::string bytes(pattern.begin(), pattern.end());
  const std::string name = "Q3 report \u00e9t\u00e9.bin";
  // Encrypted now to the published key, and moved into a folder of its own with its description.
  auto send = [&](const std::string& folder) {
    const fs::path dir = docs_ / folder;
    fs::create_directories(dir);
    WriteText(dir / name, bytes);
    auto run = RunProgram("quorvane-encrypt", {(dir / name).native(), nginx_->Did(), "--key", "active-encrypt"});
    ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    fs::remove(dir / name);
  };
  auto rotate = [&] {
    auto run = Keytool({"--rotate", "acme"}, "y\n");
    ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    Publish();
  };
  ASSERT_NO_FATAL_FAILURE(send("two-ago"));
  ASSERT_NO_FATAL_FAILURE(rotate());
  ASSERT_NO_FATAL_FAILURE(send("one-ago"));
  ASSERT_NO_FATAL_FAILURE(rotate());
  ASSERT_NO_FATAL_FAILURE(send("now"));
  const auto archives = Archives();  // oldest first
  ASSERT_EQ(archives.size(), 2u);

  const struct {
    std::string folder;
    std::string archive;  // the folder of the key that opens it; empty: the current key
  } kCases[] = {
      {"two-ago", archives[0].filename().native()},
      {"one-ago", archives[1].filename().native()},
      {"now", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    const fs::path dir = docs_ / c.folder;
    const std::string enc = (dir / (name + ".enc")).native();
    const fs::path by_profile = tmp_.Path() / (c.folder + "-profile");
    fs::create_directories(by_profile);
    auto run = RunProgram("quorvane-decrypt", {enc, "--no-tui", "--out", by_profile.native()});
    ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    EXPECT_TRUE(ReadFile(by_profile / name) == bytes);
    EXPECT_THAT(run.stdout_text, HasSubstr("  Auto-detected profile: acme (key: active-encrypt)\n"));
    if (c.archive.empty()) {
      EXPECT_THAT(run.stdout_text, Not(HasSubstr("Opened with")));
      continue;
    }
    const fs::path archived_key = Keys() / "archive" / c.archive / "encryption.pem";
    EXPECT_THAT(run.stdout_text,
                HasSubstr("  Opened with the key archived at " + c.archive + " (" + archived_key.native() + ")\n"));
    const fs::path by_key = tmp_.Path() / (c.folder + "-key");
    fs::create_directories(by_key);
    auto keyed = RunProgram("quorvane-decrypt", {enc, "--key", archived_key.native(), "--out", by_key.native()});
    ASSERT_EQ(keyed.exit_status, 0) << keyed.stdout_text << keyed.stderr_text;
    EXPECT_THAT(keyed.stdout_text, HasSubstr("\nDecrypted: " + (by_key / name).native() + "\n"));
    EXPECT_TRUE(ReadFile(by_key / name) == bytes);
    EXPECT_EQ(fs::directory_iterator(by_key)->path().filename().native(), name) << "the document alone";
  }

  // A file sent to a key that no longer exists anywhere: the three keys fail, and the error says what it sought.
  const fs::path lost_dir = docs_ / "lost";
  fs::create_directories(lost_dir);
  const auto stranger = test::WriteProfile(tmp_.Path() / "elsewhere", {.name = "x", .did = nginx_->Did(), .key_id = "active"});
  ASSERT_TRUE(stranger.has_value());
  WriteText(lost_dir / name, bytes);
  // Sealed bare to that key, and given the description of a file sent to the organisation.
  const fs::path stranger_pub = fs::path(stranger->profile.encrypt_key_path).parent_path() / "encryption.pub";
  auto sealed = RunProgram("quorvane-encrypt", {(lost_dir / name).native(), "--pub", stranger_pub.native(), "--out",
                                                (lost_dir / (name + ".enc")).native()});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.stderr_text;
  std::error_code ec;
  fs::copy_file(docs_ / "now" / (name + ".meta"), lost_dir / (name + ".meta"), ec);
  ASSERT_FALSE(ec);
  auto lost = RunProgram("quorvane-decrypt", {(lost_dir / (name + ".enc")).native(), "--no-tui", "--out",
                                              tmp_.Path().native()});
  EXPECT_EQ(lost.exit_status, 1);
  EXPECT_THAT(lost.stderr_text, StartsWith("Error: decryption authentication failed.\n"));
  EXPECT_THAT(lost.stderr_text, HasSubstr("\n  The file was encrypted to key 'active-encrypt' of " + nginx_->Did() +
                                          ".\n  Tried the current key of profile 'acme' (" +
                                          (Keys() / "encryption.pem").native() + ") and 2 archived keys in " +
                                          (Keys() / "archive").native() + ".\n"));
}

TEST_F(RotateTest, RefusalsChangeNothing) {
  InstallOrganisation();
  const std::string doc_bytes = ReadFile(DocPath());
  std::optional<config::SetupLock> other_setup;
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string input;
    std::function<void()> arrange;  // undone by `restore`
    std::function<void()> restore;
    int status;
    std::string stdout_has;
    std::string stderr_start;
  } kCases[] = {
      {"bad reason, without config.json", {"--rotate", "acme", "--rotation-reason", "Key-Compromise"}, "y\n",
       [this] { fs::rename(home_.Path() / "config.json", tmp_.Path() / "config.json"); },
       [this] { fs::rename(tmp_.Path() / "config.json", home_.Path() / "config.json"); }, 1, "",
       "Error: invalid --rotation-reason 'Key-Compromise'\nValid values: scheduled-rotation | key-compromise | "
       "key-loss-recovery | policy-change | initial-setup\n"},
      {"answer yes", {"--rotate", "acme"}, "yes\n", nullptr, nullptr, 0, "[y/N] Cancelled.\n", ""},
      {"no answer at all", {"--rotate", "acme"}, "", nullptr, nullptr, 1, "[y/N] \n",
       "Error: input ended before \"Proceed with key rotation?\" was answered\n"},
      {"empty line", {"--rotate", "acme"}, "\n", nullptr, nullptr, 0, "Cancelled.\n", ""},
      {"unknown profile", {"--rotate", "nobody"}, "y\n", nullptr, nullptr, 1, "",
       "Error: profile 'nobody' not found in config.json.\n"},
      {"a department with a DID of its own, whose document is not here", {"--rotate", "ops"}, "y\n",
       [this] {
         AddKeyProfile("ops", {.did = nginx_->Did("public:ops"), .key_type = "department", .key_id = "ops"});
         SaveConfig();
       },
       [this] {
         fs::remove_all(Keys("ops"));
         config_.profiles.erase("ops");
         config_.email_map.erase("ops@example.test");
         SaveConfig();
       },
       1, "Key Rotation: profile 'ops'\n",
       "Error: " + (home_.Path() / "did.json").native() + " is " + nginx_->Did() + ", but profile 'ops' is " +
           nginx_->Did("public:ops") + "\n"},
      {"a department whose organisation's profile is not here", {"--rotate", "sales"}, "y\n",
       [this] {
         config_.profiles.erase("acme");
         config_.active_profile = "sales";
         SaveConfig();
       },
       [this] {
         config_.profiles["acme"] = acme_.profile;
         config_.active_profile = "acme";
         SaveConfig();
       },
       1, "Key Rotation: profile 'sales'\n",
       "Error: profile 'sales' publishes its keys in " + (home_.Path() / "did.json").native() +
           ", which the organisation's profile signs, and no profile here is the organisation's"},
      {"a department whose organisation's key does not load", {"--rotate", "sales"}, "y\n",
       [this] { fs::rename(Keys() / "signing.pem", tmp_.Path() / "signing.pem"); },
       [this] { fs::rename(tmp_.Path() / "signing.pem", Keys() / "signing.pem"); }, 1, "",
       "Error: could not load the signing key of profile 'acme': "},
      {"a document that does not parse", {"--rotate", "acme"}, "y\n",
       [this] { WriteText(DocPath(), "{\"id\": "); },
       [this, doc_bytes] { WriteText(DocPath(), doc_bytes); }, 1, "",
       "Error: invalid " + (home_.Path() / "did.json").native() + ": "},
      {"no document", {"--rotate", "acme"}, "y\n",
       [this] { fs::remove(DocPath()); },
       [this, doc_bytes] { WriteText(DocPath(), doc_bytes); }, 1, "",
       "Error: open " + (home_.Path() / "did.json").native() + ": no such file or directory\n"},
      {"the document of another DID", {"--rotate", "acme"}, "y\n",
       [this] {
         auto doc = *didcore::ParseDIDDocument(ReadFile(DocPath()));
         doc.id = "did:web:elsewhere.example";
         WriteText(DocPath(), didcore::MarshalDIDDocument(doc, true));
       },
       [this, doc_bytes] { WriteText(DocPath(), doc_bytes); }, 1, "",
       "Error: " + (home_.Path() / "did.json").native() + " is did:web:elsewhere.example, but profile 'acme' is " +
           nginx_->Did() + "\n"},
      {"signing key kept elsewhere", {"--rotate", "acme"}, "y\n",
       [this] {
         config_.profiles["acme"].private_key_path = (tmp_.Path() / "signing.pem").native();
         SaveConfig();
       },
       [this] {
         config_.profiles["acme"] = acme_.profile;
         SaveConfig();
       },
       1, "", "Error: profile 'acme' keeps its signing key at " + (tmp_.Path() / "signing.pem").native() + ", not "},
      {"ML-DSA-44 key kept elsewhere", {"--rotate", "acme"}, "y\n",
       [this] {
         config_.profiles["acme"].pq_private_key_path = "pq.key";
         SaveConfig();
       },
       [this] {
         config_.profiles["acme"] = acme_.profile;
         SaveConfig();
       },
       1, "", "Error: profile 'acme' keeps its ML-DSA-44 key at pq.key, not "},
      {"key files kept outside the home, linked from the key folder", {"--rotate", "acme"}, "y\n",
       [this] {
         for (const char* file : {"signing.pem", "encryption.pem"}) {
           fs::rename(Keys() / file, tmp_.Path() / file);
           fs::create_symlink(tmp_.Path() / file, Keys() / file);
         }
         config_.profiles["acme"].private_key_path = (tmp_.Path() / "signing.pem").native();
         config_.profiles["acme"].encrypt_key_path = (tmp_.Path() / "encryption.pem").native();
         SaveConfig();
       },
       [this] {
         for (const char* file : {"signing.pem", "encryption.pem"}) {
           fs::remove(Keys() / file);
           fs::rename(tmp_.Path() / file, Keys() / file);
         }
         config_.profiles["acme"] = acme_.profile;
         SaveConfig();
       },
       1, "", "Error: profile 'acme' keeps its signing key in " + (Keys() / "signing.pem").native() +
                  " through a link to " + (tmp_.Path() / "signing.pem").native() +
                  "; a rotation would put the new key file in the link's place and leave the old key at " +
                  (tmp_.Path() / "signing.pem").native() + ", where config.json (" +
                  (tmp_.Path() / "signing.pem").native() +
                  ") would go on leading, so the profile would sign with the old key (nothing changed)\n"},
      {"a key file with a second name outside", {"--rotate", "acme"}, "y\n",
       [this] {
         fs::create_hard_link(Keys() / "encryption.pem", tmp_.Path() / "encryption.pem");
         config_.profiles["acme"].encrypt_key_path = (tmp_.Path() / "encryption.pem").native();
         SaveConfig();
       },
       [this] {
         fs::remove(tmp_.Path() / "encryption.pem");
         config_.profiles["acme"] = acme_.profile;
         SaveConfig();
       },
       1, "", "Error: profile 'acme' keeps its encryption key in " + (Keys() / "encryption.pem").native() +
                  " through a second name (a hard link)"},
      {"a key file that cannot be read", {"--rotate", "acme"}, "y\n",
       [this] {
         fs::rename(Keys() / "signing_pq.pub", tmp_.Path() / "signing_pq.pub");
         fs::create_directory(Keys() / "signing_pq.pub");
       },
       [this] {
         fs::remove(Keys() / "signing_pq.pub");
         fs::rename(tmp_.Path() / "signing_pq.pub", Keys() / "signing_pq.pub");
       },
       1, "", "Error creating archive: open " + (Keys() / "signing_pq.pub").native() + ": not a regular file\n"},
      {"another set-up running", {"--rotate", "acme"}, "y\n",
       [&] {
         auto taken = config::SetupLock::Take(home_.Path());
         ASSERT_TRUE(taken.has_value()) << taken.error().Text();
         other_setup.emplace(std::move(*taken));
       },
       [&] { other_setup.reset(); }, 1, "",
       "Error: another set-up is running on this home (" + home_.Path().native() +
           "); nothing was changed, try again when it has finished\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) {
      c.arrange();
    }
    const auto before = Snapshot();
    auto run = Keytool(c.args, c.input);
    EXPECT_EQ(run.exit_status, c.status) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr(c.stdout_has));
    EXPECT_THAT(run.stderr_text, StartsWith(c.stderr_start));
    if (c.stderr_start.empty()) {
      EXPECT_EQ(run.stderr_text, "");
    }
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("Archived")));
    EXPECT_EQ(Snapshot(), before);
    if (c.restore) {
      c.restore();
    }
  }
  // Each arrangement was undone: the rotation goes through now.
  auto run = Keytool({"--rotate", "acme"}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(Archives().size(), 1u);
}

}  // namespace
}  // namespace quorvane::keytool::testing
