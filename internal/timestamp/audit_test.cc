// AuditToken against the TSA double and its log: each row of the decision table, the ways the log can be
// unavailable, and many audits of one log at once.
#include "internal/timestamp/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/json/writer.h"
#include "test/temp_dir.h"
#include "test/tsa_double.h"

namespace quorvane::timestamp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TsaRoute;

// Reads in binary, so two results can be compared byte for byte. A file that cannot be opened
// gives an empty string rather than an error.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the directory entries whose name contains ".conflict-", adding each comparison as 0 or 1.
// A directory that does not exist yet counts as 0; without that check the iterator would throw for
// a store that has written nothing.
int CountConflicts(const fs::path& dir) {
  int n = 0;
  if (!fs::exists(dir)) {
    return 0;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    n += entry.path().filename().native().find(".conflict-") != std::string::npos;
  }
  return n;
}

// Each test gets its own TSA double, its own temporary directory and an empty head store, so sizes
// start from 0 and the first audit of a test is a first contact. The double's public switches
// (fork, serve_size and the like) may be changed between audits to make the log misbehave.
class AuditTest : public ::testing::Test {
 protected:
  // Client and resolver come from the running double, so they can only be taken once Start has
  // succeeded. A failed ASSERT here makes GoogleTest skip the test body, which would otherwise use
  // a null tsa_.
  void SetUp() override {
    auto started = test::TsaDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    tsa_ = std::move(*started);
    client_ = tsa_->Client();
    resolver_ = tsa_->Resolver();
  }

  // The counter is shared by all tests of the process and numbers the imprinted text "manifest 1",
  // "manifest 2" and so on, so no two tokens stand for the same text. Being atomic, it keeps that
  // true when threads call in.
  TimestampProof Issue() {
    static std::atomic<int> n{0};
    return tsa_->Issue(ImprintOf("manifest " + std::to_string(++n)), "bm9uY2U=");
  }

  // Passes an empty log base, so the log is located through the DID document, and uses the
  // fixture's store, so successive calls in one test build on the same remembered head.
  AuditResult Audit(const TimestampProof& token, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    return AuditToken({}, token, resolver_, "", timeout, &store_, &client_);
  }

  // Load gives a result that holds an optional, so a failed load and an absent head are separate
  // cases. Both return 0 here, but the EXPECT has already failed the test, so 0 never passes for a
  // real size.
  std::uint64_t StoredSize() {
    auto head = store_.Load(tsa_->Did());
    EXPECT_TRUE(head.has_value() && head->has_value());
    return head && *head ? (*head)->tree_size : 0;
  }

  std::unique_ptr<test::TsaDouble> tsa_;
  HttpClient client_;
  DIDResolver resolver_;
  test::TempDir tmp_;
  // The order of these members matters: dir_ is built from tmp_ and store_ from dir_, and members
  // are initialised in the order they are declared.
  fs::path dir_ = tmp_.Path() / "tsa-log";
  FileHeadStore store_{dir_};
};

TEST_F(AuditTest, FirstContactRemembersTheHead) {
  TimestampProof token = Issue();
  AuditResult got = Audit(token);
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.Proven());
  EXPECT_FALSE(got.Disproven());
  EXPECT_TRUE(got.first_contact);
  // With no earlier head there is nothing to compare, so the field stays empty rather than true.
  // Proven still holds because it reads an empty value as not inconsistent.
  EXPECT_FALSE(got.consistent.has_value());
  EXPECT_EQ(got.authority, token.verification_method);
  EXPECT_EQ(got.log_id, tsa_->Did());
  EXPECT_EQ(got.token_hash, TokenHash(token).value());
  EXPECT_EQ(got.tree_size, 1u);
  EXPECT_EQ(StoredSize(), 1u);
  // Leaf 0 and the absent comparison leave their members out.
  EXPECT_EQ(json::WriteCompact(json::Encode(got)),
            json::WriteCompact(json::Value::MakeObject({
                {"authority", json::Value::String(got.authority)},
                {"logId", json::Value::String(got.log_id)},
                {"tokenHash", json::Value::String(got.token_hash)},
                {"included", json::Value::Bool(true)},
                {"treeSize", json::Value::Uint(1)},
                {"rootHash", json::Value::String(got.root_hash)},
                {"headTimestamp", json::Value::String(got.head_timestamp)},
                {"firstContact", json::Value::Bool(true)},
            })));
  // The request as the log received it.
  test::TsaReceived asked = tsa_->LastRequest(TsaRoute::kProof);
  EXPECT_EQ(asked.target, "/log/proof?tokenHash=" + got.token_hash);
  EXPECT_EQ(asked.headers["Accept"], "application/json");
  // The text is spelled out instead of taken from kVerifyUserAgent, so a change to the constant,
  // which the log's operator would see, fails here.
  EXPECT_EQ(asked.headers["User-Agent"], "quorvane-verify");
}

