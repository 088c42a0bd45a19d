#include "cmd/quorvane-service/cert.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cmd/quorvane-service/logfile.h"
#include "test/test_ca.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kPassword = "bundlepw";

std::string Text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

mode_t CertMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Openssl runs the openssl command in `dir`.
void Openssl(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "cd \"$0\" && exec openssl \"$@\"", dir.native()};
  full.insert(full.end(), args.begin(), args.end());
  auto run = test::Run("/bin/sh", full);
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
}

// A root, an intermediate and a leaf for localhost, made with the openssl command in `dir`.
void MakeChain(const fs::path& dir) {
  const std::string ext_ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
  const std::string ext_leaf = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::ofstream(dir / "ca.ext") << ext_ca;
  std::ofstream(dir / "leaf.ext") << ext_leaf;
  Openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "root.key",
                "-out", "root.pem", "-subj", "/CN=Test Root", "-days", "2", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  Openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "mid.key", "-out",
                "mid.csr", "-subj", "/CN=Test Intermediate"});
  Openssl(dir, {"x509", "-req", "-in", "mid.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial", "-out",
                "mid.pem", "-days", "2", "-extfile", "ca.ext"});
  Openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key", "-out",
                "leaf.csr", "-subj", "/CN=localhost"});
  Openssl(dir, {"x509", "-req", "-in", "leaf.csr", "-CA", "mid.pem", "-CAkey", "mid.key", "-CAcreateserial", "-out",
                "leaf.pem", "-days", "2", "-extfile", "leaf.ext"});
}

void MakePfx(const fs::path& dir, const std::string& out, std::string_view password,
             const std::vector<std::string>& extra_certs) {
  std::ofstream chain(dir / "extra.pem");
  for (const auto& c : extra_certs) {
    chain << Text(dir / c);
  }
  chain.close();
  std::vector<std::string> args = {"pkcs12", "-export",  "-in",      "leaf.pem",
                                   "-inkey", "leaf.key", "-passout", "pass:" + std::string(password),
                                   "-out",   out};
  if (!extra_certs.empty()) {
    args.insert(args.end(), {"-certfile", "extra.pem"});
  }
  Openssl(dir, args);
}

std::string SubjectCN(X509* x) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// A search with only a program-files folder and a home, both temporary, and the log captured.
class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_files_ / "Quorvane");
    fs::create_directories(home_);
    search_.program_files = program_files_;
    search_.home = home_;
    search_.pfx_password = std::string(kPassword);
    log_fd_ = ::open(dir_.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
    SetLogStderrFd(log_fd_);
  }
  void TearDown() override {
    SetLogStderrFd(STDERR_FILENO);
    ::close(log_fd_);
  }
  std::string Log() const {
    std::string out(1 << 16, '\0');
    const ssize_t n = ::pread(log_fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  fs::path Installed() const { return program_files_ / "Quorvane"; }

  test::TempDir dir_;
  fs::path program_files_ = dir_.Path() / "pf";
  fs::path home_ = dir_.Path() / "home";
  CertSearch search_;
  int log_fd_ = -1;
};

TEST_F(CertTest, MakesSelfSignedPairThenReusesIt) {
  const std::time_t before = std::time(nullptr);
  auto got = LoadServerCert(search_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, (home_ / "localhost.crt").native());
  EXPECT_THAT(Log(), HasSubstr("Generating self-signed TLS cert at " + (home_ / "localhost.crt").native()));
  EXPECT_EQ(CertMode(home_ / "localhost.crt"), 0644u);
  EXPECT_EQ(CertMode(home_ / "localhost.key"), 0600u);
  EXPECT_THAT(Text(home_ / "localhost.key"), StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(Count(Text(home_ / "localhost.crt"), "-----BEGIN CERTIFICATE-----"), 1u);

  X509* x = got->cert.Leaf();
  EXPECT_EQ(SubjectCN(x), "localhost");
  char org[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
  EXPECT_STRNE(org, "");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 2);
  EXPECT_EQ(EVP_PKEY_get_base_id(got->cert.Key()), EVP_PKEY_EC);
  int days = 0;
  int secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);
  // Valid from five minutes before it was made.
  std::time_t earliest = before - 5 * 60 - 2;
  std::time_t latest = std::time(nullptr) - 5 * 60 + 2;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &earliest), 1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &latest), -1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x, "localhost.localdomain", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_extension_flags(x) & EXFLAG_BCONS, static_cast<std::uint32_t>(EXFLAG_BCONS));

  const std::string first = Text(home_ / "localhost.crt");
  auto again = LoadServerCert(search_);
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(home_ / "localhost.crt"), first);
  EXPECT_EQ(Count(Log(), "Generating"), 1u);
}

