// Checks of stored tokens, tree heads and proofs, with records the double signs (no network involved).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/crypto/sha256.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/log_records.h"
#include "platform/json/writer.h"
#include "test/tsa_double.h"

namespace quorvane::timestamp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises the token, tree head and proof checks with records signed by a TSA double, and pins
// both the error texts and the typed details attached to them. The fixture starts the double,
// issues tokens through it and takes its resolver. Each issued token also enters the double's log,
// so the number and order of Issue calls set the tree sizes and leaf indices the tests expect.
// Refusal cases mostly alter one member of a good record; where a broken signature would hide the
// check under test, the record is signed again. Spread, sorting, hashing and parsing are tested
// without the double.
constexpr std::string_view kSignature = "bWFuaWZlc3Qgc2lnbmF0dXJl";  // a manifest proofValue

// Used on hex digests, to find out where the case of the digits matters. The cast to unsigned char
// is needed because std::toupper is undefined for negative values other than EOF.
std::string Upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// GoogleTest builds a new fixture object for each test, so fault flags, the clock offset and the
// log never leak from one test into another. Members are destroyed in reverse order, so the
// resolver goes before the double it came from.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::TsaDouble::Start({.tls = false});
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use tsa_
    // without a null check.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    tsa_ = std::move(*started);
    resolver_ = tsa_->Resolver();
  }

  // Each call adds a leaf to the double's log, so a test that calls this only for its effect is
  // growing the tree.
  TimestampProof Issue() { return tsa_->Issue(ImprintOf(kSignature), "bm9uY2Ugb2YgdGhlIHJlcXVlc3Q="); }

  std::unique_ptr<test::TsaDouble> tsa_;
  DIDResolver resolver_;
};

TEST_F(RecordsTest, VerifyTimestampGivesTheTokenTime) {
  TimestampProof token = Issue();
  auto got = VerifyTimestamp(token, kSignature, resolver_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->FormatRFC3339Nano(), ParseTime(token.time)->FormatRFC3339Nano());
}

TEST_F(RecordsTest, VerifyTimestampTakesAnUpperCaseImprint) {
  // The upper-case imprint is given to the double before signing, so the signature covers it as
  // written. Changing a finished token would fail on the signature instead of testing the imprint
  // comparison.
  TimestampProof token = tsa_->Issue(Upper(ImprintOf(kSignature)), "bm9uY2U=");
  EXPECT_TRUE(VerifyTimestamp(token, kSignature, resolver_).has_value());
}

TEST_F(RecordsTest, VerifyTimestampTakesAKeyRetiredAfterTheTokenTime) {
  tsa_->SetClockOffset(-std::chrono::hours(2));  // before the double's key rotation
  TimestampProof token = Issue();
  // Makes sure the token really carries the older key; without this the test would still pass if
  // the offset stopped reaching back past the rotation.
  EXPECT_THAT(token.verification_method, HasSubstr("#tsa-key-0"));
  auto got = VerifyTimestamp(token, kSignature, resolver_);
  EXPECT_TRUE(got.has_value()) << got.error().Text();
}

