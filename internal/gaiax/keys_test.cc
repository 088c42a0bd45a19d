#include "internal/gaiax/keys.h"

#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pemio/der.h"
#include "internal/pemio/pem.h"
#include "platform/handle/handle.h"
#include "platform/handle/openssl.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::gaiax {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

using handle::X509Ptr;

crypto::PKey P256() { return crypto::PKey(EVP_EC_gen("P-256")); }

// Cert is a certificate made for a test: subject CN `name`, DNS names `dns`, valid from `from` to `until`
// hours around now, signed by `issuer` (self-signed when none).
struct Cert {
  X509Ptr x509;
  const EVP_PKEY* key;  // the subject's key, kept by the caller

  std::vector<std::uint8_t> Der() const {
    unsigned char* der = nullptr;
    const int len = i2d_X509(x509.get(), &der);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
  }
  std::string Pem() const { return pemio::EncodeBlock({.type = "CERTIFICATE", .bytes = Der()}).value(); }
};

Cert MakeCert(const EVP_PKEY* key, std::string_view name, const std::vector<std::string>& dns, const Cert* issuer,
              const EVP_PKEY* issuer_key, int from_hours = -1, int until_hours = 24 * 30) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(std::string(name).c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer->x509.get()) : subject);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from_hours) * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(until_hours) * 3600);
  X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(key));
  if (!dns.empty()) {
    std::string san;
    for (const std::string& d : dns) {
      san += (san.empty() ? "DNS:" : ",DNS:") + d;
    }
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(cert.get(), const_cast<EVP_PKEY*>(issuer_key), EVP_sha256()), 0);
  return Cert{std::move(cert), key};
}

