#include "internal/pemio/keyfile.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/sha256.h"
#include "internal/pemio/pem.h"
#include "test/testing.h"

namespace quorvane::pemio {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written by another implementation (Python's cryptography package) from the keys of RFC 8032 7.1 test 1
// and RFC 7748 6.1 (Alice).
constexpr std::string_view kEdPrivatePem =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kEdPublicPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kXPrivatePem =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIHcHbQpzGKV9PBbBclGyZkXfTC+H68CZKrF3+6UduSwq\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kXPublicPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAhSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kEcPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgAAAAAAAAAAAAAAAA\n"
    "AAAAAAAAAAAAAAAAAAAAAAAAMDmhRANCAAQm7869DunjSmaRh+GLOpEisvczlFtk\n"
    "nMn5+SHp+drYEpAji96cx7szDRUMZ3BN0lrnBVIFdEtvMb9AcHRYctDm\n"
    "-----END PRIVATE KEY-----\n";

constexpr std::string_view kEdSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kEdPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kXPrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kXPublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

template <class T>
std::string ErrorText(const errors::Result<T>& r) {
  return r ? "loaded" : r.error().Text();
}

class KeyFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Path(std::string_view name) const { return dir_.Path() / name; }
  test::TempDir dir_;
};

TEST_F(KeyFileTest, ReadsKeysWrittenElsewhereAndWritesThemTheSame) {
  auto ed = LoadEd25519PrivateKey(dir_.Write("ed.pem", kEdPrivatePem));
  ASSERT_TRUE(ed.has_value()) << ed.error().Text();
  EXPECT_EQ(crypto::HexLower(ed->Bytes()), std::string(kEdSeedHex) + std::string(kEdPublicHex));
  auto ed_pub = LoadEd25519PublicKey(dir_.Write("ed.pub", kEdPublicPem));
  ASSERT_TRUE(ed_pub.has_value()) << ed_pub.error().Text();
  EXPECT_EQ(crypto::HexLower(ed_pub->bytes), kEdPublicHex);
  auto x = LoadX25519PrivateKey(dir_.Write("x.pem", kXPrivatePem));
  ASSERT_TRUE(x.has_value()) << x.error().Text();
  EXPECT_EQ(crypto::HexLower(x->Bytes()), kXPrivateHex);
  EXPECT_EQ(crypto::HexLower(x->PublicKey().bytes), kXPublicHex);
  auto x_pub = LoadX25519PublicKey(dir_.Write("x.pub", kXPublicPem));
  ASSERT_TRUE(x_pub.has_value()) << x_pub.error().Text();
  EXPECT_EQ(crypto::HexLower(x_pub->bytes), kXPublicHex);

  ASSERT_TRUE(SaveEd25519PrivateKey(*ed, Path("ed2.pem")).has_value());
  ASSERT_TRUE(SaveEd25519PublicKey(*ed_pub, Path("ed2.pub")).has_value());
  ASSERT_TRUE(SaveX25519PrivateKey(*x, Path("x2.pem")).has_value());
  ASSERT_TRUE(SaveX25519PublicKey(*x_pub, Path("x2.pub")).has_value());
  EXPECT_EQ(dir_.Read("ed2.pem"), kEdPrivatePem);
  EXPECT_EQ(dir_.Read("ed2.pub"), kEdPublicPem);
  EXPECT_EQ(dir_.Read("x2.pem"), kXPrivatePem);
  EXPECT_EQ(dir_.Read("x2.pub"), kXPublicPem);
}

TEST_F(KeyFileTest, FreshKeysRoundTripWithTheirModes) {
  auto ed = crypto::Ed25519PrivateKey::Generate();
  auto x = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(ed.has_value() && x.has_value());

  ASSERT_TRUE(SaveEd25519PrivateKey(*ed, Path("ed")).has_value());
  ASSERT_TRUE(SaveEd25519PublicKey(ed->PublicKey(), Path("ed.pub")).has_value());
  ASSERT_TRUE(SaveX25519PrivateKey(*x, Path("x")).has_value());
  ASSERT_TRUE(SaveX25519PublicKey(x->PublicKey(), Path("x.pub")).has_value());

  EXPECT_THAT(dir_.Read("ed"), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(dir_.Read("ed.pub"), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(ModeOf(Path("ed")), 0600u);
  EXPECT_EQ(ModeOf(Path("x")), 0600u);
  EXPECT_EQ(ModeOf(Path("ed.pub")), 0644u);
  EXPECT_EQ(ModeOf(Path("x.pub")), 0644u);

  auto ed_back = LoadEd25519PrivateKey(Path("ed"));
  ASSERT_TRUE(ed_back.has_value());
  EXPECT_EQ(*ed_back, *ed);
  auto ed_pub_back = LoadEd25519PublicKey(Path("ed.pub"));
  ASSERT_TRUE(ed_pub_back.has_value());
  EXPECT_EQ(*ed_pub_back, ed->PublicKey());
  auto x_back = LoadX25519PrivateKey(Path("x"));
  ASSERT_TRUE(x_back.has_value());
  EXPECT_EQ(*x_back, *x);
  auto x_pub_back = LoadX25519PublicKey(Path("x.pub"));
  ASSERT_TRUE(x_pub_back.has_value());
  EXPECT_EQ(*x_pub_back, x->PublicKey());
}

// An older, looser file must not lend its mode to a private key saved over it.
TEST_F(KeyFileTest, PrivateKeySavedOverAnOpenFileEndsAtOwnerOnly) {
  auto ed = crypto::Ed25519PrivateKey::Generate();
  auto x = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(ed.has_value() && x.has_value());
  const std::vector<std::uint8_t> pq(2560, 7);
  for (std::string_view name : {"ed", "x", "pq"}) {
    auto p = dir_.Write(name, "old content");
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  }
  ASSERT_TRUE(SaveEd25519PrivateKey(*ed, Path("ed")).has_value());
  ASSERT_TRUE(SaveX25519PrivateKey(*x, Path("x")).has_value());
  ASSERT_TRUE(SavePQPrivateKey(pq, Path("pq")).has_value());
  for (std::string_view name : {"ed", "x", "pq"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModeOf(Path(name)), 0600u);
  }
  EXPECT_EQ(*LoadEd25519PrivateKey(Path("ed")), *ed);
  EXPECT_EQ(*LoadPQPrivateKey(Path("pq")), pq);
}

TEST_F(KeyFileTest, PQKeysAreRawBytesOfAnyLength) {
  const auto priv = test::Pattern(2560);
  const auto pub = test::Pattern(1312);
  ASSERT_TRUE(SavePQPrivateKey(priv, Path("pq")).has_value());
  ASSERT_TRUE(SavePQPublicKey(pub, Path("pq.pub")).has_value());
  EXPECT_EQ(ModeOf(Path("pq")), 0600u);
  EXPECT_EQ(ModeOf(Path("pq.pub")), 0644u);
  EXPECT_EQ(*LoadPQPrivateKey(Path("pq")), priv);
  EXPECT_EQ(*LoadPQPublicKey(Path("pq.pub")), pub);
  dir_.Write("short", "12345");
  EXPECT_EQ(LoadPQPublicKey(Path("short"))->size(), 5u);
}

TEST_F(KeyFileTest, LoadFailuresSayWhatWasWrong) {
  auto x = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(x.has_value());
  ASSERT_TRUE(SaveX25519PrivateKey(*x, Path("x.key")).has_value());
  const std::string dir = dir_.Path().string();
  dir_.Write("prefixed", "Comment line\n" + std::string(kEdPrivatePem));
  dir_.Write("none", "no block here\n");
  dir_.Write("cert", "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n");
  dir_.Write("ec", kEcPrivatePem);
  dir_.Write("junk-der", "-----BEGIN PRIVATE KEY-----\naGk=\n-----END PRIVATE KEY-----\n");
  dir_.Write("junk-pub", "-----BEGIN PUBLIC KEY-----\naGk=\n-----END PUBLIC KEY-----\n");
  dir_.Write("big", std::string((1 << 20) + 1, 'a'));
  const test::NoDocuments none = test::MakeNoDocuments(dir_.Path());

  EXPECT_TRUE(LoadEd25519PrivateKey(Path("prefixed")).has_value());

  const struct {
    std::string_view name;
    std::string got;
    std::string want;
  } kCases[] = {
      {"X25519 key as Ed25519", ErrorText(LoadEd25519PrivateKey(Path("x.key"))),
       "key in " + dir + "/x.key is not Ed25519 (got X25519 private key)"},
      {"EC key as X25519", ErrorText(LoadX25519PrivateKey(Path("ec"))),
       "key in " + dir + "/ec is not X25519 (got EC private key)"},
      {"private file as public", ErrorText(LoadX25519PublicKey(Path("x.key"))),
       "expected PUBLIC KEY block, got \"PRIVATE KEY\" in " + dir + "/x.key"},
      {"certificate as private", ErrorText(LoadEd25519PrivateKey(Path("cert"))),
       "expected PRIVATE KEY block, got \"CERTIFICATE\" in " + dir + "/cert"},
      {"no block", ErrorText(LoadEd25519PublicKey(Path("none"))), "no PEM block found in " + dir + "/none"},
      {"missing", ErrorText(LoadEd25519PrivateKey(Path("absent"))),
       "failed to read PEM file: open " + dir + "/absent: no such file or directory"},
      {"too big", ErrorText(LoadEd25519PrivateKey(Path("big"))),
       "failed to read PEM file: read " + dir + "/big: larger than 1 MiB"},
      {"named pipe", ErrorText(LoadEd25519PrivateKey(none.pipe)),
       "failed to read PEM file: open " + none.pipe.native() + ": not a regular file"},
      {"PQ key a device", ErrorText(LoadPQPrivateKey(none.device)),
       "failed to read PQ private key: open " + none.device.native() + ": not a regular file"},
      {"missing PQ", ErrorText(LoadPQPrivateKey(Path("absent"))),
       "failed to read PQ private key: open " + dir + "/absent: no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  auto junk = LoadEd25519PrivateKey(Path("junk-der"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error().Text(), StartsWith("failed to parse PKCS8 private key: "));
  auto junk_pub = LoadEd25519PublicKey(Path("junk-pub"));
  ASSERT_FALSE(junk_pub.has_value());
  EXPECT_THAT(junk_pub.error().Text(), StartsWith("failed to parse PKIX public key: "));
}

TEST_F(KeyFileTest, WriteFailuresKeepTheirCause) {
  auto ed = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(ed.has_value());
  auto s = SaveEd25519PrivateKey(*ed, Path("no-such-dir/ed"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Text(), StartsWith("failed to write PEM file: "));
  EXPECT_NE(s.error().Cause(), nullptr);
  auto pq = SavePQPublicKey(test::Pattern(3), Path("no-such-dir/pq"));
  ASSERT_FALSE(pq.has_value());
  EXPECT_THAT(pq.error().Text(), StartsWith("failed to write PQ public key: "));
}

}  // namespace
}  // namespace quorvane::pemio
