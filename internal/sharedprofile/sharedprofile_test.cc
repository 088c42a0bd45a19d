/*
 * Runs bundles along the administrator's and the member's path with freshly generated keys: Load
 * from a key folder, Sign, encryption for a member, Open, then Verify against the signer's and the
 * profile's documents. The fixture holds the identities and the member key, and its Bundle helper
 * writes a new key folder and replaces the published document, so the two belong together until
 * the next call. Grants that EncryptFor would not produce are put together by hand from the same
 * container and cipher. Further tests cover name rules, JSON order, fingerprints, key file
 * decoding and the decryption program.
 */
#include "internal/sharedprofile/sharedprofile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/config/config.h"
#include "internal/crypto/encrypt.h"
#include "internal/keygen/keygen.h"
#include "internal/pemio/keyfile.h"
#include "internal/sharedprofile/test_grants.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::sharedprofile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::string_view kOrg = "did:web:acme.test";
constexpr std::string_view kMemberDid = "did:web:acme.test:members:alice";

// Looks at one level only and gives the names in no particular order. The tests use it to see
// whether a folder is empty; a folder that does not exist makes the iterator throw.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().native());
  }
  return out;
}

// A grant's plaintext made by hand, for bundles Sign would never make.
std::vector<std::uint8_t> Encrypted(const std::string& doc_bytes, const json::Value& signature,
                                    const testutil::MemberKey& member) {
  // The file name can be anything, because ReadGrant looks only at the content and the signature.
  const encryptor::Bundle bundle{.document = {.filename = "x", .content = text::Base64Encode(doc_bytes)},
                                 .signature = signature};
  const std::string plain = encryptor::MarshalBundle(bundle);
  // The recipient key is derived from the member's private key, so Open with that same key can
  // decrypt the result.
  auto sealed = crypto::Encrypt({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()},
                                member.private_key.PublicKey());
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // here and an empty vector is returned, which the caller's Open then has to deal with.
  EXPECT_TRUE(sealed.has_value());
  return sealed ? *sealed : std::vector<std::uint8_t>{};
}

// Gives each test its own folders and its own freshly made keys, so no test depends on what
// another one left behind.
class SharedProfileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running. The optionals are filled after all
  // four results have been checked, so the bodies may dereference them without asking.
  void SetUp() override {
    // Only this identity is asked for a post-quantum key. The round trip uses it for the signature
    // with two proofs, while the other tests that call Sign directly leave it out.
    auto signer = testutil::MakeSigner(kOrg, "active", /*pq=*/true);
    auto hr = testutil::MakeSigner(std::string(kOrg) + ":public:hr", "hr");
    auto foreign = testutil::MakeSigner("did:web:other.test");
    auto member = testutil::MakeMemberKey();
    ASSERT_TRUE(signer && hr && foreign && member);
    signer_.emplace(std::move(*signer));
    hr_.emplace(std::move(*hr));
    foreign_.emplace(std::move(*foreign));
    member_.emplace(std::move(*member));
  }

  // Admin builds the bundle of "sales" from a fresh key folder.
  Profile Bundle(bool pq, test::KeySet* keys_out = nullptr) {
    // The counter is raised before use, so the first bundle comes from "keys1" and the second from
    // "keys2". Afterwards bundles_ still names the latest folder, which the round trip relies on
    // to read the PEM file back.
    const fs::path keys_dir = admin_.Path() / ("keys" + std::to_string(++bundles_));
    auto keys = test::WriteKeySet(keys_dir / "sales", pq);
    EXPECT_TRUE(keys.has_value());
    // Must be built from the same key set that Load reads below, or Verify would find private keys
    // that do not match the published ones. Each call overwrites the document of the bundle before
    // it.
    published_ = testutil::ProfileDocument(Did(), *keys);
    if (keys_out != nullptr) {
      *keys_out = *keys;
    }
    // Version 5 is what the Verify calls expect by default; a test for another version changes the
    // profile or the expected number.
    auto p = Load(keys_dir, "sales", kOrg, 5, "Sales", {"sales@acme.test"});
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return *p;
  }
  // Follows the rule for Profile::did, org + ":public:" + profile, and gives
  // "did:web:acme.test:public:sales".
  static std::string Did() { return std::string(kOrg) + ":public:sales"; }

  test::TempDir admin_;
  int bundles_ = 0;
  test::TempDir scratch_;  // TMPDIR while verifying: the grant folder must not outlive Verify
  // Three signers for three answers: the organisation itself and its ":public:hr" identity are
  // both accepted, while the identity of another organisation is refused even though its signature
  // is genuine.
  std::optional<testutil::SignerIdentity> signer_, hr_, foreign_;
  std::optional<testutil::MemberKey> member_;
  // Belongs to the latest Bundle call; copy it before changing it for a single case.
  didcore::DIDDocument published_;
};