TEST_F(RecordsTest, VerifyTimestampRefusesBadTokens) {
  // The change is made after signing, so the signature no longer fits. Cases that expect another
  // message therefore also show that their check runs before the signature check.
  auto changed = [&](auto change) {
    TimestampProof token = Issue();
    change(token);
    return token;
  };
  // Each flag is put back right after its one token. The table below calls Issue again through the
  // helper, and a flag left on would spoil those tokens too.
  tsa_->retired_key = true;
  TimestampProof retired = Issue();
  tsa_->retired_key = false;
  tsa_->wrong_algorithm = true;
  TimestampProof lower_algorithm = Issue();
  tsa_->wrong_algorithm = false;
  tsa_->bad_signature = true;
  TimestampProof bad_signature = Issue();
  tsa_->bad_signature = false;

  // The wanted texts are prefixes, since some messages end in a time or a parser's own words. The
  // token with the unreadable time is signed again after the change, so its signature cannot be
  // what refuses it.
  const struct {
    std::string_view name;
    TimestampProof token;
    std::string want;
  } kCases[] = {
      {"hash algorithm in lower case", lower_algorithm, "unsupported timestamp hash algorithm \"sha-256\""},
      {"imprint of another signature",
       changed([](TimestampProof& t) { t.message_imprint = ImprintOf("another"); }),
       "timestamp message imprint does not match the manifest signature"},
      {"method without #", changed([](TimestampProof& t) { t.verification_method = "did:web:tsa.example"; }),
       "invalid TSA verificationMethod \"did:web:tsa.example\""},
      {"method without fragment", changed([](TimestampProof& t) { t.verification_method += "#"; }),
       "invalid TSA verificationMethod"},
      {"key retired before the token's time", retired,
       "TSA key \"tsa-key-0\" not valid at " + retired.time},
      {"unknown key", changed([&](TimestampProof& t) { t.verification_method = tsa_->Did() + "#nokey"; }),
       "TSA key \"nokey\" not valid at "},
      {"signature flipped", bad_signature, "TSA signature verification failed"},
      {"signed member changed", changed([](TimestampProof& t) { t.nonce = "b3RoZXI="; }),
       "TSA signature verification failed"},
      {"time that does not parse, signed", tsa_->SignToken(changed([](TimestampProof& t) { t.time = "soon"; })),
       "invalid timestamp time: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyTimestamp(c.token, kSignature, resolver_);
    // Has to be fatal: reading error() from a result that holds a value is not allowed.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    // None of these tokens fails because of the lookup, so none may carry ResolveError; callers
    // use it to tell a bad token from an unreachable DID.
    EXPECT_EQ(errors::Find<ResolveError>(got.error()), nullptr);
  }
}

TEST_F(RecordsTest, VerifyTimestampLetsResolutionFailuresBeToldApart) {
  DIDResolver offline = [](std::string_view) -> errors::Result<didcore::DIDDocument> {
    return errors::Fail("network is unreachable");
  };
  TimestampProof token = Issue();
  auto got = VerifyTimestamp(token, kSignature, offline);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "failed to resolve TSA DID " + tsa_->Did() + ": network is unreachable");
  // The detail carries the DID and the cause keeps the resolver's own message, so a caller can use
  // either without taking the combined text apart.
  const ResolveError* detail = errors::Find<ResolveError>(got.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->did, tsa_->Did());
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Text(), "network is unreachable");
}

TEST_F(RecordsTest, VerifyTimestampNamesAnUndecodableKey) {
  DIDResolver broken = [&](std::string_view) -> errors::Result<didcore::DIDDocument> {
    // This is a copy, so spoiling the key leaves the double's own document as it was.
    auto doc = tsa_->Document();
    (*doc.verification_method)[0].public_key_multibase = "not a key";
    return doc;
  };
  auto got = VerifyTimestamp(Issue(), kSignature, broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("failed to extract TSA public key: "));
}

// Gives an unsigned token with nothing but a time, enough for functions that do not verify.
TimestampProof At(std::string time) {
  TimestampProof t;
  t.time = std::move(time);
  return t;
}

TEST(SpreadTest, RangesOverTheTimes) {
  // An empty list is an error, not a spread of zero, because there would be no token for the two
  // indices to point at.
  auto none = Spread({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no timestamp tokens");

  // Three spellings of one instant: 11:00 at +01:00 is 10:00 UTC, and the fraction is zero. The
  // spread is therefore 0, and on a tie both indices stay at the first token.
  std::vector<TimestampProof> equal = {At("2026-03-14T10:00:00Z"), At("2026-03-14T11:00:00+01:00"),
                                       At("2026-03-14T10:00:00.000Z")};
  auto got = Spread(equal);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->spread.count(), 0);
  EXPECT_EQ(got->earliest, 0u);
  EXPECT_EQ(got->latest, 0u);

  // The input is deliberately out of order. The earliest is index 1 at 0.5 s and the latest index
  // 2 at 3 s, which gives 2500 ms.
  std::vector<TimestampProof> apart = {At("2026-03-14T10:00:01Z"), At("2026-03-14T10:00:00.5Z"),
                                       At("2026-03-14T10:00:03Z")};
  got = Spread(apart);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->spread, std::chrono::milliseconds(2500));
  EXPECT_EQ(got->earliest, 1u);
  EXPECT_EQ(got->latest, 2u);

  // One unreadable time fails the whole call instead of being skipped, and the message counts
  // tokens from zero.
  std::vector<TimestampProof> broken = {At("2026-03-14T10:00:01Z"), At("later")};
  got = Spread(broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("token 1 time \"later\": "));
}