TEST_F(CertTest, CertificateDirectoryIsMadePrivate) {
  search_.home = dir_.Path() / "fresh" / "home";
  ASSERT_TRUE(LoadServerCert(search_));
  EXPECT_EQ(CertMode(search_.home), 0700u);
}

TEST_F(CertTest, OnlyTheKeyPresentRegeneratesBoth) {
  std::ofstream(home_ / "localhost.key") << "stale";
  ASSERT_TRUE(LoadServerCert(search_));
  EXPECT_THAT(Log(), HasSubstr("Generating self-signed TLS cert"));
  EXPECT_THAT(Text(home_ / "localhost.key"), StartsWith("-----BEGIN EC PRIVATE KEY-----"));
}

TEST_F(CertTest, BrokenPairInHomeIsNotRegenerated) {
  std::ofstream(home_ / "localhost.crt") << "not a certificate";
  std::ofstream(home_ / "localhost.key") << "not a key";
  EXPECT_FALSE(LoadServerCert(search_));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Warning: cert pair in " + home_.native() + " unusable: "));
  EXPECT_THAT(log, HasSubstr("Warning: generated self-signed cert unusable: "));
  EXPECT_THAT(log, Not(HasSubstr("Generating")));
}

TEST_F(CertTest, MismatchedPairIsPassedOverForTheNextCandidate) {
  auto a = test::WriteTestTls(dir_.Path());
  ASSERT_TRUE(a);
  std::ofstream(Installed() / "localhost.crt") << Text(a->cert_file);
  std::ofstream(Installed() / "localhost.key") << Text(a->ca_file);  // a certificate where the key should be
  auto other = test::TestCa::Create();
  ASSERT_TRUE(other);
  auto issued = other->IssueServer();
  ASSERT_TRUE(issued);
  std::ofstream(home_ / "localhost.crt") << Text(a->cert_file);
  std::ofstream(home_ / "localhost.key") << issued->key_pem;  // the key of another certificate
  EXPECT_FALSE(LoadServerCert(search_));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Warning: cert pair in " + Installed().native() + " unusable: no private key"));
  EXPECT_THAT(log, HasSubstr("Warning: cert pair in " + home_.native() +
                             " unusable: private key does not match the certificate"));
}

TEST_F(CertTest, PairWithoutKeyTriesTheBundleOfTheSameFolder) {
  MakeChain(dir_.Path());
  MakePfx(dir_.Path(), (Installed() / "localhost.pfx").native(), kPassword, {});
  std::ofstream(Installed() / "localhost.crt") << Text(dir_.Path() / "leaf.pem");  // no localhost.key beside it
  auto got = LoadServerCert(search_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, (Installed() / "localhost.pfx").native());
  EXPECT_THAT(Log(), Not(HasSubstr("Warning")));
}