// Both halves of the post-quantum choice go through the full path, since the pair changes the
// number of key files, the settings, the JSON text and the sidecar version.
TEST_F(SharedProfileTest, AdminToMemberRoundTrip) {
  for (bool pq : {false, true}) {
    SCOPED_TRACE(pq ? "with the post-quantum pair" : "without it");
    const Profile profile = Bundle(pq);
    EXPECT_EQ(profile.config.pq_key_id, pq ? "sales-pq" : "");
    EXPECT_EQ(profile.keys.size(), pq ? 6u : 4u);
    // The PEM text must equal the file on disk byte for byte: it is carried as text and not parsed
    // and written anew.
    EXPECT_EQ(profile.keys.at("signing.pem"), admin_.Read("keys" + std::to_string(bundles_) + "/sales/signing.pem"));

    // The signer's post-quantum key is separate from the pair inside the bundle. Both follow the
    // same flag here, so the second pass also expects a sidecar of version 3.0 in place of 2.0.
    auto sealed = Sign(profile, {.did = signer_->did,
                                  .key_id = signer_->key_id,
                                  .private_key = signer_->private_key,
                                  .pq_key_id = pq ? signer_->pq_key_id : "",
                                  .pq_private_key = pq ? signer_->pq_private_key : std::vector<std::uint8_t>{}});
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(sealed->vrfy.version, pq ? "3.0" : "2.0");
    EXPECT_EQ(sealed->vrfy.payload.file_name, "sales.quorvane-profile.json");
    EXPECT_EQ(sealed->vrfy.payload.mime_type, "application/json");
    EXPECT_EQ(sealed->vrfy.payload.reason, "Quorvane shared profile grant");
    EXPECT_THAT(sealed->vrfy.payload.timestamp,
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{6}Z"));
    // The size is that of the serialised bundle before base64, so it describes the file the member
    // gets and not the larger text inside the grant.
    EXPECT_EQ(sealed->vrfy.payload.file_size, static_cast<std::int64_t>(sealed->doc_bytes.size()));
    // An empty pq_key_id is left out by kOmitEmpty, so the name must be absent without the pair
    // and not merely have an empty value.
    EXPECT_EQ(sealed->doc_bytes.find("pqKeyId") != std::string::npos, pq);

    auto grant = sealed->EncryptFor(kMemberDid, "alice-encrypt", member_->public_multibase);
    ASSERT_TRUE(grant.has_value()) << grant.error().Text();
    EXPECT_EQ(grant->meta.version, "2.0");
    EXPECT_EQ(grant->meta.algorithm, "X25519-HKDF-AES256GCM-v1");
    EXPECT_EQ(grant->meta.sender, std::string(kOrg));
    EXPECT_EQ(grant->meta.sender_key_id, "active");
    EXPECT_EQ(grant->meta.recipient, kMemberDid);
    EXPECT_EQ(grant->meta.recipient_key_id, "alice-encrypt");
    EXPECT_EQ(grant->meta.original_file, "sales.quorvane-profile.json");
    EXPECT_TRUE(grant->meta.has_signature);
    // EncryptFor is given no e-mail address, and the field must then be missing from the
    // description altogether.
    EXPECT_THAT(encryptor::MarshalMeta(grant->meta), Not(HasSubstr("recipientEmail")));

    auto opened = Open(grant->ciphertext, member_->private_key);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    // Equal bytes matter more than equal fields: the signature covers doc_bytes, and a bundle that
    // was parsed and written again could hold the same values and still fail.
    EXPECT_EQ(opened->doc_bytes, sealed->doc_bytes);
    EXPECT_EQ(opened->profile, profile);
    // Verify puts its private folder under TMPDIR, so pointing that at scratch_ lets the check
    // below see whether key files were left behind.
    test::ScopedEnv tmp("TMPDIR", scratch_.Path().c_str());
    auto ok = Verify(*opened, &signer_->document, &published_, kOrg, "sales", 5);
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_TRUE(Entries(scratch_.Path()).empty());
  }
}

// Only Open is called, because the sidecar is replaced by a made-up object that carries no real
// signature.
TEST_F(SharedProfileTest, OpenedSidecarKeepsItsNumbersAsWritten) {
  const Profile profile = Bundle(false);
  auto sealed = Sign(profile, {.did = signer_->did, .key_id = signer_->key_id, .private_key = signer_->private_key});
  ASSERT_TRUE(sealed.has_value());
  // A sidecar whose numbers a double would re-spell: the bytes handed to the signature check keep them.
  auto signature = json::Parse(R"({"b":1.50,"a":12345678901234567890})");
  // Read as a double, 1.50 would come back as 1.5, and 12345678901234567890 is beyond 2^53, above
  // which a double no longer holds every integer. Either change would alter bytes that the
  // signature check depends on.
  ASSERT_TRUE(signature.has_value());
  auto opened = Open(Encrypted(sealed->doc_bytes, *signature, *member_), member_->private_key);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->vrfy_bytes, R"({"a":12345678901234567890,"b":1.50})");
}

