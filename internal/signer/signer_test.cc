// The signer against real key files in a temporary home and timestamp authority doubles on loopback.
#include "internal/signer/signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/signer/sidecar_check.h"
#include "internal/vrfy/vrfy.h"
#include "platform/text/time.h"
#include "test/scoped_env.h"
#include "test/testing.h"
#include "test/tsa_double.h"

namespace quorvane::signer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The usual order in a test is StartTsas, then Install, then Sign: Authority reads the endpoints
// of doubles already running, and Sign reads the config.json that Install saved. ExpectVerifies
// then checks the sidecar on disk against profile_, the keys of the latest Install.
class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver is shared by all signers, so it is swapped here and put back in TearDown. It
    // searches tsas_ at the time of the call, which lets a test start or replace authorities after
    // SetUp.
    old_resolver_ = SetTSAResolver([this](std::string_view did) -> errors::Result<didcore::DIDDocument> {
      for (const auto& tsa : tsas_) {
        if (tsa->Did() == did) {
          return tsa->Resolver()(did);
        }
      }
      return errors::Failf("unknown TSA DID %s", did);
    });
  }
  // The installed lambda holds `this`; gtest runs TearDown before the fixture is destroyed, so the
  // lambda is gone from the signer while tsas_ still exists.
  void TearDown() override { SetTSAResolver(old_resolver_); }

  // StartTsas starts `n` authorities over plain http on loopback, resolved in memory.
  void StartTsas(int n) {
    for (int i = 0; i < n; ++i) {
      auto started = test::TsaDouble::Start({.tls = false});
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      tsas_.push_back(std::move(*started));
    }
  }
  // `i` counts from 0 in the order of starting and must be below the number of authorities
  // started.
  config::TSAAuthority Authority(int i, bool required = false) const {
    return {tsas_[i]->Endpoint(), tsas_[i]->Did(), required};
  }
  // DeadAuthority names an endpoint where nothing listens.
  static config::TSAAuthority DeadAuthority(bool required = false) {
    const int port = test::ClosedPort();
    return {"http://127.0.0.1:" + std::to_string(port) + "/timestamp",
            "did:web:127.0.0.1%3A" + std::to_string(port), required};
  }
  // This one is handed to VerifySidecar directly, so checking a sidecar does not go through the
  // resolver set for signers.
  timestamp::DIDResolver Resolver() const {
    return [this](std::string_view did) -> errors::Result<didcore::DIDDocument> {
      for (const auto& tsa : tsas_) {
        if (tsa->Did() == did) {
          return tsa->Resolver()(did);
        }
      }
      return errors::Fail("unknown TSA DID");
    };
  }

  // Install writes one profile and config.json with these timestamp settings.
  void Install(std::vector<config::TSAAuthority> authorities, std::string_view mode = "", std::int64_t drift = 0,
               bool pq = false) {
    // A test may call Install again to change the settings. profile_ is replaced along with the
    // files, because ExpectVerifies must use the keys that the next signing loads.
    auto p = test::WriteProfile(home_.Path(), {.name = "acme", .did = "did:web:acme.example", .pq = pq});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    profile_ = *p;
    // A drift of 0 leaves the limit at its default; the drift tests below pin that default between
    // 60 s, which passes, and 61 s, which does not.
    config::Config c = test::ConfigOf(
        {profile_}, "acme",
        {.authorities = std::move(authorities), .tsa_mode = std::string(mode), .max_drift_seconds = drift});
    ASSERT_TRUE(config::Save(c, config::ConfigPath()).has_value());
  }

  // A new Signer is made for each call, since New is what reads config.json and the keys; a Signer
  // kept from before an Install would go on with the old settings.
  errors::Result<SignResult> Sign(const SignOptions& options = {}) {
    auto signer = New("");
    if (!signer) {
      return std::unexpected(signer.error());
    }
    return signer->SignWithResult(doc_, options);
  }
  std::string Sidecar() const { return doc_.native() + ".vrfy"; }
  // ASSERT macros return without a value and so cannot be used here. A sidecar that does not parse
  // is recorded as a failure, and the test goes on with an empty document instead of dereferencing
  // an error.
  vrfy::VrfyDocument Written() const {
    auto parsed = vrfy::Parse(Sidecar());
    EXPECT_TRUE(parsed.has_value()) << parsed.error().Text();
    return parsed ? *parsed : vrfy::VrfyDocument{};
  }
  void ExpectVerifies() const {
    auto ok = testutil::VerifySidecar(doc_, Sidecar(), profile_, Resolver());
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  }
  // EditTime makes authority i answer with exactly `time`, signed anew.
  void EditTime(int i, const text::Time& time) {
    // The edit runs later, during a signing, so it captures the double's address and a copy of the
    // text. The address stays good while tsas_ grows because the vector holds unique_ptrs, not the
    // doubles themselves.
    test::TsaDouble* tsa = tsas_[i].get();
    const std::string text = time.UTC().FormatRFC3339Nano();
    tsa->SetTokenEdit([tsa, text](vrfy::TimestampProof& token) {
      // The time must be set before SignToken, so that the new signature covers it; otherwise the
      // token would be refused for its proof and the ordering or drift under test would not be
      // reached.
      token.time = text;
      token = tsa->SignToken(token);
    });
  }

  // Declaration order matters: the two environment overrides and doc_ are initialised from home_,
  // and they are destroyed before it.
  test::TempHome home_;
  test::ScopedEnv env_home_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv env_user_{"HOME", home_.UserHome().c_str()};
  // The content is 17 bytes with its newline, the size that the first test expects in the payload.
  std::filesystem::path doc_ = home_.Write("../docs/contract.pdf", "the agreed terms\n");
  std::vector<std::unique_ptr<test::TsaDouble>> tsas_;
  test::ProfileKeys profile_;
  timestamp::DIDResolver old_resolver_;
};

