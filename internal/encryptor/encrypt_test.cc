/*
 * Runs Encrypt end to end against DID documents published on the fixture's local server, with the
 * files in its work folder. Two tests fix the output bytes by handing in the session key through
 * Options: one compares with golden files, the other with a one-piece encryption of the same
 * bundle. The rest check key choice, failures and odd sidecars through the description, the
 * printed text and the folder listing. Keys must be published before Encrypt is called, because it
 * fetches them from the server.
 */
#include "internal/encryptor/encrypt.h"

#include <fstream>

#include "internal/crypto/encrypt.h"
#include "internal/encryptor/test_fixture.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"

namespace quorvane::encryptor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::EncryptorTest;
using testing_util::ModeOf;
using testing_util::Names;
using testing_util::Str;
namespace fs = std::filesystem;

// Takes two digits per byte, so "5dab" gives 0x5d and 0xab. A last odd digit is dropped, and
// std::stoi throws on a pair that does not start with a number.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing output shows up as a failed comparison.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Testdata(std::string_view name) {
  return ReadAll(test::SourcePath("internal/encryptor/testdata/" + std::string(name)));
}

// The session key whose ephemeral public key and nonce `sealed` (a one-piece crypto::Encrypt result)
// starts with: the recipient derives the same shared secret from E as the sender did.
SessionKey SessionOf(const std::vector<std::uint8_t>& sealed, const crypto::X25519PrivateKey& recipient) {
  SessionKey key;
  // Bytes 0 to 31 are the ephemeral public key and bytes 32 to 43 the nonce, so `sealed` must hold
  // at least 44 bytes.
  std::copy_n(sealed.begin(), 32, key.ephemeral.bytes.begin());
  std::copy_n(sealed.begin() + 32, 12, key.nonce.begin());
  // The ephemeral private key is not needed: recipient private with ephemeral public gives the
  // same secret as ephemeral private with recipient public.
  auto shared = crypto::X25519(recipient, key.ephemeral);
  EXPECT_TRUE(shared.has_value());
  key.shared = *shared;
  return key;
}

class EncryptTest : public EncryptorTest {};