// Each row is a grant as the member receives it and the first text Verify (or Open) gives for it.
TEST_F(SharedProfileTest, TamperedGrantsFailAtTheirFirstCheck) {
  // The replacement keys are real keys of the right kind, so they load without error and the case
  // fails only when they are compared with the published document. Junk text would stop earlier,
  // at loading.
  auto other_keys = keygen::GenerateEd25519();
  auto other_enc = keygen::GenerateX25519();
  auto other_pq = keygen::GenerateMLDSA44();
  ASSERT_TRUE(other_keys && other_enc && other_pq);
  const fs::path other_pem = admin_.Path() / "other.pem";
  ASSERT_TRUE(pemio::SaveEd25519PrivateKey(other_keys->private_key, other_pem));
  const fs::path other_enc_pem = admin_.Path() / "other-enc.pem";
  ASSERT_TRUE(pemio::SaveX25519PrivateKey(other_enc->private_key, other_enc_pem));

  // Holds what the member receives together with what Verify is told to expect. A case may change
  // either side; the defaults describe a grant that passes.
  struct Grant {
    Profile profile;
    const testutil::SignerIdentity* signer;
    const didcore::DIDDocument* signer_doc;
    didcore::DIDDocument published;
    std::int64_t expected_version = 5;
    std::string org = std::string(kOrg);
    // Runs on the signed bytes, unlike edit, whose changes are signed along with the rest. With
    // edit the signature stays valid and a check of the content has to object; with flip the
    // signature itself must fail.
    std::function<void(std::string&)> flip;  // edits DocBytes after signing
    bool drop_signature = false;
  };
  // Each case breaks one thing, so the expected text also fixes the order of the checks: a case
  // that fails earlier than intended shows a different message.
  const struct {
    std::string name;
    bool pq;
    std::function<void(Grant&)> edit;
    std::string want;  // empty: the grant passes
  } kCases[] = {
      {"untouched", true, [](Grant&) {}, ""},
      {"seventh file", false, [](Grant& g) { g.profile.keys["notes.txt"] = "hello"; },
       "bundle carries an unexpected file \"notes.txt\""},
      {"key version 4, server says 5", false, [](Grant& g) { g.profile.key_version = 4; },
       "bundle is key version 4, server says 5"},
      {"key version 4, no version expected", false,
       [](Grant& g) {
         // An expected version of 0 turns the version check off, so version 4 passes here although
         // the case above refuses it against 5.
         g.profile.key_version = 4;
         g.expected_version = 0;
       },
       ""},
      {"foreign signer", false,
       [&](Grant& g) {
         // Key and document are exchanged together, so the signature verifies against its own
         // document and the refusal rests on the signer's DID alone.
         g.signer = &*foreign_;
         g.signer_doc = &foreign_->document;
       },
       "grant signed by did:web:other.test, which is not an identity of did:web:acme.test"},
      {"another :public: signer of the org", false,
       [&](Grant& g) {
         // The DID "did:web:acme.test:public:hr" lies under the organisation, so this signer is
         // accepted although it is neither the organisation's own identity nor the profile's.
         g.signer = &*hr_;
         g.signer_doc = &hr_->document;
       },
       ""},
      {"signer document not the sidecar's signer", false, [&](Grant& g) { g.signer_doc = &hr_->document; },
       "grant signature: DID mismatch: DID document id 'did:web:acme.test:public:hr' vs payload.did "
       "'did:web:acme.test'"},
      {"another organisation", false, [](Grant& g) { g.org = "did:web:other.test"; },
       "bundle belongs to did:web:acme.test, this installation belongs to did:web:other.test"},
      {"renamed profile", false, [](Grant& g) { g.profile.profile = "hr"; },
       "bundle is for profile \"hr\", expected \"sales\""},
      {"private key not the published one, signing.pub matches", false,
       [&](Grant& g) { g.profile.keys["signing.pem"] = admin_.Read("other.pem"); },
       "bundle private key does not match published #sales \xE2\x80\x94 refusing to install"},
      {"encryption key not the published one", false,
       [&](Grant& g) { g.profile.keys["encryption.pem"] = admin_.Read("other-enc.pem"); },
       "bundle private key does not match published #sales-encrypt \xE2\x80\x94 refusing to install"},
      {"signing.pem not a key", false, [](Grant& g) { g.profile.keys["signing.pem"] = "junk"; },
       "bundle signing.pem: "},
      {"half a post-quantum pair", true, [](Grant& g) { g.profile.keys.erase("signing_pq.pub"); },
       "bundle has an incomplete post-quantum key pair"},
      {"pqKeyId without the pair", false, [](Grant& g) { g.profile.config.pq_key_id = "sales-pq"; },
       "bundle post-quantum keys and config disagree"},
      {"post-quantum key not the published one", true,
       [&](Grant& g) {
         // Changes the published side and leaves the bundle's own pair intact and consistent, so
         // only the comparison with the published document can fail.
         for (auto& vm : *g.published.verification_method) {
           if (vm.id.ends_with("#sales-pq")) {
             vm.public_key_multibase = other_pq->public_multibase;
           }
         }
       },
       "bundle post-quantum key does not match published #sales-pq"},
      {"published document of another DID", false, [](Grant& g) { g.published.id = "did:web:acme.test:public:hr"; },
       "published document is did:web:acme.test:public:hr, bundle is did:web:acme.test:public:sales"},
      {"flipped DocBytes byte", false,
       [](Grant& g) { g.flip = [](std::string& bytes) { bytes[bytes.find("Sales")] = 's'; }; },
       "grant signature: document has been modified"},
      {"no signature", false, [](Grant& g) { g.drop_signature = true; },
       "grant bundle is missing its document or signature"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Bundle runs anew for each case, so an edited profile or key set does not carry over into the
    // next one.
    Grant g{.profile = Bundle(c.pq), .signer = &*signer_, .signer_doc = &signer_->document};
    // Taken after Bundle has run, because Bundle sets published_ to the keys it has just written.
    // It is a copy, so edit can change it freely.
    g.published = published_;
    c.edit(g);
    // Signing comes after edit, so the altered profile carries a valid signature, as it would from
    // an administrator who really sent it.
    auto sealed = Sign(g.profile, {.did = g.signer->did, .key_id = g.signer->key_id, .private_key = g.signer->private_key});
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    // The sidecar keeps the hash of the original bytes while this copy may change. Turning the "S"
    // of the display name "Sales" into "s" keeps the length and the JSON valid, so Open succeeds
    // and the signature check has to notice.
    std::string doc_bytes = sealed->doc_bytes;
    if (g.flip) {
      g.flip(doc_bytes);
    }
    // A default Value stands for null, which ReadGrant reports as a missing signature; this is the
    // one case that already ends in Open.
    const json::Value signature =
        g.drop_signature ? json::Value() : *encryptor::SignatureObject(json::Encode(sealed->vrfy));
    test::ScopedEnv tmp("TMPDIR", scratch_.Path().c_str());
    auto opened = Open(Encrypted(doc_bytes, signature, *member_), member_->private_key);
    // Folds a failure of Open and one of Verify into a single status, so a case need not say which
    // of them refused. The expected name is always "sales", which is why a profile renamed to "hr"
    // fails.
    errors::Status got = opened ? Verify(*opened, g.signer_doc, &g.published, g.org, "sales", g.expected_version)
                                : errors::Status(std::unexpected(opened.error()));
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      // A text ending in ": " is followed by a cause from a lower layer, so only its start is
      // compared; other texts must match in full.
      if (c.want.ends_with(": ")) {
        EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want));
      } else {
        EXPECT_EQ(got.error().Text(), c.want);
      }
    }
    // Checked after failures too, including those that come once key files have been written to
    // disk, since private keys must not stay behind on any way out.
    EXPECT_TRUE(Entries(scratch_.Path()).empty());
  }
}