TEST(LoadOrCreateKeyTest, MakesAKeyOnceAndReadsItBack) {
  test::TempDir dir;
  const fs::path path = dir.Path() / "keys" / "gaia-x" / "org.example" / "gx-key.pem";
  auto made = LoadOrCreateKey(path);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(IsP256Key(made->key.get()));
  EXPECT_EQ(test::FileMode(path), 0600u);
  EXPECT_EQ(test::FileMode(path.parent_path()), 0700u);
  EXPECT_THAT(dir.Read("keys/gaia-x/org.example/gx-key.pem"), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  auto again = LoadOrCreateKey(path);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(EVP_PKEY_eq(made->key.get(), again->key.get()), 1);
}

TEST(LoadOrCreateKeyTest, RefusesWhatIsNotAP256Key) {
  test::TempDir dir;
  crypto::PKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const std::string ed_pem =
      pemio::EncodeBlock({.type = "PRIVATE KEY", .bytes = pemio::MarshalPKCS8PrivateKey(ed.get()).value()}).value();
  const struct {
    std::string_view name;
    std::string content;
    std::string want_suffix;
  } kCases[] = {
      {"ed25519", ed_pem, " is not a P-256 key"},
      {"text", "just some words\n", ": not PEM"},
      {"broken PKCS #8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ": d2i_PKCS8_PRIV_KEY_INFO"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.Write(std::string(c.name) + ".pem", c.content);
    auto got = LoadOrCreateKey(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(path.string() + c.want_suffix));
    EXPECT_EQ(dir.Read(std::string(c.name) + ".pem"), c.content) << "a bad key file is never replaced";
  }
  // A folder where the file should be is an error of reading, passed on.
  std::filesystem::create_directories(dir.Path() / "dir.pem");
  EXPECT_FALSE(LoadOrCreateKey(dir.Path() / "dir.pem").has_value());
}

TEST(LoadOrCreateKeyTest, RunsAtOnceAgreeOnOneKey) {
  // Several runs make the missing key at the same moment: one key is written, and every run gets it.
  test::TempDir dir;
  const fs::path path = dir.Path() / "k" / "gx-key.pem";
  constexpr int kRuns = 8;
  std::barrier start(kRuns);
  std::vector<std::optional<errors::Result<LoadedKey>>> got(kRuns);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = LoadOrCreateKey(path);
      });
    }
  }
  auto on_disk = LoadOrCreateKey(path);
  ASSERT_TRUE(on_disk.has_value());
  int created = 0;
  for (auto& g : got) {
    ASSERT_TRUE(g->has_value()) << g->error().Text();
    created += (*g)->created ? 1 : 0;
    EXPECT_EQ(EVP_PKEY_eq((*g)->key.get(), on_disk->key.get()), 1);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(KeyDirTest, IsInTheHomeDirectoryUnderTheWalletsFolderName) {
  test::TempDir dir;
  test::ScopedEnv home("QUORVANE_HOME", dir.Path().c_str());
  EXPECT_EQ(KeyDir("did:web:example.org%3A8443").value(), dir.Path() / "keys" / "gaia-x" / "example.org+8443");
  EXPECT_FALSE(KeyDir("did:web:..").has_value());
}

TEST(KeyDirTest, AKeyFolderOfAnEarlierReleaseMovesToItsNewName) {
  test::TempDir dir;
  test::ScopedEnv home("QUORVANE_HOME", dir.Path().c_str());
  const fs::path keys = dir.Path() / "keys" / "gaia-x";
  dir.Write("keys/gaia-x/example.org-8443/gx-key.pem", "the #gx key");
  EXPECT_EQ(KeyDir("did:web:example.org%3A8443").value(), keys / "example.org+8443");
  EXPECT_EQ(dir.Read("keys/gaia-x/example.org+8443/gx-key.pem"), "the #gx key");
  EXPECT_FALSE(fs::exists(keys / "example.org-8443"));

  // An earlier folder whose wallet says it is another organisation's stays that one's.
  dir.Write("keys/gaia-x/a-1/gx-key.pem", "key of a-1");
  dir.Write("credentials/gaia-x/a-1/wallet.json", R"({"holder":"did:web:a-1"})");
  EXPECT_EQ(KeyDir("did:web:a%3A1").value(), keys / "a+1");
  EXPECT_FALSE(fs::exists(keys / "a+1"));
  EXPECT_EQ(dir.Read("keys/gaia-x/a-1/gx-key.pem"), "key of a-1");
}

std::vector<std::uint8_t> WithByte(std::vector<std::uint8_t> der) {
  der.push_back(0);
  return der;
}

TEST(ChainStatusTest, LooksAtTheLeafOnly) {
  const crypto::PKey key = P256();
  const crypto::PKey other = P256();
  const crypto::PKey ca_key = P256();
  const crypto::PKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const Cert ca = MakeCert(ca_key.get(), "Test CA", {}, nullptr, ca_key.get());
  const Cert good = MakeCert(key.get(), "leaf", {"example.org"}, &ca, ca_key.get());
  const Cert wildcard = MakeCert(key.get(), "leaf", {"*.example.org"}, &ca, ca_key.get());
  const Cert cn_only = MakeCert(key.get(), "example.org", {}, &ca, ca_key.get());
  const Cert other_key = MakeCert(other.get(), "leaf", {"example.org"}, &ca, ca_key.get());
  const Cert ed_key = MakeCert(ed.get(), "leaf", {"example.org"}, &ca, ca_key.get());
  const Cert other_domain = MakeCert(key.get(), "leaf", {"example.net"}, &ca, ca_key.get());
  const Cert expired = MakeCert(key.get(), "leaf", {"example.org"}, &ca, ca_key.get(), -48, -1);
  const text::Time now = text::Time::Now();
  const struct {
    std::string_view name;
    std::string pem;
    std::string_view domain;
    bool usable;
    std::string_view problem;
    bool has_end;
  } kCases[] = {
      {"empty", "", "example.org", false, "no certificate", false},
      // A certificate that does not parse is named with the parser's reason.
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "example.org", false,
       "is not a readable X.509 certificate: d2i_X509: error:", false},
      {"bytes after the certificate", pemio::EncodeBlock({.type = "CERTIFICATE", .bytes = WithByte(good.Der())}).value(),
       "example.org", false, "is not a readable X.509 certificate: 1 bytes after it", false},
      {"good, with the rest of the chain unread", good.Pem() + ca.Pem() + "garbage", "example.org", true, "", true},
      {"good, the name in another case with a final dot", good.Pem(), "EXAMPLE.org.", true, "", true},
      {"wildcard", wildcard.Pem(), "www.example.org", true, "", true},
      {"another key", other_key.Pem(), "example.org", false, "certifies another key", true},
      {"an Ed25519 key", ed_key.Pem(), "example.org", false, "certifies another key", true},
      {"another domain", other_domain.Pem(), "example.org", false, "is for another domain", true},
      {"the name only in the subject", cn_only.Pem(), "example.org", false, "is for another domain", true},
      {"expired", expired.Pem(), "example.org", false, "expired", true},
      {"the CA first", ca.Pem() + good.Pem(), "example.org", false, "certifies another key", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChainCheck got = ChainStatus(c.pem, key.get(), c.domain, now);
    EXPECT_EQ(got.usable, c.usable);
    EXPECT_THAT(got.problem, ::testing::StartsWith(c.problem));
    EXPECT_EQ(got.problem.empty(), c.problem.empty());
    EXPECT_EQ(!got.not_after.IsZero(), c.has_end);
  }
  ChainCheck good_check = ChainStatus(good.Pem(), key.get(), "example.org", now);
  EXPECT_GT(good_check.not_after, now.Add(std::chrono::hours(24 * 29)));
  EXPECT_LT(good_check.not_after, now.Add(std::chrono::hours(24 * 31)));
}

TEST(ChainWithRootTest, AppendsTheRootThatIssuedTheLastCertificate) {
  const crypto::PKey root_key = P256();
  const crypto::PKey impostor_key = P256();
  const crypto::PKey unknown_key = P256();
  const crypto::PKey mid_key = P256();
  const crypto::PKey leaf_key = P256();
  const Cert root = MakeCert(root_key.get(), "Root X", {}, nullptr, root_key.get());
  const Cert impostor = MakeCert(impostor_key.get(), "Root X", {}, nullptr, impostor_key.get());
  const Cert unknown = MakeCert(unknown_key.get(), "Root Y", {}, nullptr, unknown_key.get());
  const Cert mid = MakeCert(mid_key.get(), "Mid", {}, &root, root_key.get());
  const Cert mid_of_unknown = MakeCert(mid_key.get(), "Mid", {}, &unknown, unknown_key.get());
  const Cert leaf = MakeCert(leaf_key.get(), "leaf", {"example.org"}, &mid, mid_key.get());
  // Roots as the built-in list holds them: PEM text, here with white space around it.
  const std::string root_text = "\n\n" + root.Pem() + "  \n";
  const std::string impostor_text = impostor.Pem();
  const std::string_view roots[] = {impostor_text, root_text};

  const struct {
    std::string_view name;
    std::vector<std::vector<std::uint8_t>> ders;
    std::string want;
  } kCases[] = {
      {"intermediate of a known root", {leaf.Der(), mid.Der()}, leaf.Pem() + mid.Pem() + root.Pem()},
      {"intermediate of an unknown root", {leaf.Der(), mid_of_unknown.Der()}, leaf.Pem() + mid_of_unknown.Pem()},
      {"already ending with a root", {leaf.Der(), mid.Der(), root.Der()}, leaf.Pem() + mid.Pem() + root.Pem()},
      {"an intermediate alone", {mid.Der()}, mid.Pem() + root.Pem()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ChainWithRoot(c.ders, roots);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto empty = ChainWithRoot({}, roots);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "empty certificate chain");
  EXPECT_FALSE(ChainWithRoot({leaf.Der(), {0x30, 0x03, 0x02, 0x01}}, roots).has_value());
  // The same certificates read back from the PEM text.
  EXPECT_EQ(CertificatesOf("junk\n" + leaf.Pem() + "-----BEGIN X-----\nAA==\n-----END X-----\n" + mid.Pem()),
            (std::vector<std::vector<std::uint8_t>>{leaf.Der(), mid.Der()}));
}

TEST(ChainWithRootTest, TheBuiltInRootsAreTheTwoISRGRoots) {
  const std::vector<std::string> want = {"ISRG Root X1", "ISRG Root X2"};
  ASSERT_EQ(BuiltInRoots().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto decoded = pemio::DecodeBlock(BuiltInRoots()[i]);
    ASSERT_TRUE(decoded.has_value());
    const unsigned char* p = decoded->block.bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(decoded->block.bytes.size())));
    ASSERT_NE(cert, nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), want[i]);
    EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK) << "self-issued";
  }
}

}  // namespace
}  // namespace quorvane::gaiax