// RFC 7748's keys: Bob receives, Alice's key is the ephemeral one; the nonce is 00..0b. The expected files
// were made from the layout by testdata/make_golden.py, without our code.
TEST_F(EncryptTest, GoldenFilesComeOutByteForByte) {
  auto bob =
      crypto::X25519PrivateKey::FromBytes(FromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  auto alice =
      crypto::X25519PrivateKey::FromBytes(FromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  ASSERT_TRUE(bob.has_value() && alice.has_value());
  const auto recipient = SaveKey("bob", *bob);
  // An empty path publishes at the host's root, which is why the expected output below names
  // /.well-known/did.json.
  const std::string did = Publish("", {{"active-encrypt", recipient.multibase}});
  // Encrypt is called without a sender profile, so the active one, "org", supplies the sender
  // recorded in the description.
  WriteConfig({{"org", "did:web:sender.example", "active-encrypt", ""}}, "org");

  // The space and the ampersand in the name must come through the bundle, the description and the
  // progress lines unaltered.
  const fs::path document = work_.Write("Q3 report & notes.txt", Testdata("document.bin"));
  work_.Write("Q3 report & notes.txt.vrfy", Testdata("document.vrfy"));
  // Clock, ephemeral key and nonce are all fixed here; if any of them varied between runs, the
  // golden comparison could not hold.
  Options options = Capture();
  options.now = [] { return text::Time::FromUnix(1773500966, 750'000'000); };  // 2026-03-14T15:09:26.75Z
  options.session_key = [&](const crypto::X25519PublicKey& to) -> errors::Result<SessionKey> {
    // Also proves that Encrypt decoded the published multibase text back into Bob's key.
    EXPECT_EQ(to, bob->PublicKey());
    SessionKey key{.ephemeral = alice->PublicKey(), .shared = *crypto::X25519(*alice, to)};
    for (std::uint8_t i = 0; i < 12; ++i) {
      key.nonce[i] = i;
    }
    return key;
  };

  auto files = Encrypt({.document = document.native(), .recipient = did}, options);
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  EXPECT_EQ(files->enc_path, document.native() + ".enc");
  EXPECT_EQ(files->meta_path, document.native() + ".meta");
  EXPECT_TRUE(ReadAll(files->enc_path) == Testdata("golden.enc"));
  // The server's port is part of the DID and is not known when the golden file is made, so the
  // four-letter placeholder is filled in at run time. Only its first occurrence is replaced.
  std::string meta = Testdata("golden.meta");
  meta.replace(meta.find("PORT"), 4, std::to_string(server_->Port()));
  EXPECT_EQ(ReadAll(files->meta_path), meta);
  EXPECT_EQ(ModeOf(files->enc_path), 0644u);
  EXPECT_EQ(ModeOf(files->meta_path), 0644u);
  // Compares the whole text, so an extra line or a changed order of steps fails as well.
  EXPECT_EQ(out_.str(), text::Sprintf("  Resolving DID: %s\n"
                                      "  DID document fetched: https://127.0.0.1:%d/.well-known/did.json\n"
                                      "  Using key: #active-encrypt (org key)\n"
                                      "  Bundling signature: %s.vrfy\n",
                                      did, server_->Port(), document.native()));
  // The exact listing also shows that no temporary file is left after the commit.
  EXPECT_THAT(Names(work_.Path()), ElementsAre("Q3 report & notes.txt", "Q3 report & notes.txt.enc",
                                               "Q3 report & notes.txt.meta", "Q3 report & notes.txt.vrfy"));
}

// Streaming must not change a byte: the file equals crypto::Encrypt of the whole bundle under the same
// ephemeral key and nonce, for sizes around the piece edges (768 KiB of document per piece).
TEST_F(EncryptTest, StreamedFileEqualsTheOnePieceForm) {
  const auto recipient = NewKey("r");
  const std::string did = Publish("", {{"active-encrypt", recipient.multibase}});
  // This is 768 * 1024 and divisible by 3, so a full piece becomes 1048576 base64 characters
  // without padding and the pieces can be joined directly.
  constexpr std::size_t kPiece = 786432;
  // Sizes 0 to 3 go through the base64 remainders, the next three straddle one piece edge, and the
  // last takes three full pieces and a remainder of 2.
  const std::size_t kSizes[] = {0, 1, 2, 3, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 2};
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const auto bytes = test::Pattern(size);
    const fs::path document = work_.Write("doc<1>.bin", bytes);
    // Odd sizes carry a signature: 1, 3, kPiece - 1 and kPiece + 1. The four even ones do not, so
    // both forms of the bundle meet small inputs and piece edges.
    const bool signed_doc = size % 2 == 1;
    Bundle bundle{.document = {.filename = "doc<1>.bin", .content = text::Base64Encode(bytes)}};
    if (signed_doc) {
      work_.Write("doc<1>.bin.vrfy", R"({"version":"2.0","payload":{"fileSize":1,"b":[1,{"z":0,"a":1}]}})");
      // Goes through the same parser as Encrypt, so the reference bundle holds the signature in
      // the same form.
      bundle.signature = *ParseVrfyJSON(R"({"version":"2.0","payload":{"fileSize":1,"b":[1,{"z":0,"a":1}]}})");
    } else {
      // The document keeps its name from pass to pass, so a sidecar from the previous signed size
      // would otherwise be bundled here. On the first pass there is nothing to remove, which is no
      // error.
      fs::remove(work_.Path() / "doc<1>.bin.vrfy");
    }
    const std::string text = MarshalBundle(bundle);
    // The reference is made first, under an ephemeral key and nonce of its own; the hook below
    // replays those for the streamed run.
    auto reference = crypto::Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                     recipient.key->PublicKey());
    ASSERT_TRUE(reference.has_value());

    Options options = Capture();
    options.session_key = [&](const crypto::X25519PublicKey&) -> errors::Result<SessionKey> {
      return SessionOf(*reference, *recipient.key);
    };
    auto files = Encrypt(
        {.document = document.native(), .recipient = did, .output = (work_.Path() / "out.bin").native()}, options);
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    EXPECT_EQ(files->meta_path, (work_.Path() / "out.bin.meta").native());
    const std::string got = ReadAll(files->enc_path);
    ASSERT_EQ(got.size(), reference->size());
    // Compared as a bool, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got == Str(*reference));
    // Decrypting the reference gives back the bundle text; as the streamed file has equal bytes,
    // this holds for it too.
    auto opened = crypto::Decrypt(*reference, *recipient.key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(Str(*opened) == text);
  }
}

TEST_F(EncryptTest, RecipientsByAddressPathDIDAndFragment) {
  const auto org = NewKey("org");
  const auto ada = NewKey("ada");
  const auto other = NewKey("other");
  Publish("", {{"active-encrypt", org.multibase}, {"k-encrypt", other.multibase}});
  const std::string ada_did = Publish("user:ada", {{"0a1b2c3d-encrypt", ada.multibase}});
  // Cutting off "did:web:" leaves the host part, which serves as the domain of the e-mail address
  // in the first case.
  const std::string host = server_->Did().substr(std::string_view("did:web:").size());
  const fs::path document = work_.Write("a.txt", "hello");

  // An address resolves to the DID of its domain, so ada@host uses the root document and not the
  // one under user:ada. A short name gets the "-encrypt" ending: "active" finds active-encrypt and
  // "#k" finds k-encrypt. The fourth case sets a key_id against the fragment, and the key_id wins.
  // The last DID has one key, so nothing needs to be named.
  const struct {
    std::string recipient, key_id, want_did, want_key, want_email;
  } kCases[] = {
      {"ada@" + host, "active", server_->Did(), "active-encrypt", "ada@" + host},
      {server_->Did() + "#k", "", server_->Did(), "k-encrypt", ""},
      {server_->Did() + "#k-encrypt", "", server_->Did(), "k-encrypt", ""},
      {server_->Did() + "#k", "active-encrypt", server_->Did(), "active-encrypt", ""},
      {ada_did, "", ada_did, "0a1b2c3d-encrypt", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.recipient);
    auto files = Encrypt({.document = document.native(), .recipient = c.recipient, .key_id = c.key_id}, Capture());
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    auto meta = ParseMeta(ReadAll(files->meta_path));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->recipient, c.want_did);
    EXPECT_EQ(meta->recipient_key_id, c.want_key);
    EXPECT_EQ(meta->recipient_email, c.want_email);
    EXPECT_EQ(meta->sender, "");  // no config.json: no sender, and nothing said about it
    EXPECT_FALSE(meta->has_signature);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(EncryptTest, AsksWhichKeyWhenThereAreSeveral) {
  const auto a = NewKey("a");
  const auto b = NewKey("b");
  const std::string did = Publish("", {{"active-encrypt", a.multibase}, {"sales-encrypt", b.multibase}});
  const fs::path document = work_.Write("a.txt", "hello");
  // The menu counts from 1, so the answer 2 selects sales-encrypt. It has to be in the input
  // before Encrypt runs.
  in_.str("2\n");
  auto files = Encrypt({.document = document.native(), .recipient = did}, Capture());
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  // The prompt ends without a newline and the answer is not echoed to the captured output, so the
  // "Using key" text follows on the same line.
  EXPECT_THAT(out_.str(), HasSubstr("  Available encryption keys:\n"
                                    "    [1] #active-encrypt           (org key)\n"
                                    "    [2] #sales-encrypt            (dept or personal)\n"
                                    "  Select recipient key (1-2):   Using key: #sales-encrypt (dept or personal)\n"));
}

TEST_F(EncryptTest, FailuresLeaveNothingBehind) {
  const auto key = NewKey("k");
  const std::string did = Publish("", {{"active-encrypt", key.multibase}});
  const std::string empty_did = Publish("user:nokeys", {});
  const std::string no_multibase = server_->Did("user:bare");
  // The method is listed under keyAgreement but has no publicKeyMultibase, so it does not count as
  // a key and the failure reads the same as for a document with none.
  server_->PublishDid("user:bare", R"({"id":")" + no_multibase + R"(","verificationMethod":[{"id":")" + no_multibase +
                                       R"(#active-encrypt"}],"keyAgreement":[")" + no_multibase +
                                       R"(#active-encrypt"]})");
  // This key can still be selected, because its text is decoded only after the choice; that gives
  // the decoding error a case of its own.
  const std::string bad_key = Publish("user:badkey", {{"active-encrypt", "zNotAKey"}});
  // Served for one DID, the document of another: its key is not the recipient's.
  const std::string impostor = server_->Did("user:mallory");
  server_->PublishDid("user:mallory", R"({"id":")" + did + R"(","verificationMethod":[{"id":")" + did +
                                          R"(#active-encrypt","publicKeyMultibase":")" + key.multibase +
                                          R"("}],"keyAgreement":[")" + did + R"(#active-encrypt"]})");
  work_.Write("a.txt", "hello");
  const std::string document = (work_.Path() / "a.txt").native();
  // Nothing is published under this DID, so the fetch ends in a 404.
  const std::string unpublished = server_->Did("user:nobody");

  // `want` is matched as a prefix, which leaves room for causes that are worded elsewhere.
  // `sender` defaults to empty, so only the first row names a profile.
  const struct {
    std::string name, document, recipient, key_id, want, sender = "";
  } kCases[] = {
      {"unknown sender profile", document, did, "", "sender profile 'nobody': ", "nobody"},
      {"not published", document, unpublished, "",
       text::Sprintf("failed to fetch DID document for %s: HTTP 404 fetching %s", unpublished,
                     server_->Url("/user/nobody/did.json"))},
      {"no keys", document, empty_did, "", "no encryption keys found in DID document for " + empty_did},
      {"no publicKeyMultibase", document, no_multibase, "",
       "no encryption keys found in DID document for " + no_multibase},
      {"unknown key id", document, did, "other", "key 'other' not found in DID document"},
      {"document of another DID", document, impostor, "",
       text::Sprintf("DID mismatch: DID document id %q does not belong to DID %q", did, impostor)},
      {"undecodable key", document, bad_key, "", "failed to decode recipient public key: "},
      {"missing document", document + ".missing", did, "",
       "failed to read file: open " + document + ".missing: no such file or directory"},
      {"document is its own output", document, did, "", "failed to write .enc file: "},
      {"address without domain", document, "ada@", "", "invalid email address: \"ada@\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The row is recognised by its name, so renaming it in the table means changing this string
    // too; otherwise the case would run with the default output and succeed.
    const std::string output = c.name == "document is its own output" ? document : "";
    auto files =
        Encrypt({.document = c.document, .recipient = c.recipient, .key_id = c.key_id, .output = output,
                 .sender_profile = c.sender},
                Capture());
    ASSERT_FALSE(files.has_value());
    EXPECT_THAT(files.error().Text(), ::testing::StartsWith(c.want));
    // Neither an output nor a temporary file may remain, and the document must keep its content,
    // above all in the case where it was named as the output.
    EXPECT_THAT(Names(work_.Path()), ElementsAre("a.txt"));
    EXPECT_EQ(work_.Read("a.txt"), "hello");
  }
}