TEST_F(CertTest, BundleChainIsLeafAndTheLastCaCertificate) {
  MakeChain(dir_.Path());
  MakePfx(dir_.Path(), "chain.pfx", kPassword, {"mid.pem", "root.pem"});
  auto got = LoadPFX(dir_.Path() / "chain.pfx", kPassword);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(SubjectCN(got->Leaf()), "localhost");
  ASSERT_EQ(got->Chain().size(), 1u);
  EXPECT_EQ(SubjectCN(got->Chain()[0].get()), "Test Root");

  MakePfx(dir_.Path(), "rev.pfx", kPassword, {"root.pem", "mid.pem"});
  auto rev = LoadPFX(dir_.Path() / "rev.pfx", kPassword);
  ASSERT_TRUE(rev);
  EXPECT_EQ(SubjectCN(rev->Chain()[0].get()), "Test Intermediate");
}

TEST_F(CertTest, UnusableBundles) {
  MakeChain(dir_.Path());
  MakePfx(dir_.Path(), "good.pfx", kPassword, {});
  Openssl(dir_.Path(), {"pkcs12", "-export", "-nokeys", "-in", "leaf.pem", "-passout", "pass:" + std::string(kPassword),
                        "-out", "nokey.pfx"});
  std::ofstream(dir_.Path() / "junk.pfx") << "not a bundle";
  const struct {
    std::string name;
    std::string file;
    std::string password;
    std::string want;
  } kCases[] = {
      {"wrong password", "good.pfx", "wrong", "decode pkcs12: "},
      {"not a bundle", "junk.pfx", std::string(kPassword), "decode pkcs12: "},
      {"no key", "nokey.pfx", std::string(kPassword), "missing leaf certificate or private key"},
      {"missing file", "absent.pfx", std::string(kPassword), "no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = LoadPFX(dir_.Path() / c.file, c.password);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
}

TEST_F(CertTest, BrokenPairBesideProgramThenBundleInProgramFiles) {
  const fs::path exe_dir = dir_.Path() / "bin";
  fs::create_directories(exe_dir);
  std::ofstream(exe_dir / "localhost.crt") << "broken";
  std::ofstream(exe_dir / "localhost.key") << "broken";
  MakeChain(dir_.Path());
  MakePfx(dir_.Path(), (Installed() / "localhost.pfx").native(), kPassword, {"mid.pem"});
  search_.exe_dir = exe_dir;
  auto got = LoadServerCert(search_);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->source, ::testing::EndsWith("localhost.pfx"));
  const std::string log = Log();
  EXPECT_EQ(std::ranges::count(log, '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr("Warning: cert pair in " + exe_dir.native() + " unusable: "));
}

TEST_F(CertTest, WrongBundlePasswordWarnsAndSearchGoesOn) {
  MakeChain(dir_.Path());
  MakePfx(dir_.Path(), (Installed() / "localhost.pfx").native(), "another", {});
  auto got = LoadServerCert(search_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, (home_ / "localhost.crt").native());
  EXPECT_THAT(Log(), HasSubstr("Warning: pfx in " + Installed().native() + " unusable: decode pkcs12: "));
}

TEST(CertSearchTest, NothingIsLookedForInTheWorkingDirectory) {
  CertSearch s;
  s.home = "/h";
  EXPECT_EQ(CandidateDirs(s), std::vector<fs::path>{"/h"});
  s.exe_dir = "/opt/q/bin";
  s.program_files = "/pf";
  EXPECT_EQ(CandidateDirs(s),
            (std::vector<fs::path>{"/opt/q/bin/windows", "/opt/q/bin", "/opt/q/bin/src", "/pf/Quorvane", "/h"}));
  s.exe_dir = "relative";
  s.program_files = "Relative";
  s.home = ".quorvane";
  EXPECT_TRUE(CandidateDirs(s).empty());
}

TEST(CertSearchTest, PasswordIsASetting) {
  ::unsetenv("QUORVANE_PKCS12_PASSWORD");
  EXPECT_FALSE(PKCS12Password().empty());
  ::setenv("QUORVANE_PKCS12_PASSWORD", "from-installer", 1);
  EXPECT_EQ(PKCS12Password(), "from-installer");
  ::unsetenv("QUORVANE_PKCS12_PASSWORD");
}

}  // namespace
}  // namespace quorvane::service