TEST_F(AuditTest, ALaterLargerConsistentHeadReplacesTheRememberedOne) {
  ASSERT_TRUE(Audit(Issue()).Proven());
  // The first audit stored size 1. This token becomes leaf 1, and the further one issued below
  // brings the log to 3 leaves, so the audit must ask for a proof from 1 to 3 and then store 3.
  TimestampProof second = Issue();
  Issue();
  AuditResult got = Audit(second);
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.Proven());
  EXPECT_EQ(got.consistent, std::optional<bool>(true));
  EXPECT_EQ(got.previous_tree_size, 1u);
  EXPECT_EQ(got.leaf_index, 1u);
  EXPECT_FALSE(got.first_contact);
  EXPECT_EQ(StoredSize(), 3u);
  EXPECT_EQ(tsa_->Requests(TsaRoute::kConsistency), 1);
  EXPECT_EQ(tsa_->LastRequest(TsaRoute::kConsistency).target, "/log/consistency?first=1&second=3");
  EXPECT_EQ(CountConflicts(dir_), 0);
}

TEST_F(AuditTest, TheSameHeadAgainNeedsNoProof) {
  TimestampProof token = Issue();
  ASSERT_TRUE(Audit(token).Proven());
  AuditResult got = Audit(token);
  EXPECT_TRUE(got.Proven());
  EXPECT_EQ(got.consistent, std::optional<bool>(true));
  // Equal sizes are settled by comparing the two roots, with no request to the log.
  EXPECT_EQ(tsa_->Requests(TsaRoute::kConsistency), 0);
}

TEST_F(AuditTest, AForkedLogIsRecordedAndTheOldHeadKept) {
  Issue();
  TimestampProof token = Issue();
  ASSERT_TRUE(Audit(token).Proven());
  // Copied before the log misbehaves, so that the stored head can be compared with it afterwards.
  const TreeHead before = store_.Load(tsa_->Did())->value();

  // No token is issued after this, so the size stays 2 and only the root differs. Two roots for
  // one size contradict each other outright, and no consistency proof is involved.
  tsa_->fork = true;
  AuditResult got = Audit(token);
  EXPECT_EQ(got.error, "audit: " + tsa_->Did() +
                           " published two different roots for tree size 2 — the log rewrote history");
  EXPECT_EQ(got.consistent, std::optional<bool>(false));
  EXPECT_FALSE(got.unavailable);
  EXPECT_TRUE(got.Disproven());
  EXPECT_EQ(store_.Load(tsa_->Did())->value(), before);
  EXPECT_EQ(CountConflicts(dir_), 1);
  // A fork leaves two traces: the conflict record counted above and this separate fork record,
  // which later audits consult.
  EXPECT_TRUE(fs::exists(store_.ForkPath(tsa_->Did())));
}