TEST(SortByTimeTest, OrdersStablyWithUnreadableTimesLast) {
  // Indices 2 and 3 are the same instant in different zones, so they must keep their input order.
  // The two unreadable times go last, also in input order.
  std::vector<TimestampProof> tokens = {At("2026-03-14T10:00:02Z"), At("unreadable"), At("2026-03-14T10:00:01Z"),
                                        At("2026-03-14T11:00:01+01:00"), At("also unreadable")};
  tokens[2].nonce = "first of the equal pair";
  SortByTime(tokens);
  std::vector<std::string> times;
  for (const auto& t : tokens) {
    times.push_back(t.time);
  }
  EXPECT_THAT(times, ::testing::ElementsAre("2026-03-14T10:00:01Z", "2026-03-14T11:00:01+01:00",
                                            "2026-03-14T10:00:02Z", "unreadable", "also unreadable"));
  // The nonce shows that whole tokens are moved, not just their times.
  EXPECT_EQ(tokens[0].nonce, "first of the equal pair");
}

TEST(TokenHashTest, NamesTheTokenWhateverItsLayout) {
  auto a = ParseToken(R"({"type":"QuorvaneTimestamp2026","time":"t","nonce":"n","messageImprint":"ab",
      "hashAlgorithm":"SHA-256","verificationMethod":"v","proofPurpose":"p","proofValue":"s"})");
  // Differs from the first token in member order, white space, type, proofPurpose and an unknown
  // member. None of these enters TokenRecord, so the hash must stay the same.
  auto b = ParseToken(R"({ "proofValue" : "s", "verificationMethod":"v", "hashAlgorithm":"SHA-256",
      "messageImprint":"ab", "nonce":"n", "time":"t", "type":"Other", "proofPurpose":"other", "extra": 1 })");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // The canonical form is written out by hand, with names sorted and no white space, so a change
  // in the canonicalizer or the record's members shows up here. The adjacent raw strings join into
  // one.
  auto want = crypto::Sha256(std::string_view(
      R"({"hashAlgorithm":"SHA-256","messageImprint":"ab","nonce":"n","proofValue":"s","time":"t",)"
      R"("verificationMethod":"v"})"));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(TokenHash(*a).value(), crypto::HexLower(*want));
  EXPECT_EQ(TokenHash(*b).value(), TokenHash(*a).value());
  // The counterpart of the equality above: changing one recorded member, the nonce from "n" to
  // "m", must give another hash.
  b->nonce = "m";
  EXPECT_NE(TokenHash(*b).value(), TokenHash(*a).value());
}

TEST(LeafHashTest, HashesTheCanonicalLeafData) {
  auto leaf = LeafHash("2026-03-14T10:00:00Z", "abc");
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(*leaf, merkle::HashLeaf(std::string_view(R"({"time":"2026-03-14T10:00:00Z","tokenHash":"abc"})")));
  // Each part is left empty in turn, because either one alone must be enough to refuse the leaf.
  for (auto [time, hash] : {std::pair{"", "abc"}, std::pair{"t", ""}}) {
    auto got = LeafHash(time, hash);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "leaf: time and tokenHash are required");
  }
  // Only the time is set. TokenHash accepts the other empty members and hashes them as they are,
  // so the leaf can still be built.
  TimestampProof token = At("2026-03-14T10:00:00Z");
  auto both = LeafHashFor(token);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->token_hash, TokenHash(token).value());
  EXPECT_EQ(both->leaf, LeafHash(token.time, both->token_hash).value());
}

TEST_F(RecordsTest, VerifyTreeHeadGivesTheRoot) {
  Issue();
  TreeHead head = tsa_->Head();
  auto root = VerifyTreeHead(head, resolver_);
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(root->Hex(), head.root_hash);

  // The signature covers the root's text, so the head is signed again after the case change. It
  // then passes because the root is parsed from hex rather than compared as text.
  head.root_hash = Upper(head.root_hash);
  EXPECT_TRUE(VerifyTreeHead(tsa_->SignHead(head), resolver_).has_value());
}