TEST_F(SignerTest, WithoutTimestampWritesASidecarThatVerifies) {
  StartTsas(1);
  Install({Authority(0)});
  auto result = Sign({.reason = "approval", .location = "Lyon", .no_timestamp = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->vrfy_path, Sidecar());
  EXPECT_EQ(result->timestamp_skipped, "--no-timestamp");
  EXPECT_TRUE(result->timestamps.empty());
  EXPECT_FALSE(result->timestamp.has_value());
  // The configured endpoints are reported even when none of them is asked, which is why the
  // request count is checked separately below.
  EXPECT_EQ(result->tsa_endpoints, std::vector<std::string>{tsas_[0]->Endpoint()});
  EXPECT_EQ(result->tsa_endpoint, tsas_[0]->Endpoint());
  EXPECT_EQ(tsas_[0]->Requests(test::TsaRoute::kTimestamp), 0);
  ExpectVerifies();

  vrfy::VrfyDocument doc = Written();
  EXPECT_EQ(doc.version, "2.0");
  EXPECT_EQ(doc.did, "did:web:acme.example");
  EXPECT_EQ(doc.proof.verification_method, "did:web:acme.example#active");
  EXPECT_EQ(doc.payload.file_name, "contract.pdf");
  EXPECT_EQ(doc.payload.file_size, 17);
  EXPECT_EQ(doc.payload.mime_type, "application/pdf");
  EXPECT_EQ(doc.payload.reason, "approval");
  EXPECT_EQ(doc.payload.location, "Lyon");
  // The pattern wants exactly six fractional digits and a Z, the form that FormatRFC3339Micro
  // gives for a UTC time.
  EXPECT_TRUE(std::regex_match(doc.payload.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << doc.payload.timestamp;
  EXPECT_TRUE(doc.timestamp_proofs.empty());
}

TEST_F(SignerTest, MetadataGivesTheFourMessageFieldsOnly) {
  StartTsas(1);
  Install({Authority(0)});
  auto result = Sign({.metadata = {{"source_email", "a@acme.example"},
                                   {"subject", "Q3 <figures> & more"},
                                   {"to_recipients", "b@x.example"},
                                   {"cc_recipients", "c@x.example"},
                                   {"bcc_recipients", "hidden@x.example"},
                                   {"other", "ignored"}},
                      .no_timestamp = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  vrfy::VrfyDocument doc = Written();
  EXPECT_EQ(doc.payload.source_email, "a@acme.example");
  EXPECT_EQ(doc.payload.subject, "Q3 <figures> & more");
  EXPECT_EQ(doc.payload.to_recipients, "b@x.example");
  EXPECT_EQ(doc.payload.cc_recipients, "c@x.example");
  // The payload has a field for this key, but SignWithResult does not copy it, so the hidden
  // recipient must not reach the sidecar.
  EXPECT_EQ(doc.payload.bcc_recipients, "");
  ExpectVerifies();

  // Signing the same file again replaces the first sidecar. The raw text is searched this time,
  // because a parsed document could not tell a field that is left out from one written as an empty
  // string.
  ASSERT_TRUE(Sign({.metadata = {{"other", "x"}}, .no_timestamp = true}).has_value());
  const std::string text = home_.Read("../docs/contract.pdf.vrfy");
  for (std::string_view key : {"sourceEmail", "subject", "toRecipients", "ccRecipients", "other"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(key)));
  }
}

TEST_F(SignerTest, ARecordedNameIsOnlyData) {
  StartTsas(1);
  Install({Authority(0)});
  auto result = Sign({.recorded_name = "../../outside/Invoice.DOCX", .no_timestamp = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // The recorded name carries parent folders, yet the sidecar path is built from the signed file's
  // path plus the suffix. Using the recorded name there would let a caller's text choose where a
  // file is written.
  EXPECT_EQ(result->vrfy_path, Sidecar());
  vrfy::VrfyDocument doc = Written();
  EXPECT_EQ(doc.payload.file_name, "Invoice.DOCX");
  // The type follows the recorded name, not contract.pdf, and the upper-case extension is still
  // recognised.
  EXPECT_EQ(doc.payload.mime_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_FALSE(std::filesystem::exists(home_.UserHome() / "outside"));
  EXPECT_FALSE(std::filesystem::exists(doc_.parent_path() / "Invoice.DOCX.vrfy"));
}

TEST_F(SignerTest, ModeOffAsksNoOneUnlessATimestampIsRequired) {
  StartTsas(1);
  Install({Authority(0)}, "off");
  auto off = Sign();
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  EXPECT_EQ(off->timestamp_skipped, "disabled in config (tsa.mode = off)");
  EXPECT_EQ(tsas_[0]->Requests(test::TsaRoute::kTimestamp), 0);

  // The caller's demand overrides mode "off": the one authority is asked and its token kept, while
  // the count of 0 above shows that the plain signing left it alone.
  auto asked = Sign({.require_timestamp = true});
  ASSERT_TRUE(asked.has_value()) << asked.error().Text();
  EXPECT_EQ(asked->timestamps.size(), 1u);
  EXPECT_EQ(tsas_[0]->Requests(test::TsaRoute::kTimestamp), 1);

  tsas_[0]->FailWith(test::TsaRoute::kTimestamp, 503, std::string(test::TsaDouble::kRateLimitBody));
  // The override also brings the strictness of a demand: with the authority answering 503, the
  // signing fails instead of falling back to the mode's skip.
  auto failed = Sign({.require_timestamp = true});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), StartsWith("trusted timestamp required but unavailable (" + tsas_[0]->Did() + ": tsa: "));
}

// TimestampsSkipped, by which a run signs its files at once, says that no authority is asked exactly where a
// signing asks none, with the reason the signing then gives.
TEST_F(SignerTest, TimestampsSkippedAgreesWithWhatASigningAsks) {
  StartTsas(1);
  // The rows cover both reasons and their precedence: "off" skips unless a timestamp is demanded,
  // and the flag skips even then, so "off" with both choices set gives the flag's reason and not
  // the mode's.
  const struct {
    std::string_view mode;
    bool no_timestamp;
    bool require_timestamp;
    std::optional<std::string_view> skipped;
  } kCases[] = {
      {"", false, false, std::nullopt},
      {"required", false, false, std::nullopt},
      {"off", false, false, kSkippedByMode},
      {"off", false, true, std::nullopt},
      {"", true, false, kSkippedByFlag},
      {"off", true, true, kSkippedByFlag},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", no timestamp " << c.no_timestamp << ", required "
                                    << c.require_timestamp);
    Install({Authority(0)}, c.mode);
    auto signer = New("");
    ASSERT_TRUE(signer.has_value()) << signer.error().Text();
    EXPECT_EQ(TimestampsSkipped(signer->config(), c.no_timestamp, c.require_timestamp), c.skipped);
    // The double is shared by all rows and its counter keeps growing, so each row compares the
    // difference: 0 requests when a skip is predicted, 1 otherwise.
    const int asked_before = tsas_[0]->Requests(test::TsaRoute::kTimestamp);
    AuthorityFailures failures;
    auto result = signer->SignWithResult(doc_, {.failed_authorities = &failures,
                                                .no_timestamp = c.no_timestamp,
                                                .require_timestamp = c.require_timestamp});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(tsas_[0]->Requests(test::TsaRoute::kTimestamp) - asked_before, c.skipped ? 0 : 1);
    EXPECT_EQ(result->timestamp_skipped, c.skipped.value_or(""));
  }
}

TEST_F(SignerTest, NoTimestampWinsOverEveryDemand) {
  // Three demands are stacked here: a required authority, the required mode and the caller's flag.
  // The authority is dead, so asking it would make the signing fail; success shows that it was not
  // asked.
  Install({DeadAuthority(/*required=*/true)}, "required");
  auto result = Sign({.no_timestamp = true, .require_timestamp = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->timestamp_skipped, "--no-timestamp");
  EXPECT_TRUE(Written().timestamp_proofs.empty());
}

TEST_F(SignerTest, ThreeAuthoritiesGiveTokensEarliestFirst) {
  StartTsas(3);
  // Answers out of order: the second authority's clock is furthest behind, the first's least.
  tsas_[0]->SetClockOffset(-1s);
  tsas_[1]->SetClockOffset(-3s);
  tsas_[2]->SetClockOffset(-2s);
  Install({Authority(0), Authority(1), Authority(2)});
  auto result = Sign();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(result->timestamps.size(), 3u);
  EXPECT_TRUE(result->timestamp_skipped.empty());
  EXPECT_TRUE(result->timestamp_warnings.empty());
  const std::vector<vrfy::TimestampProof> tokens = Written().timestamp_proofs;
  ASSERT_EQ(tokens.size(), 3u);
  // With offsets of -1 s, -3 s and -2 s, sorting by time gives authorities 1, 2, 0. This differs
  // from the configured order, so tokens left unsorted would fail here.
  EXPECT_THAT(tokens[0].verification_method, StartsWith(tsas_[1]->Did() + "#"));
  EXPECT_THAT(tokens[1].verification_method, StartsWith(tsas_[2]->Did() + "#"));
  EXPECT_THAT(tokens[2].verification_method, StartsWith(tsas_[0]->Did() + "#"));
  EXPECT_EQ(result->timestamps, tokens);
  // The single `timestamp` must agree with the head of the list, since a caller may read either.
  EXPECT_EQ(result->timestamp, tokens[0]);
  ExpectVerifies();
}

TEST_F(SignerTest, EqualTimesKeepTheAuthorityOrder) {
  StartTsas(3);
  const text::Time now = text::Time::Now();
  // Authorities 0 and 2 give the same time and 1 is a second earlier, so the expected order is 1,
  // 0, 2. Ties must keep the configured order; a sort that is not stable could swap 0 and 2.
  EditTime(0, now);
  EditTime(1, now.Add(-1s));
  EditTime(2, now);
  Install({Authority(0), Authority(1), Authority(2)});
  auto result = Sign();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const std::vector<vrfy::TimestampProof> tokens = Written().timestamp_proofs;
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_THAT(tokens[0].verification_method, StartsWith(tsas_[1]->Did() + "#"));
  EXPECT_THAT(tokens[1].verification_method, StartsWith(tsas_[0]->Did() + "#"));
  EXPECT_THAT(tokens[2].verification_method, StartsWith(tsas_[2]->Did() + "#"));
  ExpectVerifies();
}

TEST_F(SignerTest, AllAuthoritiesAreAskedAtOnce) {
  StartTsas(3);
  for (auto& tsa : tsas_) {
    tsa->SetDelay(60s);  // held until the request times out
  }
  Install({Authority(0), Authority(1), Authority(2)});
  // Each request may take 5 s (test::ConfigOf); asked one after another, the third would not arrive before 10 s.
  std::atomic<bool> done{false};
  std::optional<errors::Result<SignResult>> result;
  // The signing blocks until its requests time out, so it runs on its own thread while the test
  // watches the requests arrive.
  std::jthread signing([&] {
    result = Sign();
    done = true;
  });
  // Four seconds lie below the 5 s request timeout. If the authorities were asked in turn, the
  // second request would not come before about 5 s, so the loop would end with all_arrived still
  // false.
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  bool all_arrived = false;
  while (!all_arrived && std::chrono::steady_clock::now() < deadline) {
    // Each round starts from true and is cleared by any authority without exactly one request, so
    // all three must have been reached in the same round.
    all_arrived = true;
    for (const auto& tsa : tsas_) {
      all_arrived = all_arrived && tsa->Requests(test::TsaRoute::kTimestamp) == 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(all_arrived) << "the authorities were not asked at the same time";
  // All requests are in but none is answered or timed out yet, which shows that the signing really
  // waits for them.
  EXPECT_FALSE(done.load());
  // `result` has no lock of its own; the join is what makes it safe to read from this thread.
  signing.join();
  ASSERT_TRUE(result.has_value() && result->has_value());
  // Best effort: three failures, no token, each failure named in the skip reason.
  const SignResult& r = **result;
  EXPECT_TRUE(r.timestamps.empty());
  // Warnings are for failures beside a success. With no token at all, the failures go into the
  // skip reason instead, joined by "; " in the configured order.
  EXPECT_TRUE(r.timestamp_warnings.empty());
  EXPECT_THAT(r.timestamp_skipped, StartsWith(tsas_[0]->Did() + ": tsa: "));
  EXPECT_THAT(r.timestamp_skipped, HasSubstr("; " + tsas_[1]->Did() + ": tsa: "));
  EXPECT_THAT(r.timestamp_skipped, HasSubstr("; " + tsas_[2]->Did() + ": tsa: "));
}

TEST_F(SignerTest, BestEffortWithADeadAuthorityWarnsAndSigns) {
  StartTsas(1);
  const config::TSAAuthority dead = DeadAuthority();
  // The dead authority is listed first, so the test would also notice a signing that stops at the
  // first failure.
  Install({dead, Authority(0)});
  auto result = Sign();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(result->timestamps.size(), 1u);
  ASSERT_EQ(result->timestamp_warnings.size(), 1u);
  EXPECT_THAT(result->timestamp_warnings[0], StartsWith(dead.did + ": tsa: "));
  // The list keeps the configured order and includes the endpoint that failed.
  EXPECT_EQ(result->tsa_endpoints, (std::vector<std::string>{dead.endpoint, tsas_[0]->Endpoint()}));
  EXPECT_EQ(Written().timestamp_proofs.size(), 1u);
  ExpectVerifies();
}

// A run of signings that shares its memory of failed authorities asks one that failed no more, unless its
// token cannot be done without: then every signing asks it, and fails without it.
TEST_F(SignerTest, ARunAsksAFailedAuthorityOnlyOnceWhenItsTokenMayBeMissed) {
  // Three signings are made per row. One request to the failing authority means that the run
  // remembered the failure; three mean that it was asked anew each time because its token could
  // not be missed.
  const struct {
    std::string_view name;
    bool required_authority;
    bool demanded;
    int want_asked;
  } kCases[] = {
      {"best effort", false, false, 1},
      {"required authority", true, false, 3},
      {"demanded timestamp", false, true, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // New doubles start with request counters at zero, so the totals below belong to this row
    // alone.
    tsas_.clear();
    StartTsas(2);
    tsas_[0]->FailWith(test::TsaRoute::kTimestamp, 503, std::string(test::TsaDouble::kRateLimitBody));
    Install({Authority(0, c.required_authority), Authority(1)});
    AuthorityFailures run;
    std::vector<errors::Result<SignResult>> results;
    for (int i = 0; i < 3; ++i) {
      results.push_back(Sign({.failed_authorities = &run, .require_timestamp = c.demanded}));
      // The failure is collected right after the first signing. TakeNew empties its list, so the
      // check after the loop also shows that the two later signings did not report the same
      // authority again.
      if (i == 0 && c.want_asked == 1) {
        const std::vector<AuthorityFailures::GivenUp> given_up = run.TakeNew();
        ASSERT_EQ(given_up.size(), 1u);
        EXPECT_EQ(given_up[0].authority, tsas_[0]->Did());
        EXPECT_THAT(given_up[0].error, StartsWith("tsa: "));
      }
    }
    EXPECT_EQ(tsas_[0]->Requests(test::TsaRoute::kTimestamp), c.want_asked);
    // The working authority is asked in every signing, even in the rows where the signing fails
    // because of the other one.
    EXPECT_EQ(tsas_[1]->Requests(test::TsaRoute::kTimestamp), 3);
    // For the two strict rows nothing was taken earlier, so an empty list here means that their
    // failures were not recorded in the run at all.
    EXPECT_TRUE(run.TakeNew().empty());
    if (c.want_asked == 3) {
      for (const auto& r : results) {
        EXPECT_FALSE(r.has_value());
      }
      continue;
    }
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->timestamps.size(), 1u);
      ASSERT_EQ(r->timestamp_warnings.size(), 1u);
    }
    // The first warning carries the real error; the later ones say that the authority was not
    // asked, while still counting it as failed.
    EXPECT_THAT(results[0]->timestamp_warnings[0], StartsWith(tsas_[0]->Did() + ": tsa: "));
    EXPECT_EQ(results[2]->timestamp_warnings[0], tsas_[0]->Did() + ": not asked again in this run after it failed");
    ExpectVerifies();
  }
}

TEST_F(SignerTest, ARequiredAuthorityThatFailsLeavesTheOldSidecar) {
  StartTsas(1);
  const config::TSAAuthority dead = DeadAuthority(/*required=*/true);
  Install({dead, Authority(0)});
  // The old content is not a valid sidecar on purpose: it is compared byte for byte at the end,
  // and any write by the failed signing would change it.
  home_.Write("../docs/contract.pdf.vrfy", "older sidecar");
  // No demand is made by flag or mode here, and the other authority answers. The mark on the dead
  // authority is enough to fail the signing.
  auto result = Sign();
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().Text();
  EXPECT_THAT(text, StartsWith("trusted timestamp required but unavailable (" + dead.did + ": tsa: "));
  EXPECT_THAT(text, ::testing::EndsWith("); pass --no-timestamp to sign without one"));
  const auto* detail = errors::Find<TimestampUnavailable>(result.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->did, dead.did);
  EXPECT_EQ(detail->endpoint, dead.endpoint);
  // This flag tells apart the two causes of the same error: here the authority's own mark, in the
  // next test the caller or the mode.
  EXPECT_TRUE(detail->required_authority);
  EXPECT_EQ(text, "trusted timestamp required but unavailable (" + detail->reason +
                      "); pass --no-timestamp to sign without one");
  EXPECT_EQ(home_.Read("../docs/contract.pdf.vrfy"), "older sidecar");
}

TEST_F(SignerTest, ADemandedTimestampFailsOnAnyFailure) {
  StartTsas(1);
  const config::TSAAuthority dead = DeadAuthority();
  // Both rows must behave alike: the flag and the "required" mode each turn one missing token into
  // a failure, although the first authority answers.
  const struct {
    std::string_view name;
    std::string_view mode;
    bool flag;
  } kCases[] = {{"flag", "", true}, {"mode required", "required", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Install({Authority(0), dead}, c.mode);
    auto result = Sign({.require_timestamp = c.flag});
    ASSERT_FALSE(result.has_value());
    const auto* detail = errors::Find<TimestampUnavailable>(result.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->did, dead.did);
    EXPECT_FALSE(detail->required_authority);
    // The sidecar is written after the timestamps have been settled, so a failure there leaves no
    // file behind; the second row can rely on that as well.
    EXPECT_FALSE(std::filesystem::exists(Sidecar()));
  }
}

TEST_F(SignerTest, DriftBeyondTheLimitDropsTheTokensOrFails) {
  StartTsas(2);
  Install({Authority(0), Authority(1)});
  const text::Time now = text::Time::Now();
  // The clocks lie 61 s apart, one second over the default limit, and the spread is printed as
  // 1m1s. The authority listed first is the later one, so the message must order the two by time
  // and not by configuration.
  EditTime(0, now.Add(61s));
  EditTime(1, now);
  const std::string earliest = now.UTC().FormatRFC3339Nano();
  const std::string latest = now.Add(61s).UTC().FormatRFC3339Nano();
  const std::string want = "timestamp authorities disagree by 1m1s (" + tsas_[1]->Did() + " says " + earliest + ", " +
                           tsas_[0]->Did() + " says " + latest + "); one is faulty or lying";

  auto best_effort = Sign();
  ASSERT_TRUE(best_effort.has_value()) << best_effort.error().Text();
  // Without a demand the same text becomes the skip reason. Both tokens are dropped, as two clocks
  // alone cannot show which of them is wrong.
  EXPECT_EQ(best_effort->timestamp_skipped, want);
  EXPECT_TRUE(best_effort->timestamps.empty());
  EXPECT_TRUE(best_effort->timestamp_warnings.empty());
  EXPECT_TRUE(Written().timestamp_proofs.empty());

  // The sidecar of the best-effort signing is removed first; otherwise the last check could not
  // show that the demanded signing wrote nothing.
  std::filesystem::remove(Sidecar());
  auto demanded = Sign({.require_timestamp = true});
  ASSERT_FALSE(demanded.has_value());
  EXPECT_EQ(demanded.error().Text(), want);
  const auto* detail = errors::Find<TimestampDisagreement>(demanded.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->spread, 61s);
  EXPECT_FALSE(std::filesystem::exists(Sidecar()));
}

TEST_F(SignerTest, DriftAtTheLimitKeepsBothTokens) {
  StartTsas(2);
  const text::Time now = text::Time::Now();
  // A spread of exactly 60 s is still accepted, so the limit is inclusive; 61 s fails in the test
  // above.
  EditTime(0, now.Add(60s));
  EditTime(1, now);
  Install({Authority(0), Authority(1)});
  // The demand makes a disagreement show up as an error rather than as quietly dropped tokens.
  auto result = Sign({.require_timestamp = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(result->timestamps.size(), 2u);
  EXPECT_THAT(result->timestamps[0].verification_method, StartsWith(tsas_[1]->Did() + "#"));
  ExpectVerifies();
}

TEST_F(SignerTest, AWiderConfiguredDriftIsHonoured) {
  StartTsas(2);
  const text::Time now = text::Time::Now();
  // 90 s is over the default of 60 s but under the configured 120 s, so this passes only if the
  // configured value is used.
  EditTime(0, now.Add(90s));
  EditTime(1, now);
  Install({Authority(0), Authority(1)}, "", /*drift=*/120);
  auto result = Sign({.require_timestamp = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->timestamps.size(), 2u);
}

TEST_F(SignerTest, AnMLDSAKeyAddsTheSecondProof) {
  StartTsas(1);
  Install({Authority(0)}, "", 0, /*pq=*/true);
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  EXPECT_EQ(signer->pq_key_id(), "active-pq");
  // 2560 bytes is the size of an encoded ML-DSA-44 private key.
  EXPECT_EQ(signer->pq_private_key().size(), 2560u);
  EXPECT_TRUE(signer->pq_key_problem().empty());
  auto result = signer->SignWithResult(doc_, {});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->warnings.empty());
  vrfy::VrfyDocument doc = Written();
  // The version follows the content: "3.0" with the second manifest proof, "2.0" without it, as
  // the tests around this one check.
  EXPECT_EQ(doc.version, "3.0");
  ASSERT_TRUE(doc.pq_manifest_proof.has_value());
  EXPECT_EQ(doc.pq_manifest_proof->verification_method, "did:web:acme.example#active-pq");
  ExpectVerifies();
}

TEST_F(SignerTest, AMissingMLDSAKeyFileSignsWithoutItButSaysSo) {
  StartTsas(1);
  Install({Authority(0)}, "", 0, /*pq=*/true);
  // The configuration still names the key file, so this is a key that cannot be loaded and not a
  // profile without one; only the former is reported as a problem.
  std::filesystem::remove(profile_.profile.pq_private_key_path);
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  EXPECT_TRUE(signer->pq_private_key().empty());
  // The key id is cleared together with the key. SignWithResult adds the second proof only when
  // both are set, and a lone id would name a key that signed nothing.
  EXPECT_EQ(signer->pq_key_id(), "");
  EXPECT_THAT(signer->pq_key_problem(), StartsWith("post-quantum proof left out: "));
  EXPECT_THAT(signer->pq_key_problem(), HasSubstr(profile_.profile.pq_private_key_path));
  EXPECT_THAT(signer->pq_key_problem(), HasSubstr("no such file or directory"));
  auto result = signer->SignWithResult(doc_, {.no_timestamp = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // The problem found once by New is repeated in the result of each signing, so a caller that
  // looks only at results still learns of it.
  EXPECT_EQ(result->warnings, std::vector<std::string>{signer->pq_key_problem()});
  vrfy::VrfyDocument doc = Written();
  EXPECT_EQ(doc.version, "2.0");
  EXPECT_FALSE(doc.pq_manifest_proof.has_value());
  ExpectVerifies();
}

TEST_F(SignerTest, NewReportsConfigurationAndKeyFailures) {
  // Install has not run yet, so the home directory holds no config.json.
  auto missing = New("");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), StartsWith("failed to read config.json"));

  Install({});
  auto unknown = New("nobody");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "profile 'nobody' not found in config.json.\nAvailable profiles: acme (acme@example.test)");
  EXPECT_TRUE(New("acme@example.test").has_value());
  EXPECT_TRUE(New("active").has_value());  // by key id

  // The temporary stream truncates the key file and closes it at the end of the statement, so New
  // already sees the new content.
  std::ofstream(profile_.profile.private_key_path) << "not a key";
  auto bad_key = New("");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_THAT(bad_key.error().Text(), StartsWith("failed to load signing key: "));

  // The damaged key file is still in place, yet the configuration error is the one reported,
  // because config.json is read before any key.
  home_.Write("config.json", "{broken");
  auto broken = New("");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Text(), StartsWith("invalid config.json"));
}

TEST_F(SignerTest, DocumentsThatCannotBeSignedWriteNothing) {
  // The dead authority does no harm here: these signings pass no_timestamp and so do not contact
  // it.
  Install({DeadAuthority()});
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  const std::filesystem::path missing = doc_.parent_path() / "absent.pdf";
  auto m = signer->SignWithResult(missing, {.no_timestamp = true});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            "failed to open file for hashing: open " + missing.native() + ": no such file or directory");

  // Only a regular file is a document; a folder or a pipe is refused at once, without waiting for a writer.
  const test::NoDocuments special = test::MakeNoDocuments(doc_.parent_path());
  // The folder and the pipe are refused when they are opened, before anything is hashed. Opening a
  // pipe in the ordinary blocking way would hang the test, as nothing writes to it.
  for (const std::filesystem::path& p : {doc_.parent_path(), special.pipe}) {
    auto d = signer->SignWithResult(p, {.no_timestamp = true});
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), "failed to open file for hashing: open " + p.native() + ": not a regular file");
  }
  EXPECT_FALSE(std::filesystem::exists(special.pipe.native() + ".vrfy"));

  // A sidecar path that is a directory: the signing fails when the sidecar is written.
  std::filesystem::create_directory(Sidecar());
  // Hashing and signing succeed here and the failure comes in the last step, as a file cannot take
  // the place of a directory.
  auto w = signer->SignWithResult(doc_, {.no_timestamp = true});
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().Text(), StartsWith("failed to create .vrfy file"));
  EXPECT_TRUE(std::filesystem::is_directory(Sidecar()));
  EXPECT_FALSE(std::filesystem::exists(missing.native() + ".vrfy"));
}

TEST_F(SignerTest, AFileWrittenWhileItIsSignedIsRefused) {
  Install({DeadAuthority()});
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  // 64 MiB keeps the hashing busy long enough for the other thread to write during it.
  const auto big = test::Pattern(std::size_t{64} << 20);
  const std::filesystem::path path = home_.Write("../docs/growing.bin", big);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    // Append mode makes the file grow, and the flush after each write hands the bytes to the
    // system at once instead of leaving them in the stream's buffer.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    while (!stop) {
      out << "more" << std::flush;
    }
  });
  auto result = signer->SignWithResult(path, {.no_timestamp = true});
  // The writer loops until this is set, so it must come before the join, and both come before the
  // assertions so that an early return leaves no thread running.
  stop = true;
  writer.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            path.native() + " changed while it was being signed; sign it again once it is complete");
  EXPECT_FALSE(std::filesystem::exists(path.native() + ".vrfy"));
}