TEST_F(EncryptTest, SidecarThatIsNoObjectTravelsAsNoSignature) {
  const auto key = NewKey("k");
  const std::string did = Publish("", {{"active-encrypt", key.multibase}});
  WriteConfig({{"org", "did:web:me.example", "me-encrypt", ""}}, "org");
  const fs::path document = work_.Write("a.txt", "hello");
  // Three ways to have no signature: JSON that does not parse, nothing left once comment lines are
  // dropped, and valid JSON that is an array instead of an object. Encryption succeeds in each.
  for (std::string sidecar : {"{broken", "// just a comment\n", "[1,2]"}) {
    SCOPED_TRACE(sidecar);
    work_.Write("a.txt.vrfy", sidecar);
    auto files = Encrypt({.document = document.native(), .recipient = did}, Capture());
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    auto meta = ParseMeta(ReadAll(files->meta_path));
    ASSERT_TRUE(meta.has_value());
    EXPECT_FALSE(meta->has_signature);
    // The sender comes from the active profile and does not depend on a signature being bundled.
    EXPECT_EQ(meta->sender, "did:web:me.example");
    EXPECT_EQ(meta->sender_key_id, "me-encrypt");
    EXPECT_THAT(out_.str(), Not(HasSubstr("Bundling signature")));
  }
}

}  // namespace
}  // namespace quorvane::encryptor