// A null document has to give an error and not skip the check it is needed for. The second call
// passes the real signer document, so it gets beyond the signature and reaches the check of the
// published one.
TEST_F(SharedProfileTest, VerifyWithoutDocuments) {
  const Profile profile = Bundle(false);
  auto grant = testutil::SealFor(profile, *signer_, kMemberDid, "alice-encrypt", *member_);
  ASSERT_TRUE(grant.has_value());
  auto opened = Open(grant->ciphertext, member_->private_key);
  ASSERT_TRUE(opened.has_value());
  auto no_signer = Verify(*opened, nullptr, &published_, kOrg, "sales", 5);
  ASSERT_FALSE(no_signer.has_value());
  EXPECT_EQ(no_signer.error().Text(), "no document to verify the grant signature against");
  auto no_published = Verify(*opened, &signer_->document, nullptr, kOrg, "sales", 5);
  ASSERT_FALSE(no_published.has_value());
  EXPECT_EQ(no_published.error().Text(), "no published document to check the profile keys against");
}

TEST_F(SharedProfileTest, OpenRefusesWhatIsNoGrant) {
  auto other = testutil::MakeMemberKey();
  ASSERT_TRUE(other.has_value());
  const Profile profile = Bundle(false);
  auto grant = testutil::SealFor(profile, *signer_, kMemberDid, "alice-encrypt", *member_);
  ASSERT_TRUE(grant.has_value());
  // A wrong key is noticed by the cipher's authentication, so ReadGrant never sees any plaintext.
  auto wrong_key = Open(grant->ciphertext, other->private_key);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_THAT(wrong_key.error().Text(), HasSubstr("decryption authentication failed"));

  // Encrypts any text for the member, so the cases below get through the decryption and fail in
  // ReadGrant.
  auto seal = [&](std::string_view plain) {
    auto s = crypto::Encrypt({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()},
                             member_->private_key.PublicKey());
    return *s;
  };
  // The cases follow the order of the tests in ReadGrant, each getting one step further. The last
  // has content "eA==", which decodes to the single letter "x": good base64, but no JSON profile.
  const struct {
    std::string plaintext;
    std::string want;
  } kCases[] = {
      {"not json", "grant is not a Quorvane bundle: "},
      {R"({"document":{"filename":"a","content":"eA=="},"signature":"text"})", "grant is not a Quorvane bundle: "},
      {R"({"document":{"filename":"a","content":""},"signature":{}})",
       "grant bundle is missing its document or signature"},
      {R"({"document":{"filename":"a","content":"@@"},"signature":{}})", "grant bundle content: "},
      {R"({"document":{"filename":"a","content":"eA=="},"signature":{}})", "grant bundle is not a profile: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plaintext);
    auto got = Open(seal(c.plaintext), member_->private_key);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want));
  }
}