TEST_F(AuditTest, AnInconsistentProofIsRecordedAndTheOldHeadKept) {
  // Both cases end in a proof that does not fit the remembered root: in the first the log's
  // history is honest and its proof wrong, in the second the history itself was rewritten.
  const struct {
    std::string_view name;
    bool fork;
    bool bad_consistency;
  } kCases[] = {
      {"the log's proof is wrong", false, true},
      {"the log grew from a rewritten history", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tsa_->fork = false;
    tsa_->bad_consistency = false;
    // The log keeps growing through both cases, so what the last one left must go. A kept head
    // would turn the setup audit into a comparison, and a kept fork record would make it
    // unavailable.
    ASSERT_TRUE(store_.Forget(tsa_->Did()).has_value());
    fs::remove(store_.ForkPath(tsa_->Did()));  // the previous case's, as the user would remove it
    Issue();
    ASSERT_TRUE(Audit(Issue()).Proven());
    const TreeHead before = store_.Load(tsa_->Did())->value();
    const int conflicts = CountConflicts(dir_);

    tsa_->fork = c.fork;
    tsa_->bad_consistency = c.bad_consistency;
    // The new token makes the log larger than the remembered head, so the check goes through a
    // consistency proof. In the first case sizes go from 2 to 3, in the second from 5 to 6.
    AuditResult got = Audit(Issue());
    // The text after "merkle: " is left open, since the two cases may fail for different causes
    // there; the fixed ending is checked on its own.
    EXPECT_THAT(got.error, StartsWith(text::Sprintf("audit: %s's log is not consistent with the head seen earlier "
                                                    "(size %d): consistency proof: merkle: ",
                                                    tsa_->Did(), before.tree_size)));
    EXPECT_THAT(got.error, ::testing::EndsWith(" — the log rewrote history"));
    EXPECT_EQ(got.consistent, std::optional<bool>(false));
    EXPECT_TRUE(got.Disproven());
    EXPECT_EQ(store_.Load(tsa_->Did())->value(), before);
    EXPECT_GE(CountConflicts(dir_), conflicts);  // same second: the record may share its name
    EXPECT_GE(CountConflicts(dir_), 1);
  }
}

TEST_F(AuditTest, AShrinkingHeadIsConsistentButRecordedAndTheLargerKept) {
  TimestampProof first = Issue();
  Issue();
  Issue();
  ASSERT_TRUE(Audit(Issue()).Proven());
  ASSERT_EQ(StoredSize(), 4u);

  // The log has 4 leaves but now shows a head for 2. The audited token has to be the first one,
  // leaf 0, because a later one such as leaf 3 would lie outside that smaller tree.
  tsa_->serve_size = 2;
  AuditResult got = Audit(first);
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.Proven());
  EXPECT_EQ(got.consistent, std::optional<bool>(true));
  EXPECT_EQ(got.previous_tree_size, 4u);
  EXPECT_EQ(got.tree_size, 2u);
  EXPECT_EQ(StoredSize(), 4u);
  EXPECT_EQ(CountConflicts(dir_), 1);
  EXPECT_FALSE(fs::exists(store_.ForkPath(tsa_->Did())));  // a stale replica is no fork
  // A proof runs from the smaller tree to the larger, so the sizes are swapped here: the current
  // head's 2 comes first and the remembered 4 second.
  EXPECT_EQ(tsa_->LastRequest(TsaRoute::kConsistency).target, "/log/consistency?first=2&second=4");
}

TEST_F(AuditTest, ATokenTheLogNeverSawIsDisproven) {
  // The double still signs tokens but no longer adds them to its log.
  tsa_->log_tokens = false;
  AuditResult got = Audit(Issue());
  EXPECT_EQ(got.error, "audit: " + tsa_->Did() +
                           " has no record of this token in its transparency log — the TSA signed a time it never "
                           "committed to");
  EXPECT_FALSE(got.unavailable);
  EXPECT_FALSE(got.included);
  EXPECT_TRUE(got.Disproven());
  // A disproven inclusion stores no head and records no conflict, so the store's directory is not
  // even created.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(AuditTest, FailureAnswersOfTheLogLeaveTheAuditUnavailable) {
  const struct {
    std::string_view name;
    int status;
    std::string body;
    std::string want;
  } kCases[] = {
      {"404 without a JSON error", 404, "", "audit: transparency log returned 404 for the inclusion proof"},
      {"404 saying something else", 404, R"({"error":"gone fishing"})",
       "audit: transparency log returned 404 for the inclusion proof"},
      {"500 with a long body", 500, test::TsaDouble::LongBody(5000),
       "audit: transparency log returned 500 for the inclusion proof"},
      {"429", 429, std::string(test::TsaDouble::kRateLimitBody),
       "audit: transparency log returned 429 for the inclusion proof"},
      {"200 that is not JSON", 200, "<html></html>",
       "audit: transparency log unavailable: /log/proof: response is not JSON: "},
  };
  // One token serves every case, so the differences in outcome come from the log's answer alone.
  TimestampProof token = Issue();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tsa_->FailWith(TsaRoute::kProof, c.status, c.body);
    AuditResult got = Audit(token);
    EXPECT_THAT(got.error, StartsWith(c.want));
    EXPECT_TRUE(got.unavailable);
    EXPECT_FALSE(got.Proven());
    EXPECT_FALSE(got.Disproven());
  }
  // The same status 404 turns into a disproof once the JSON error says "not found", here in
  // capitals because the match ignores letter case. "gone fishing" above lacks the phrase and
  // proves nothing.
  tsa_->FailWith(TsaRoute::kProof, 404, R"({"error":"NOT FOUND"})");
  EXPECT_TRUE(Audit(token).Disproven());
}