TEST_F(RecordsTest, VerifyTreeHeadRefusesBadHeads) {
  Issue();
  // With `resign` false the head keeps its old signature, so a case that expects a specific
  // message also shows that its check comes before the signature.
  auto changed = [&](auto change, bool resign) {
    TreeHead head = tsa_->Head();
    change(head);
    return resign ? tsa_->SignHead(head) : head;
  };
  // Cutting the root to 62 digits leaves 31 whole bytes, so it fails on length, not on its digits.
  // Raising treeSize leaves a head that is well formed, and only the signature can notice.
  const struct {
    std::string_view name;
    TreeHead head;
    std::string want;
  } kCases[] = {
      {"type", changed([](TreeHead& h) { h.type = "STH"; }, false), "unsupported tree head type \"STH\""},
      {"method without #", changed([](TreeHead& h) { h.verification_method = h.log_id; }, false),
       "invalid tree head verificationMethod "},
      {"method of another DID",
       changed([](TreeHead& h) { h.verification_method = "did:web:evil.example#tsa-key-1"; }, false),
       "tree head verificationMethod \"did:web:evil.example#tsa-key-1\" does not belong to log "},
      {"root not hex", changed([](TreeHead& h) { h.root_hash = "zz"; }, false), "tree head root: merkle: "},
      {"root too short", changed([](TreeHead& h) { h.root_hash.resize(62); }, false),
       "tree head root: merkle: hash is 31 bytes, want 32"},
      {"timestamp", changed([](TreeHead& h) { h.timestamp = "now"; }, false), "tree head timestamp: "},
      {"size changed after signing", changed([](TreeHead& h) { ++h.tree_size; }, false),
       "tree head signature verification failed"},
      {"unknown key",
       changed([](TreeHead& h) { h.verification_method = h.log_id + "#other"; }, false),
       "TSA key \"other\" not valid at "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyTreeHead(c.head, resolver_);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
}

TEST_F(RecordsTest, VerifyTreeHeadOfAnotherDIDFailsBeforeResolving) {
  std::atomic<int> calls{0};
  DIDResolver counting = [&](std::string_view did) {
    ++calls;
    return resolver_(did);
  };
  Issue();
  TreeHead head = tsa_->Head();
  // Only log_id changes, so verificationMethod still names the double's DID and the two disagree.
  head.log_id = "did:web:evil.example";
  EXPECT_FALSE(VerifyTreeHead(head, counting).has_value());
  // A head that contradicts itself must be refused before a lookup, which could mean a network
  // request.
  EXPECT_EQ(calls.load(), 0);

  DIDResolver offline = [](std::string_view) -> errors::Result<didcore::DIDDocument> {
    return errors::Fail("offline");
  };
  auto got = VerifyTreeHead(tsa_->Head(), offline);
  ASSERT_FALSE(got.has_value());
  // Unlike VerifyTimestamp, the tree head check does not put the DID into this message.
  EXPECT_EQ(got.error().Text(), "failed to resolve TSA DID: offline");
}

TEST_F(RecordsTest, VerifyInclusionProofAcceptsALoggedToken) {
  Issue();
  // The middle of three tokens, so it sits at index 1 in a tree of size 3 and has a neighbour on
  // either side.
  TimestampProof token = Issue();
  Issue();
  auto proof = tsa_->ProofFor(token);
  ASSERT_TRUE(proof.has_value());
  // With no head passed in, the one inside the proof is verified and returned.
  auto head = VerifyInclusionProof(token, *proof, nullptr, resolver_);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->tree_size, 3u);
  EXPECT_EQ(proof->leaf_index, 1u);

  TreeHead upper = *proof->sth;
  upper.root_hash = Upper(upper.root_hash);
  upper = tsa_->SignHead(upper);
  // The caller's head is used in place of the proof's own. Its upper-case root still matches, as
  // the path is checked against the parsed hash.
  EXPECT_TRUE(VerifyInclusionProof(token, *proof, &upper, resolver_).has_value());
}

TEST_F(RecordsTest, VerifyInclusionProofRefusesWhatDoesNotProve) {
  Issue();
  TimestampProof token = Issue();
  TimestampProof other = Issue();
  // For leaf 1 of 3 the audit path has two nodes, the hash of leaf 0 and then that of leaf 2. The
  // cases below rely on this when they spoil entry 1, swap the entries or drop the last.
  const InclusionProof good = *tsa_->ProofFor(token);
  auto changed = [&](auto change) {
    InclusionProof p = good;
    change(p);
    return p;
  };
  TimestampProof foreign = token;
  // The token is not signed again: inclusion checking never tests the token's own signature, and
  // the issuer is compared before the leaf is computed.
  foreign.verification_method = "did:web:other.example#tsa-key-1";

  // Swapping the path entries keeps their form and number right, so only the comparison with the
  // root can fail. Index 3 is the first one outside a tree of size 3, whose leaves are 0 to 2.
  const struct {
    std::string_view name;
    TimestampProof token;
    InclusionProof proof;
    std::string want;
  } kCases[] = {
      {"no head at all", token, changed([](InclusionProof& p) { p.sth.reset(); }), "no tree head to verify against"},
      {"head that fails", token, changed([](InclusionProof& p) { p.sth->type = "x"; }),
       "unsupported tree head type \"x\""},
      {"token of another TSA", foreign, good, "token issuer \"did:web:other.example\" is not the log "},
      {"size other than the head's", token, changed([](InclusionProof& p) { p.tree_size = 2; }),
       "inclusion proof is for tree size 2 but tree head covers 3"},
      {"leafHash in upper case", token, changed([](InclusionProof& p) { p.leaf_hash = Upper(p.leaf_hash); }),
       "inclusion proof leafHash does not match the token"},
      {"another token's proof", other, good, "inclusion proof leafHash does not match the token"},
      {"path entry not hex", token, changed([](InclusionProof& p) { p.audit_path[1] = "xy"; }),
       "path[1]: merkle: invalid hex hash: "},
      {"path that leads elsewhere", token,
       changed([](InclusionProof& p) { std::swap(p.audit_path[0], p.audit_path[1]); }),
       "inclusion proof: merkle: inclusion path does not reach the tree root"},
      {"path too short", token, changed([](InclusionProof& p) { p.audit_path.pop_back(); }),
       "inclusion proof: merkle: inclusion path too short (1 nodes)"},
      {"leaf index past the tree", token, changed([](InclusionProof& p) { p.leaf_index = 3; }),
       "inclusion proof: merkle: leaf index 3 not in tree of size 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The null head matters: it makes the proof's own sth the one checked, so the cases that
    // remove or alter it take effect.
    auto got = VerifyInclusionProof(c.token, c.proof, nullptr, resolver_);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
}

TEST_F(RecordsTest, AHeadOfTheTokensOwnSecondCoversIt) {
  TimestampProof token;
  token.type = std::string(kTokenType);
  token.time = "2026-03-14T10:00:00Z";
  token.nonce = "bm9uY2U=";
  token.message_imprint = ImprintOf(kSignature);
  token.hash_algorithm = std::string(kHashAlgorithm);
  // Signing comes before logging because the token hash covers proofValue; a token signed
  // afterwards would no longer match its leaf.
  token = tsa_->SignToken(token);
  tsa_->LogToken(token);
  InclusionProof proof = *tsa_->ProofFor(token);
  proof.leaf_hash.clear();  // may be left out

  // The timestamp is part of the signed body, so each head with a moved time has to be signed
  // again.
  TreeHead same = *proof.sth;
  same.timestamp = token.time;
  same = tsa_->SignHead(same);
  EXPECT_TRUE(VerifyInclusionProof(token, proof, &same, resolver_).has_value());

  // One second before the token is enough for refusal, while the equal time above passes.
  TreeHead earlier = same;
  earlier.timestamp = "2026-03-14T09:59:59Z";
  earlier = tsa_->SignHead(earlier);
  auto got = VerifyInclusionProof(token, proof, &earlier, resolver_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "tree head (2026-03-14T09:59:59Z) predates the token it covers (2026-03-14T10:00:00Z)");
}

TEST_F(RecordsTest, VerifyConsistencyProofChecksPrefixes) {
  for (int i = 0; i < 5; ++i) {
    Issue();
  }
  const TreeHead older = tsa_->HeadAt(2);
  const TreeHead newer = tsa_->HeadAt(5);
  // From size 2 to 5 the path has two nodes: the hash over leaves 2 and 3, and the hash of leaf 4.
  const ConsistencyProof good = *tsa_->ConsistencyFor(2, 5);
  EXPECT_TRUE(VerifyConsistencyProof(good, older, newer, resolver_).has_value());
  // Size 4 is a complete left subtree of the tree of 5, so a single node, leaf 4, is enough here.
  EXPECT_TRUE(VerifyConsistencyProof(*tsa_->ConsistencyFor(4, 5), tsa_->HeadAt(4), newer, resolver_).has_value());

  ConsistencyProof swapped = good;
  std::swap(swapped.first, swapped.second);
  ConsistencyProof bad_hex = good;
  bad_hex.consistency_path[0] = "nothex";
  ConsistencyProof wrong = good;
  // Well-formed hex of the right length, so it passes decoding and the node count and fails only
  // in the Merkle check. That makes it a failed proof, not an answer carrying NotAProof.
  wrong.consistency_path[0] = std::string(64, '0');
  ConsistencyProof empty = good;
  empty.consistency_path.clear();
  TreeHead foreign = newer;
  // Not signed again, as the two log ids are compared before either head is verified.
  foreign.log_id = "did:web:other.example";
  TreeHead broken = older;
  broken.type = "x";

  const struct {
    std::string_view name;
    ConsistencyProof proof;
    TreeHead older, newer;
    std::string want;
    bool not_a_proof = true;  // no proof for the pair at all, rather than one that fails
  } kCases[] = {
      {"heads of two logs", good, older, foreign, "tree heads belong to different logs", false},
      {"older head fails", good, broken, newer, "first tree head: unsupported tree head type \"x\"", false},
      {"newer head fails", good, older, broken, "second tree head: unsupported tree head type \"x\"", false},
      {"sizes swapped", swapped, older, newer, "consistency proof is for sizes 5→2 but heads cover 2→5"},
      {"path entry not hex", bad_hex, older, newer, "path[0]: merkle: invalid hex hash: "},
      {"empty path", empty, older, newer, "consistency proof from size 2 to 5 has 0 nodes, not 2"},
      {"path that proves nothing", wrong, older, newer, "consistency proof: merkle: consistency proof does not ",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyConsistencyProof(c.proof, c.older, c.newer, resolver_);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    // Checked in both directions: wrong sizes, an undecodable path and a wrong node count must
    // carry the mark, while bad heads and a proof that fails must not.
    EXPECT_EQ(errors::Find<NotAProof>(got.error()) != nullptr, c.not_a_proof);
  }
}

TEST(RecordReadersTest, ReadTheWireForms) {
  // The treeSize is the largest 64-bit unsigned value, 2^64 - 1, which a reader going through
  // double would round. The extra member "n" must be ignored.
  auto head = ParseTreeHead(R"({"type":"QuorvaneTreeHead2026","logId":"did:web:x","treeSize":18446744073709551615,
      "rootHash":"ab","timestamp":"t","verificationMethod":"did:web:x#k","proofPurpose":"p","proofValue":"s","n":0})");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->tree_size, 18446744073709551615u);
  // A negative number or a quoted one is refused, not wrapped or converted.
  EXPECT_FALSE(ParseTreeHead(R"({"treeSize":-1})").has_value());
  EXPECT_FALSE(ParseTreeHead(R"({"treeSize":"3"})").has_value());

  // Leaves out leafHash and sth, which must read as an empty string and no head, the two absences
  // VerifyInclusionProof allows for.
  auto proof = ParseInclusionProof(R"({"leafIndex":1,"treeSize":2,"auditPath":["aa"]})");
  ASSERT_TRUE(proof.has_value());
  EXPECT_FALSE(proof->sth.has_value());
  EXPECT_TRUE(proof->leaf_hash.empty());
  // A null list reads as an empty one; whether an empty path is acceptable for the two sizes is
  // for VerifyConsistencyProof to decide.
  auto consistency = ParseConsistencyProof(R"({"first":1,"second":2,"consistencyPath":null})");
  ASSERT_TRUE(consistency.has_value());
  EXPECT_TRUE(consistency->consistency_path.empty());
  EXPECT_FALSE(ParseConsistencyProof("[]").has_value());

  // Written back in record order, sth left out when absent.
  EXPECT_EQ(json::WriteCompact(json::Encode(*proof)),
            R"({"leafIndex":1,"treeSize":2,"leafHash":"","auditPath":["aa"]})");
}

}  // namespace
}  // namespace quorvane::timestamp