// A writer that tears the file in place (the same size) and puts the modification time back each time: the
// change time still moves, and the signing is refused.
TEST_F(SignerTest, AFileTornInPlaceWithItsModificationTimePutBackIsRefused) {
  Install({DeadAuthority()});
  auto signer = New("");
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  const std::filesystem::path path = home_.Write("../docs/torn.bin", test::Pattern(std::size_t{64} << 20));
  // The times are taken before the writer starts; these are the values it keeps restoring.
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const timespec times[2] = {first.st_atim, first.st_mtim};
    for (std::uint64_t i = 0; !stop; ++i) {
      const char byte = static_cast<char>(i);
      // The offsets step by 4099 and wrap at the file's end: 0, 4099, 8198 and so on up to
      // 67108828 for i = 16372, then 4063. They stay below the 64 MiB size, so the file does not
      // grow.
      ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>((i * 4099) % (std::size_t{64} << 20))), 1);
      // Putting the modification time back is itself a change to the inode, so the change time
      // moves on with each call. With the size fixed and the modification time restored, it is the
      // one sign HashAndStat can rely on.
      ASSERT_EQ(::futimens(fd, times), 0);
    }
    ::close(fd);
  });
  auto result = signer->SignWithResult(path, {.no_timestamp = true});
  stop = true;
  writer.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            path.native() + " changed while it was being signed; sign it again once it is complete");
  EXPECT_FALSE(std::filesystem::exists(path.native() + ".vrfy"));
}

}  // namespace
}  // namespace quorvane::signer