TEST_F(AuditTest, ASlowLogIsUnavailable) {
  TimestampProof token = Issue();
  tsa_->SetDelay(std::chrono::seconds(30));
  // The log answers after 30 s and the audit waits 300 ms, so the time-out is what ends the
  // request.
  AuditResult got = Audit(token, std::chrono::milliseconds(300));
  EXPECT_THAT(got.error, StartsWith("audit: transparency log unavailable: "));
  EXPECT_TRUE(got.unavailable);
}

TEST_F(AuditTest, AnAnswerOverTheCapIsUnavailable) {
  TimestampProof token = Issue();
  // The padding of 300 KiB is over kMaxLogAnswerBytes, which is 256 KiB. The overlong answer shows
  // up as a JSON failure, not as an error of its own.
  tsa_->pad_bytes = 300 * 1024;
  AuditResult got = Audit(token);
  EXPECT_THAT(got.error, StartsWith("audit: transparency log unavailable: /log/proof: response is not JSON: "));
  EXPECT_TRUE(got.unavailable);
  // At 200 KiB of padding the answer stays under the cap with 56 KiB to spare, so padding alone
  // does no harm.
  tsa_->pad_bytes = 200 * 1024;
  EXPECT_TRUE(Audit(token).Proven());
}

TEST_F(AuditTest, AMissingConsistencyProofChangesNothing) {
  ASSERT_TRUE(Audit(Issue()).Proven());
  tsa_->FailWith(TsaRoute::kConsistency, 500, "busy");
  AuditResult got = Audit(Issue());
  EXPECT_EQ(got.error, "audit: consistency proof unavailable: status 500");
  EXPECT_TRUE(got.unavailable);
  // Inclusion was proven before the consistency request failed and stays reported, but
  // `unavailable` keeps the audit as a whole from being Proven.
  EXPECT_TRUE(got.included);
  EXPECT_FALSE(got.consistent.has_value());
  EXPECT_EQ(got.previous_tree_size, 1u);
  // The new head was not shown to extend the old one, so size 1 stays remembered and the next
  // audit compares against it again.
  EXPECT_EQ(StoredSize(), 1u);
  EXPECT_EQ(CountConflicts(dir_), 0);

  tsa_->FailWith(TsaRoute::kConsistency, 200, "not json");
  got = Audit(Issue());
  EXPECT_THAT(got.error,
              StartsWith("audit: consistency proof unavailable: /log/consistency: response is not JSON: "));
  EXPECT_TRUE(got.unavailable);
}