TEST_F(SharedProfileTest, LoadChecksNameAndPostQuantumPair) {
  auto keys = test::WriteKeySet(admin_.Path() / "keys" / "ops", true);
  ASSERT_TRUE(keys.has_value());
  // The folder was written with both post-quantum files, so removing one leaves signing_pq.pem
  // alone. Half a pair is an error; it is not treated as having no pair.
  fs::remove(keys->dir / "signing_pq.pub");
  auto half = Load(admin_.Path() / "keys", "ops", kOrg, 1, "", {});
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().Text(), "shared profile has an incomplete post-quantum key pair");

  // No folder "Ops" was written, yet the error speaks of the name and not of a missing key, so the
  // name is checked before any file is looked for.
  auto capital = Load(admin_.Path() / "keys", "Ops", kOrg, 1, "", {});
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().Text(), "invalid profile name \"Ops\"");

  // The folder lacks all four required files, and the message names signing.pem, the first in
  // kRequiredFiles.
  auto missing = Load(admin_.Path() / "keys", "absent", kOrg, 1, "", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), ::testing::StartsWith("shared profile key missing: signing.pem: "));

  // Beside the path forms, "sales_1" is refused because an underscore is neither a letter, a digit
  // nor a hyphen.
  for (std::string_view name : {"", ".", "..", "a/b", "sales_1", "backup/x"}) {
    EXPECT_FALSE(ValidProfileName(name)) << name;
  }
  // Both sides of the length limit: 64 characters pass and 65 do not.
  EXPECT_TRUE(ValidProfileName(std::string(64, 'a')));
  EXPECT_FALSE(ValidProfileName(std::string(65, 'a')));
  EXPECT_TRUE(ValidProfileName("sales-2"));
}

