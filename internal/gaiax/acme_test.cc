#include "internal/gaiax/acme.h"

#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gaiax/acme_client.h"
#include "internal/gaiax/keys.h"
#include "internal/gaiax/test_support.h"
#include "internal/pemio/pem.h"
#include "platform/handle/handle.h"
#include "platform/handle/openssl.h"
#include "platform/text/strings.h"
#include "test/input_pipe.h"
#include "test/pebble_harness.h"

namespace quorvane::gaiax {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kDomain = "gx.example.test";
constexpr std::string_view kRecord = "_acme-challenge.gx.example.test";

using handle::X509Ptr;

X509Ptr ReadCert(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string CommonName(const X509_NAME* name) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, cn, sizeof cn);
  return cn;
}

// Recording passes the calls on to the manual solver and keeps a line for each.
class Recording : public DNSSolver {
 public:
  explicit Recording(DNSSolver& inner) : inner_(inner) {}
  errors::Status CleanUp(const Context& ctx, std::string_view name, std::string_view value) override {
    Note("CleanUp " + std::string(name));
    return inner_.CleanUp(ctx, name, value);
  }
  errors::Status Present(const Context& ctx, std::string_view name, std::string_view value) override {
    Note("Present " + std::string(name));
    return inner_.Present(ctx, name, value);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Note(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  DNSSolver& inner_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// AcmeTest orders certificates from pebble. The operator of the test reads the record the solver prints
// and publishes it at challtestsrv, as a person would at their DNS provider.
class AcmeTest : public ::testing::Test {
 protected:
  void Start(const test::PebbleOptions& options = {}) {
    auto started = test::PebbleServer::Start(options);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    server_ = std::move(*started);
    manual_.out = &out_.Stream();
    manual_.resolvers = {server_->DnsAddress()};
    manual_.interval = 100ms;
    manual_.question_timeout = 2000ms;
  }

  // Publish waits for the n-th record the solver prints and sets it, or `value` in its place; then it
  // calls `after`. With `unasked`, an order that may find its authorization still valid and ask for no
  // record at all, it stops waiting once that is set.
  std::future<void> Publish(int n = 1, std::optional<std::string> value = std::nullopt,
                            std::function<void()> after = nullptr, const std::atomic<bool>* unasked = nullptr) {
    return std::async(std::launch::async, [this, n, value, after, unasked] {
      std::string text;
      std::size_t at = 0;
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(out_.WaitFor("(Enter to continue")) << out_.Text();
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        for (;;) {
          text = out_.Text();
          if (std::size_t found = text.find("  TXT  \"", at); found != std::string::npos) {
            at = found + 1;
            break;
          }
          if (unasked != nullptr && *unasked) {
            return;
          }
          ASSERT_LT(std::chrono::steady_clock::now(), give_up) << text;
          std::this_thread::sleep_for(10ms);
        }
      }
      const std::size_t name_start = text.rfind("      ", at) + 6;
      const std::string name = text.substr(name_start, at - 1 - name_start);
      const std::size_t value_start = at - 1 + std::string_view("  TXT  \"").size();
      const std::string printed = text.substr(value_start, text.find('"', value_start) - value_start);
      ASSERT_TRUE(server_->SetTXT(name + ".", value.value_or(printed)).has_value());
      if (after) {
        after();
      }
    });
  }

  errors::Result<std::string> Obtain(DNSSolver& solver, const Context& ctx, std::vector<std::string>* progress = nullptr,
                                     std::vector<std::string>* terms = nullptr) {
    return ObtainCertificate(
        ctx, kDomain, cert_key_.get(), account_key_.get(), server_->DirectoryUrl(), "admin@example.test",
        [terms](std::string_view url) {
          if (terms != nullptr) {
            terms->emplace_back(url);
          }
          return true;
        },
        solver,
        [progress](std::string_view line) {
          if (progress != nullptr) {
            progress->emplace_back(line);
          }
        },
        {.ca_file = server_->CaFile().string(), .roots = roots_, .poll_interval = 100ms});
  }

  std::unique_ptr<test::PebbleServer> server_;
  crypto::PKey cert_key_{EVP_EC_gen("P-256")};
  crypto::PKey account_key_{EVP_EC_gen("P-256")};
  testing::WatchedOutput out_;
  ManualDNSSolver manual_;
  std::vector<std::string_view> roots_;
  Context ctx_ = Context::WithTimeout(std::chrono::minutes(5));
};

TEST_F(AcmeTest, AFullOrderGivesTheChainWithItsRoot) {
  Start();
  const std::string root = server_->RootPem().value();
  roots_ = {root};
  Recording solver(manual_);
  std::vector<std::string> progress, terms;
  auto published = Publish();
  auto chain = Obtain(solver, ctx_, &progress, &terms);
  published.get();
  ASSERT_TRUE(chain.has_value()) << chain.error().Text() << "\n" << server_->Log();

  EXPECT_THAT(terms, ElementsAre(StartsWith("data:text/plain,")));
  EXPECT_THAT(progress, ElementsAre("DNS challenge answered; Let's Encrypt is checking it"));
  EXPECT_THAT(solver.Calls(), ElementsAre("Present " + std::string(kRecord), "CleanUp " + std::string(kRecord)));
  ASSERT_TRUE(out_.WaitFor("You can now delete the TXT record for " + std::string(kRecord) + ".\n"));

  // Leaf, pebble's intermediate, and the root it was completed with.
  const auto ders = CertificatesOf(*chain);
  ASSERT_EQ(ders.size(), 3u);
  const X509Ptr leaf = ReadCert(ders[0]);
  const X509Ptr top = ReadCert(ders[2]);
  ASSERT_TRUE(leaf && top);
  EXPECT_THAT(CommonName(X509_get_subject_name(top.get())), StartsWith("Pebble Root CA"));
  EXPECT_THAT(*chain, ::testing::EndsWith(std::string(text::TrimSpace(root)) + "\n"));
  const ChainCheck check = ChainStatus(*chain, cert_key_.get(), kDomain, text::Time::Now());
  EXPECT_TRUE(check.usable) << check.problem;
  EXPECT_EQ(ChainStatus(*chain, account_key_.get(), kDomain, text::Time::Now()).problem, "certifies another key");

  // Without the root built in, the chain ends with the intermediate. The CA may hand the same account the
  // authorization it has just validated, and then no record is asked for.
  roots_.clear();
  std::atomic<bool> obtained{false};
  auto again = Publish(2, std::nullopt, nullptr, &obtained);
  auto plain = Obtain(manual_, ctx_);
  obtained = true;
  again.get();
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(CertificatesOf(*plain).size(), 2u);
}

TEST_F(AcmeTest, AValidAuthorizationNeedsNoRecord) {
  Start({.authz_reuse_percent = 100});
  auto published = Publish();
  ASSERT_TRUE(Obtain(manual_, ctx_).has_value());
  published.get();
  // The CA remembers the validation for this account: the next order goes straight to finalizing.
  Recording solver(manual_);
  auto second = Obtain(solver, ctx_);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_TRUE(solver.Calls().empty());
}

TEST_F(AcmeTest, BadNonceIsRetriedOnce) {
  Start();
  // A stale nonce is refused; the retry with the nonce of the refusal goes through.
  {
    acme::Client client(ctx_, account_key_.get(), server_->DirectoryUrl(), {.ca_file = server_->CaFile().string()});
    ASSERT_TRUE(client.Discover().has_value());
    client.SetNonce("c3RhbGU");
    auto registered = client.Register("", true);
    ASSERT_TRUE(registered.has_value()) << registered.error().Text();
    EXPECT_EQ(client.bad_nonce_retries(), 1);
    // The same key again is the same account: 200 in place of 201, as good.
    ASSERT_TRUE(client.Register("", true).has_value());
  }
  // A CA that refuses every nonce: one retry, then the failure.
  server_.reset();
  Start({.nonce_reject_percent = 100});
  acme::Client client(ctx_, account_key_.get(), server_->DirectoryUrl(), {.ca_file = server_->CaFile().string()});
  ASSERT_TRUE(client.Discover().has_value());
  auto refused = client.Register("", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(client.bad_nonce_retries(), 1);
  const acme::Problem* problem = errors::Find<acme::Problem>(refused.error());
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->type, acme::kBadNonce);
  auto obtained = Obtain(manual_, ctx_);
  ASSERT_FALSE(obtained.has_value());
  EXPECT_THAT(obtained.error().Text(), StartsWith("ACME account: HTTP 400 urn:ietf:params:acme:error:badNonce"));
}

TEST_F(AcmeTest, AWrongRecordIsNotValidatedAndTheRecordIsCleanedUp) {
  Start();
  // The user publishes a mistyped value and presses Enter rather than wait for it to show.
  test::InputPipe keyboard;
  console::SharedLineReader enter(keyboard.ReadEnd());
  manual_.in = &enter;
  Recording solver(manual_);
  auto published = Publish(1, "not-the-value", [&] { keyboard.Type("\n"); });
  auto chain = Obtain(solver, ctx_);
  published.get();
  ASSERT_FALSE(chain.has_value());
  EXPECT_THAT(chain.error().Text(),
              StartsWith("Let's Encrypt did not validate " + std::string(kRecord) + ": authorization is invalid"));
  EXPECT_THAT(solver.Calls(), ElementsAre("Present " + std::string(kRecord), "CleanUp " + std::string(kRecord)));
  ASSERT_TRUE(out_.WaitFor("continuing.\n"));
}

TEST_F(AcmeTest, FailuresSayWhichStepBroke) {
  Start();
  // The record never shows: the solver's time-out comes back as it is, and nothing is cleaned up.
  manual_.timeout = 300ms;
  Recording solver(manual_);
  auto timed_out = Obtain(solver, ctx_);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().Text(), "the TXT record for " + std::string(kRecord) + " did not appear within 300ms");
  EXPECT_THAT(solver.Calls(), ElementsAre("Present " + std::string(kRecord)));

  // The account key may not be the certificate's key: the CA refuses the request at the end.
  manual_.timeout = 0ns;
  account_key_ = crypto::PKey(EVP_PKEY_dup(cert_key_.get()));
  auto published = Publish(2);
  auto same_key = Obtain(manual_, ctx_);
  published.get();
  ASSERT_FALSE(same_key.has_value());
  EXPECT_THAT(same_key.error().Text(), StartsWith("ACME finalize: HTTP "));

  // No directory there.
  auto nowhere = ObtainCertificate(ctx_, kDomain, cert_key_.get(), account_key_.get(), "https://127.0.0.1:1/dir", "",
                                   nullptr, manual_, nullptr, {.ca_file = server_->CaFile().string()});
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_THAT(nowhere.error().Text(), StartsWith("ACME account: "));

  // A context that has ended stops the exchange.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = ObtainCertificate({.stop = stop.get_token()}, kDomain, cert_key_.get(), account_key_.get(),
                                   server_->DirectoryUrl(), "", nullptr, manual_, nullptr,
                                   {.ca_file = server_->CaFile().string()});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(stopped.error().Text(), StartsWith("ACME account: "));
}

TEST(CertificateRequestTest, NamesTheDomainAloneWhateverItHolds) {
  crypto::PKey key(EVP_EC_gen("P-256"));
  // A comma would start a second name if the request were built from a configuration string.
  auto der = acme::CertificateRequest(key.get(), "a.example,DNS:evil.example");
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  const unsigned char* p = der->data();
  std::unique_ptr<X509_REQ, handle::Deleter<X509_REQ_free>> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
  EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        ASN1_STRING_length(name->d.dNSName)),
            "a.example,DNS:evil.example");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

}  // namespace
}  // namespace quorvane::gaiax