// An answer that is no proof for the pair of sizes asked proves nothing: the audit is unavailable, as for a
// 503, no fork is recorded and the remembered head stays; the next honest answer is believed again.
TEST_F(AuditTest, AnAnswerThatIsNoProofForThePairAskedIsUnavailableNotAFork) {
  Issue();
  Issue();
  ASSERT_TRUE(Audit(Issue()).Proven());
  ASSERT_EQ(StoredSize(), 3u);
  using Path = std::vector<std::string>;
  // Writes the answer by hand so that it can be wrong in ways the double would not produce. For 3,
  // 4 and the nodes a and b it gives {"first":3,"second":4,"consistencyPath":["a","b"]}.
  auto answer = [](std::uint64_t first, std::uint64_t second, const Path& nodes) {
    std::string list;
    for (const std::string& n : nodes) {
      list += (list.empty() ? "\"" : ",\"") + n + "\"";
    }
    return text::Sprintf(R"({"first":%d,"second":%d,"consistencyPath":[%s]})", first, second, list);
  };
  const struct {
    std::string_view name;
    std::function<std::string(std::uint64_t size, const Path& path)> body;
    std::string_view error;
  } kCases[] = {
      {"first and second swapped", [&](std::uint64_t n, const Path& p) { return answer(n, 3, p); },
       "consistency proof is for sizes "},
      {"an empty path", [&](std::uint64_t n, const Path&) { return answer(3, n, {}); },
       "consistency proof from size 3 to "},
      {"no path at all", [](std::uint64_t n, const Path&) { return text::Sprintf(R"({"first":3,"second":%d})", n); },
       "consistency proof from size 3 to "},
      {"a node too many",
       [&](std::uint64_t n, const Path& p) {
         // The extra node repeats a genuine one, so it is a well-formed hash and only the length
         // of the path is wrong.
         Path longer = p;
         longer.push_back(p.front());
         return answer(3, n, longer);
       },
       "consistency proof from size 3 to "},
      {"a node that is not a hash", [&](std::uint64_t n, const Path& p) { return answer(3, n, Path(p.size(), "zz")); },
       "path[0]: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case adds a leaf while the remembered size stays 3, so the pair asked for is 3 and 4 in
    // the first case, 3 and 5 in the next, up to 3 and 8 in the last.
    const TimestampProof token = Issue();
    // This is the honest path for the very pair the audit will ask about, so each case spoils just
    // one thing in it.
    const Path path = tsa_->ConsistencyFor(3, tsa_->TreeSize()).value().consistency_path;
    // An empty path would break the case that copies its first node, and would turn the "zz" case
    // into a second empty-path case.
    ASSERT_FALSE(path.empty());
    tsa_->FailWith(TsaRoute::kConsistency, 200, c.body(tsa_->TreeSize(), path));
    AuditResult got = Audit(token);
    EXPECT_THAT(got.error, StartsWith("audit: consistency proof unavailable: " + std::string(c.error)));
    EXPECT_TRUE(got.unavailable);
    EXPECT_FALSE(got.Disproven());
    EXPECT_FALSE(got.consistent.has_value());
    EXPECT_FALSE(fs::exists(store_.ForkPath(tsa_->Did())));
    EXPECT_EQ(StoredSize(), 3u);
    EXPECT_EQ(CountConflicts(dir_), 0);
  }
  tsa_->ClearFailure(TsaRoute::kConsistency);
  // With size 3 still remembered and no fork recorded, a correct proof from 3 to 9 is all it takes
  // for the log to be believed again.
  AuditResult honest = Audit(Issue());
  EXPECT_TRUE(honest.Proven()) << honest.error;
  EXPECT_EQ(honest.consistent, std::optional<bool>(true));
}

TEST_F(AuditTest, AProofThatFailsDisprovesAndStoresNothing) {
  // Tree heads are now stamped an hour early, so the head is older than the token. A head signed
  // before a token existed cannot cover it, which counts as a disproof.
  tsa_->SetHeadClockOffset(-std::chrono::hours(1));
  AuditResult got = Audit(Issue());
  EXPECT_THAT(got.error, StartsWith("audit: tree head ("));
  EXPECT_THAT(got.error, HasSubstr(") predates the token it covers ("));
  EXPECT_TRUE(got.Disproven());
  EXPECT_FALSE(got.included);
  EXPECT_FALSE(fs::exists(store_.HeadPath(tsa_->Did())));
}

// A remembered head that no longer verifies is the evidence that the log's key changed: it is kept and every
// later audit says so, naming the file to remove once the new key is confirmed.
TEST_F(AuditTest, ARememberedHeadThatNoLongerVerifiesIsKeptAndReported) {
  const struct {
    std::string_view name;
    std::function<void()> change;
    std::string_view why;
  } kCases[] = {
      {"the stored head was altered",
       [&] {
         // The signature stays as it was while the size changes, so the store holds a head that
         // the log's key no longer verifies.
         TreeHead tampered = store_.Load(tsa_->Did())->value();
         tampered.tree_size = 7;  // no longer what the TSA signed
         // A failed ASSERT in this lambda leaves only the lambda, not the test; the checks after
         // the call still run.
         ASSERT_TRUE(store_.Save(tsa_->Did(), tampered).has_value());
       },
       "tree head signature verification failed"},
      {"the authority's keys were replaced", [&] { ASSERT_TRUE(tsa_->ReplaceKeys().has_value()); },
       "tree head signature verification failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The head of the previous case no longer verifies and would make the setup audit unavailable.
    // On the first pass there is no file, and remove then just returns false.
    fs::remove(store_.HeadPath(tsa_->Did()));
    TimestampProof token = Issue();
    ASSERT_TRUE(Audit(token).Proven());
    c.change();
    const std::string kept = ReadText(store_.HeadPath(tsa_->Did()));
    const int conflicts = CountConflicts(dir_);

    // The second round shows that the first one did not replace or drop the old head: the same
    // report must come back.
    for (int i = 0; i < 2; ++i) {
      AuditResult got = Audit(Issue());
      EXPECT_EQ(got.error, "audit: the key of " + tsa_->Did() +
                               "'s log changed since the tree head stored earlier, which it no longer verifies (" +
                               std::string(c.why) + "); no audit of this log is believed until the new key is "
                               "confirmed and " + store_.HeadPath(tsa_->Did()).native() + " is removed");
      EXPECT_TRUE(got.unavailable);
      EXPECT_TRUE(got.included);
      // An unverifiable head is not treated as an absent one; otherwise a changed key would pass
      // quietly as a new log.
      EXPECT_FALSE(got.first_contact);
      EXPECT_FALSE(got.Proven());
      EXPECT_EQ(ReadText(store_.HeadPath(tsa_->Did())), kept);
      EXPECT_EQ(CountConflicts(dir_), conflicts);
    }
  }
  // Removing the file is how the user accepts the new key: the next audit finds nothing to compare
  // and starts over.
  fs::remove(store_.HeadPath(tsa_->Did()));
  AuditResult confirmed = Audit(Issue());
  EXPECT_TRUE(confirmed.first_contact);
  EXPECT_TRUE(confirmed.Proven());
}

// A proven fork is remembered: once the log shows a history consistent with the old head again, its audits
// are still not believed, until the user removes the record.
TEST_F(AuditTest, AProvenForkIsRememberedUntilItsRecordIsRemoved) {
  Issue();
  TimestampProof token = Issue();
  ASSERT_TRUE(Audit(token).Proven());
  tsa_->fork = true;
  ASSERT_TRUE(Audit(token).Disproven());
  ASSERT_TRUE(fs::exists(store_.ForkPath(tsa_->Did())));
  tsa_->fork = false;

  // The list is built before the loop starts, so the new token is already in the log when the old
  // one is audited, and both audits see size 3.
  for (const TimestampProof& again : {token, Issue()}) {
    AuditResult got = Audit(again);
    EXPECT_EQ(got.error, "audit: " + tsa_->Did() +
                             "'s log was proven to have rewritten its history, so no audit of it is believed until " +
                             store_.ForkPath(tsa_->Did()).native() + " is removed");
    EXPECT_TRUE(got.unavailable);
    EXPECT_FALSE(got.Proven());
  }
  EXPECT_EQ(StoredSize(), 2u);  // nothing after the fork was stored

  fs::remove(store_.ForkPath(tsa_->Did()));
  // The head of size 2 was never removed, so this audit still compares against it and succeeds
  // because the log again extends that history.
  EXPECT_TRUE(Audit(Issue()).Proven());
}

TEST_F(AuditTest, ACorruptedHeadFileKeepsAuditsUnavailableUntilReplaced) {
  TimestampProof token = Issue();
  ASSERT_TRUE(Audit(token).Proven());
  // TempDir::Write takes a path relative to the temporary directory, hence the conversion. The
  // JSON written breaks off after its first key, so the file exists but cannot be read.
  tmp_.Write(fs::relative(store_.HeadPath(tsa_->Did()), tmp_.Path()).native(), "{\"treeSize\":");
  for (int i = 0; i < 2; ++i) {
    AuditResult got = Audit(token);
    EXPECT_THAT(got.error, StartsWith("audit: stored tree head for " + tsa_->Did() + " is unreadable: "));
    // A damaged file is not taken for a missing one. If it were, the audit would report a first
    // contact and overwrite the history it could no longer check.
    EXPECT_TRUE(got.unavailable);
  }
  fs::remove(store_.HeadPath(tsa_->Did()));
  EXPECT_TRUE(Audit(token).first_contact);
}

// FullStore remembers nothing and cannot save.
class FullStore final : public HeadStore {
 public:
  errors::Status Conflict(std::string_view, const TreeHead&, const TreeHead&) override { return {}; }
  errors::Status Forget(std::string_view) override { return {}; }
  // No remembered head and no recorded fork let an audit get as far as Save, the one call here
  // that fails.
  errors::Result<std::optional<TreeHead>> Load(std::string_view) override { return std::nullopt; }
  errors::Status Save(std::string_view, const TreeHead&) override { return errors::Fail("no space left on device"); }
  errors::Status RecordFork(std::string_view, const TreeHead&, const TreeHead&) override { return {}; }
  bool Forked(std::string_view) override { return false; }
  std::string Where(std::string_view, Record) const override { return ""; }
};

TEST_F(AuditTest, AStoreThatCannotBeUsedMakesTheAuditUnavailable) {
  FullStore full;
  AuditResult got = AuditToken({}, Issue(), resolver_, "", std::chrono::seconds(10), &full, &client_);
  EXPECT_EQ(got.error, "audit: could not record tree head: no space left on device");
  EXPECT_TRUE(got.unavailable);
  EXPECT_TRUE(got.first_contact);

  // A plain file stands where the store expects its directory, so opening anything below it fails,
  // before a head could be saved.
  tmp_.Write("not-a-dir", "x");
  FileHeadStore broken(tmp_.Path() / "not-a-dir");
  got = AuditToken({}, Issue(), resolver_, "", std::chrono::seconds(10), &broken, &client_);
  EXPECT_THAT(got.error, StartsWith("audit: open "));
  EXPECT_THAT(got.error, HasSubstr("not a directory"));
  EXPECT_TRUE(got.unavailable);
}

TEST_F(AuditTest, WithoutAStoreOnlyInclusionIsChecked) {
  // A time-out of zero stands for the default of 10 s, not for giving up at once. Without a store
  // nothing is remembered, so first_contact stays false even though no earlier head is known.
  AuditResult got = AuditToken({}, Issue(), resolver_, "", std::chrono::seconds(0), nullptr, &client_);
  EXPECT_TRUE(got.Proven());
  EXPECT_FALSE(got.first_contact);
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(AuditTest, NeedsAResolverThatWorks) {
  TimestampProof token = Issue();
  // A null resolver is reported as a result, not a crash. The authority and the log's DID are
  // still filled in, as both come from the token itself.
  AuditResult got = AuditToken({}, token, nullptr, "", std::chrono::seconds(10), &store_, &client_);
  EXPECT_EQ(got.error, "audit: no DID resolver");
  EXPECT_TRUE(got.unavailable);
  EXPECT_EQ(got.authority, token.verification_method);
  EXPECT_EQ(got.log_id, tsa_->Did());
  // The token hash is missing from the JSON because the audit ended before setting it, while
  // `included` is written even when false.
  EXPECT_EQ(json::WriteCompact(json::Encode(got)),
            R"({"authority":")" + token.verification_method + R"(","logId":")" + tsa_->Did() +
                R"(","included":false,"unavailable":true,"error":"audit: no DID resolver"})");

  DIDResolver offline = [](std::string_view) -> errors::Result<didcore::DIDDocument> {
    return errors::Fail("offline");
  };
  got = AuditToken({}, token, offline, "", std::chrono::seconds(10), &store_, &client_);
  EXPECT_EQ(got.error, "audit: failed to resolve TSA DID: offline");
  EXPECT_TRUE(got.unavailable);
}

TEST_F(AuditTest, FindsTheLogFromTheDIDWhenTheDocumentNamesNoService) {
  // Without a service entry LogBaseURL falls back to the origin of the DID's document URL, which
  // is the double's own address.
  tsa_->omit_log_service = true;
  EXPECT_TRUE(Audit(Issue()).Proven());
}

TEST_F(AuditTest, AnOverrideReplacesTheDocumentsLog) {
  TimestampProof token = Issue();
  const int resolutions = tsa_->Requests(TsaRoute::kDidDocument);
  // The two trailing slashes show that an override need not be tidy: the request paths still come
  // out right.
  AuditResult got = AuditToken({}, token, resolver_, tsa_->Url() + "//", std::chrono::seconds(10), &store_, &client_);
  EXPECT_TRUE(got.Proven()) << got.error;
  EXPECT_EQ(tsa_->Requests(TsaRoute::kDidDocument), resolutions + 1);  // the head's key only

  // The document still names a working log, so the failure shows that an override is used alone,
  // with no falling back to the document.
  got = AuditToken({}, token, resolver_, "https://127.0.0.1:1", std::chrono::seconds(10), &store_, &client_);
  EXPECT_THAT(got.error, StartsWith("audit: transparency log unavailable: "));
  EXPECT_TRUE(got.unavailable);
}

TEST_F(AuditTest, ARedirectNeverTakesTheLogIntoTheClear) {
  TimestampProof token = Issue();
  // The redirect leads from https to plain http on a host that is not loopback, the kind of URL
  // that LogBaseURL does not accept from a document either.
  tsa_->RedirectTo("http://192.0.2.1");
  AuditResult got = Audit(token);
  EXPECT_THAT(got.error, StartsWith("audit: transparency log unavailable: "));
  EXPECT_TRUE(got.unavailable);
}

// Stands outside the fixture because AuditTest starts its double with the default options, while
// this one needs a log served without TLS. That also lets it pass a null client.
TEST(AuditPlainTest, UsesALogOnLoopbackHttpNamedByTheDocument) {
  auto started = test::TsaDouble::Start({.tls = false});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  // Refers into the object that `started` owns, so `started` has to stay alive until the test
  // ends.
  auto& tsa = **started;
  EXPECT_EQ(LogBaseURL(tsa.Document()).value(), tsa.Url());
  test::TempDir tmp;
  FileHeadStore store(tmp.Path());
  AuditResult got = AuditToken({}, tsa.Issue(ImprintOf("m"), "bm9uY2U="), tsa.Resolver(), "",
                               std::chrono::seconds(0), &store, nullptr);
  EXPECT_TRUE(got.Proven()) << got.error;
}

// RecordingStore passes every call on and notes the size of each head saved, in order.
class RecordingStore final : public HeadStore {
 public:
  explicit RecordingStore(HeadStore& inner) : inner_(inner) {}
  errors::Status Conflict(std::string_view log_id, const TreeHead& previous, const TreeHead& current) override {
    return inner_.Conflict(log_id, previous, current);
  }
  errors::Status Forget(std::string_view log_id) override { return inner_.Forget(log_id); }
  errors::Result<std::optional<TreeHead>> Load(std::string_view log_id) override { return inner_.Load(log_id); }
  errors::Status Save(std::string_view log_id, const TreeHead& head) override {
    {
      // The lock guards only the list and is released before the inner store is called. The order
      // noted matches the order of saving only because AuditToken lets audits of one log take
      // turns, which is what the concurrent test checks.
      std::lock_guard lock(mu_);
      saved_.push_back(head.tree_size);
    }
    return inner_.Save(log_id, head);
  }
  errors::Status RecordFork(std::string_view log_id, const TreeHead& previous, const TreeHead& current) override {
    return inner_.RecordFork(log_id, previous, current);
  }
  bool Forked(std::string_view log_id) override { return inner_.Forked(log_id); }
  std::string Where(std::string_view log_id, Record record) const override { return inner_.Where(log_id, record); }
  std::vector<std::uint64_t> Saved() const {
    // Returns a copy made under the lock, so the caller can walk it while audits still save.
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  HeadStore& inner_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> saved_;
};

TEST_F(AuditTest, ManyConcurrentAuditsOfOneLogOnlyGrowTheHead) {
  // 12 threads with 6 audits each make 72 audits. Half of them issue a token, which with the one
  // issued beforehand brings the log to 37 leaves.
  constexpr int kThreads = 12;
  constexpr int kAuditsEach = 6;
  RecordingStore recording(store_);
  std::mutex mu;
  // One token has to exist before the threads start: a thread with an odd number issues none on
  // its first round, and the index below would then divide by zero.
  std::vector<TimestampProof> issued = {Issue()};
  std::vector<AuditResult> results;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAuditsEach; ++i) {
        TimestampProof token;
        {
          std::lock_guard lock(mu);
          // Every other audit asks about a new token, so the log keeps growing under the audits.
          if ((t + i) % 2 == 0) {
            issued.push_back(Issue());
          }
          // Spreads the threads over old and new tokens: thread 2 in round 3 with 5 tokens issued
          // takes (14 + 3) % 5 = 2. The token is copied under the lock, since a push_back from
          // another thread may move the vector's contents.
          token = issued[(t * 7 + i) % issued.size()];
        }
        // Runs without the lock, so that audits really overlap; holding it would make them take
        // turns here and leave AuditToken's own ordering untested.
        AuditResult got = AuditToken({}, token, resolver_, "", std::chrono::seconds(10), &recording, &client_);
        std::lock_guard lock(mu);
        results.push_back(std::move(got));
      }
    });
  }
  // After the joins no thread is left to write, so the results can be read without the lock.
  for (auto& thread : threads) {
    thread.join();
  }

  for (const auto& r : results) {
    EXPECT_TRUE(r.Proven()) << r.error;
  }
  std::vector<std::uint64_t> saved = recording.Saved();
  ASSERT_FALSE(saved.empty());
  // Sorted allows equal neighbours, as two audits may save the same size, but a smaller size after
  // a larger one would mean the remembered head had shrunk.
  EXPECT_TRUE(std::ranges::is_sorted(saved)) << ::testing::PrintToString(saved);
  // The last size saved is also the largest, and it must be the one the file on disk ended up
  // with.
  EXPECT_EQ(StoredSize(), saved.back());
}

}  // namespace
}  // namespace quorvane::timestamp