// The members follow the order in JsonFields, while the files inside "keys" follow the map's
// sorting, so "encryption.pem" comes before "signing.pem" whatever the order of kRequiredFiles.
TEST_F(SharedProfileTest, BundleJsonHasItsKeysInOrder) {
  auto keys = test::WriteKeySet(admin_.Path() / "keys" / "ops", false);
  ASSERT_TRUE(keys.has_value());
  // The empty display name and e-mail list are left out of the JSON, so "keys" follows
  // "keyVersion" directly in the pattern below.
  auto p = Load(admin_.Path() / "keys", "ops", kOrg, 2, "", {});
  ASSERT_TRUE(p.has_value());
  auto sealed = Sign(*p, {.did = signer_->did, .key_id = signer_->key_id, .private_key = signer_->private_key});
  ASSERT_TRUE(sealed.has_value());
  // The pattern must match the whole text, so an added member or one out of place fails; the
  // closing braces right after "ops-encrypt" also show that pqKeyId is absent.
  EXPECT_THAT(sealed->doc_bytes,
              MatchesRegex(R"(\{"format":"quorvane-profile/1","org":"did:web:acme.test","profile":"ops",)"
                           R"("did":"did:web:acme.test:public:ops","keyVersion":2,"keys":\{"encryption.pem":.*,)"
                           R"("encryption.pub":.*,"signing.pem":.*,"signing.pub":.*\},"config":\{"keyType":"shared",)"
                           R"("keyId":"ops","encryptKeyId":"ops-encrypt"\}\})"));
}

// Eight bytes of the digest make 16 hex digits, hence four groups of four. One key of each kind is
// tried, so every kind in Fingerprint's loop gets its turn.
TEST(FingerprintTest, GroupsOfFourOrQuestionMark) {
  auto pq = keygen::GenerateMLDSA44();
  auto ed = keygen::GenerateEd25519();
  auto x = keygen::GenerateX25519();
  ASSERT_TRUE(pq && ed && x);
  for (const std::string& key : {pq->public_multibase, ed->public_multibase, x->public_multibase}) {
    EXPECT_THAT(Fingerprint(key), MatchesRegex("[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}"));
  }
  EXPECT_NE(Fingerprint(ed->public_multibase), Fingerprint(x->public_multibase));
  // A text that decodes as none of the three kinds gives "?" and not an error, so the caller
  // always has something to show.
  EXPECT_EQ(Fingerprint("no key"), "?");
}

TEST(KeyBytesTest, Base64OnlyForThePostQuantumFiles) {
  // The same text serves both names to show that the name decides. As plain text it is four bytes;
  // as base64 its four letters carry 24 zero bits, which are three zero bytes.
  EXPECT_EQ(*KeyBytes("signing.pem", "AAAA"), std::vector<std::uint8_t>({'A', 'A', 'A', 'A'}));
  EXPECT_EQ(*KeyBytes("signing_pq.pub", "AAAA"), std::vector<std::uint8_t>({0, 0, 0}));
  auto bad = KeyBytes("signing_pq.pem", "!!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("bundle signing_pq.pem is not base64: "));
}

// A grant is an encrypted document of the encryption tools in every respect: quorvane-decrypt opens it
// with the member's profile, found through the description's recipient key.
TEST_F(SharedProfileTest, GrantOpensWithTheDecryptionTool) {
  // Gives the program a home folder of its own, so it reads the configuration and key written here
  // and not those of the user running the tests.
  test::TempHome home;
  const fs::path member_key = home.Path() / "keys" / "alice" / "encryption.pem";
  fs::create_directories(member_key.parent_path());
  ASSERT_TRUE(pemio::SaveX25519PrivateKey(member_->private_key, member_key));
  config::Config cfg;
  cfg.version = std::string(config::kConfigVersion);
  cfg.active_profile = "alice";
  cfg.profiles.Make();
  cfg.email_map.Make();
  // The encrypt_key_id must equal the recipient key id passed to SealFor below, because the
  // program picks the profile by that value from the description.
  cfg.profiles["alice"] = config::Profile{.did = std::string(kMemberDid),
                                          .key_type = "member",
                                          .key_id = "alice",
                                          .encrypt_key_id = "alice-encrypt",
                                          .encrypt_key_path = member_key.native()};
  ASSERT_TRUE(config::Save(cfg, home.Path() / "config.json"));

  auto grant = testutil::SealFor(Bundle(true), *signer_, kMemberDid, "alice-encrypt", *member_);
  ASSERT_TRUE(grant.has_value());
  const fs::path enc = scratch_.Write("sales.enc", grant->ciphertext);
  // The command line names only sales.enc, so the description has to lie beside it under the same
  // stem.
  scratch_.Write("sales.meta", encryptor::MarshalMeta(grant->meta));
  auto run = test::Run(test::ProgramPath("quorvane-decrypt"), {"--no-tui", enc.native()}, home);
  ASSERT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("Auto-detected profile: alice (key: alice-encrypt)"));
  auto opened = Open(grant->ciphertext, member_->private_key);
  ASSERT_TRUE(opened.has_value());
  // The file the program writes must hold the same bytes that Open returns, so both ways of
  // opening a grant give a document its sidecar fits.
  EXPECT_EQ(scratch_.Read("sales.quorvane-profile.json"), opened->doc_bytes);
  EXPECT_TRUE(fs::exists(scratch_.Path() / "sales.quorvane-profile.json.vrfy"));
}

}  // namespace
}  // namespace quorvane::sharedprofile
