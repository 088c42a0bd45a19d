// The text rules: imprints, nonces, verification methods, times, failure texts, queries, log locations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/timestamp/audit.h"
#include "internal/timestamp/exchange.h"
#include "platform/text/base64.h"
#include "platform/text/utf8.h"

namespace quorvane::timestamp {
namespace {

using ::testing::HasSubstr;

// Walks s one character at a time. Bytes below 0x80 stand alone; elsewhere Utf8SequenceLength
// gives the step, and 0 means that no valid sequence starts there. Empty input counts as valid.
bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// "YWJj" is the base64 form of "abc", so equal imprints would mean that the input had been
// decoded.
TEST(ImprintOfTest, IsLowerHexSha256OfTheTextItself) {
  EXPECT_EQ(ImprintOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The base64 text is hashed as text, not decoded first.
  EXPECT_NE(ImprintOf("YWJj"), ImprintOf("abc"));
}

TEST(NewNonceTest, Gives24CharactersOf16FreshBytes) {
  auto a = NewNonce();
  auto b = NewNonce();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Base64 turns the first 15 of the 16 bytes into 20 characters and the last byte into two
  // characters and "==", which makes 24.
  EXPECT_EQ(a->size(), 24u);
  auto raw = text::Base64Decode(*a);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 16u);
  EXPECT_NE(*a, *b);
}

TEST(SplitVMTest, SplitsAtTheLastHash) {
  // The last '#' is the cut, so an earlier one stays in the DID. Without a '#' both parts are
  // empty and the DID is lost too, while "#key" still yields its fragment. Callers therefore
  // cannot take an empty DID to mean that the fragment is empty.
  const struct {
    std::string_view in, did, fragment;
  } kCases[] = {
      {"did:web:tsa.example#key-1", "did:web:tsa.example", "key-1"},
      {"did:web:tsa.example#a#b", "did:web:tsa.example#a", "b"},
      {"did:web:tsa.example", "", ""},
      {"#key", "", "key"},
      {"did:web:tsa.example#", "did:web:tsa.example", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto [did, fragment] = SplitVM(c.in);
    EXPECT_EQ(did, c.did);
    EXPECT_EQ(fragment, c.fragment);
  }
}

TEST(ParseTimeTest, ReadsWithAndWithoutFraction) {
  auto whole = ParseTime("2026-03-14T10:15:00Z");
  auto fraction = ParseTime("2026-03-14T10:15:00.123456789+01:00");
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(fraction.has_value());
  // All nine digits of the fraction must survive, and the +01:00 offset leaves them as they are.
  EXPECT_EQ(fraction->Nanosecond(), 123456789);
  auto bad = ParseTime("14 March 2026");
  ASSERT_FALSE(bad.has_value());
  // The error has to quote the text that failed to parse.
  EXPECT_THAT(bad.error().Text(), HasSubstr("14 March 2026"));
}

TEST(ErrorTextTest, SaysWhatTheAuthoritySaid) {
  const std::string k300(300, 'a');
  const std::string k199(199, 'b');
  // The limit counts bytes of the text before control characters are replaced, and the ellipsis
  // comes on top of it. After 199 letters the two bytes of "é" would end at 201, so the cut falls
  // at 199. A body of exactly 200 bytes gets no ellipsis. An error member that is empty or not a
  // string makes ErrorText fall back to the trimmed body. The C1 case is written as two literals
  // because "\x9b" followed directly by b would read as one longer hex escape.
  const struct {
    std::string_view name;
    std::string body;
    std::string want;
  } kCases[] = {
      {"JSON error", R"({"error":"rate limit exceeded"})", "rate limit exceeded"},
      {"key in other case", R"({"Error":"slow down"})", "slow down"},
      {"empty JSON error gives the body", R"({"error":""})", R"({"error":""})"},
      {"error that is no text gives the body", R"({"error":5})", R"({"error":5})"},
      {"array", "[1,2]", "[1,2]"},
      {"plain body trimmed", "  \n Service Unavailable \r\n", "Service Unavailable"},
      {"exactly 200 bytes", std::string(200, 'c'), std::string(200, 'c')},
      {"300 bytes cut to 200", k300, std::string(200, 'a') + "…"},
      {"cut keeps a character whole", k199 + "é" + "tail", k199 + "…"},
      {"long JSON error cut too", R"({"error":")" + k300 + R"("})", std::string(200, 'a') + "…"},
      {"terminal escape", "bad\x1b[31m red", "bad [31m red"},
      {"line breaks inside", "line one\nline two", "line one line two"},
      {"C1 control", "a\xc2\x9b" "b", "a b"},
      {"escaped control in JSON", R"({"error":"ring\u0007ring"})", "ring ring"},
      {"bytes that are not UTF-8", "caf\xff", "caf\xEF\xBF\xBD"},
      {"letters beyond ASCII stay", "Zeitüberschreitung", "Zeitüberschreitung"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = ErrorText(c.body);
    EXPECT_EQ(got, c.want);
    // Holds for every case, including the cut inside "é" and the stray 0xff byte, which is
    // replaced by U+FFFD.
    EXPECT_TRUE(IsValidUtf8(got));
  }
}

// The words may stand anywhere in the error member and in any case, but they must be in that
// member: the same words as plain text or inside a JSON list do not count.
TEST(LogSaysNotFoundTest, LooksForNotFoundInTheJsonError) {
  EXPECT_TRUE(LogSaysNotFound(R"({"error":"Not Found"})"));
  EXPECT_TRUE(LogSaysNotFound(R"({"error":"token NOT FOUND in log"})"));
  EXPECT_FALSE(LogSaysNotFound(R"({"error":"gone"})"));
  EXPECT_FALSE(LogSaysNotFound("Not Found"));
  EXPECT_FALSE(LogSaysNotFound(""));
  EXPECT_FALSE(LogSaysNotFound(R"(["not found"])"));
}

TEST(IsLoopbackTest, KnowsLoopbackHosts) {
  // The name must be exactly "localhost" in lower case, and an IPv6 host is given without its URL
  // brackets. Any 127.x.x.x address counts, also in its IPv4-mapped IPv6 form, and an empty host
  // does not.
  const struct {
    std::string_view host;
    bool want;
  } kCases[] = {
      {"localhost", true},    {"LOCALHOST", false},        {"127.0.0.1", true},   {"127.4.5.6", true},
      {"::1", true},          {"::ffff:127.0.0.1", true},  {"[::1]", false},      {"10.0.0.1", false},
      {"tsa.example", false}, {"localhost.example", false}, {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopback(c.host), c.want);
  }
}

// Sets just the id and the services and leaves every other member at its default; LogBaseURL gives
// its answer for these documents from those two.
didcore::DIDDocument DocWith(std::string id, std::vector<didcore::Service> services) {
  didcore::DIDDocument doc;
  doc.id = std::move(id);
  doc.service = std::move(services);
  return doc;
}

// The default type is the one LogBaseURL accepts; the TrustRegistry case overrides it to get a
// service that is passed over.
didcore::Service Tsa(std::string endpoint, std::string type = "TimestampAuthority") {
  return {"did:web:tsa.example#tsa", std::move(type), std::move(endpoint), ""};
}

TEST(LogBaseURLTest, TakesTheFirstUsableTimestampService) {
  // A usable service needs the right type, a host, and https or loopback http. Its URL then loses
  // user information, query, fragment, a trailing slash and a final /timestamp, so
  // ".../api/v1/timestamp?x=1#f" becomes ".../api/v1". With no usable service the DID itself gives
  // the host over https: in "did:web:tsa.example%3A8443:tsa" the %3A is read as a colon and the
  // path part "tsa" is dropped.
  const struct {
    std::string_view name;
    didcore::DIDDocument doc;
    std::string want;
  } kCases[] = {
      {"https endpoint", DocWith("did:web:tsa.example", {Tsa("https://tsa.example/timestamp")}),
       "https://tsa.example"},
      {"trailing slash after /timestamp", DocWith("did:web:tsa.example", {Tsa("https://tsa.example/timestamp/")}),
       "https://tsa.example"},
      {"a path before /timestamp, query and fragment dropped",
       DocWith("did:web:tsa.example", {Tsa("https://tsa.example/api/v1/timestamp?x=1#f")}),
       "https://tsa.example/api/v1"},
      {"other path kept", DocWith("did:web:tsa.example", {Tsa("https://tsa.example/log/")}),
       "https://tsa.example/log"},
      {"user information dropped, host kept as written",
       DocWith("did:web:tsa.example", {Tsa("HTTPS://user@Tsa.Example:8443/timestamp")}),
       "https://Tsa.Example:8443"},
      {"http to a non-loopback host passed over",
       DocWith("did:web:tsa.example", {Tsa("http://tsa.example/timestamp"), Tsa("https://log.example/timestamp")}),
       "https://log.example"},
      {"http to 127.0.0.1 with a port", DocWith("did:web:tsa.example", {Tsa("http://127.0.0.1:8080/timestamp")}),
       "http://127.0.0.1:8080"},
      {"http to [::1]", DocWith("did:web:tsa.example", {Tsa("http://[::1]:9000/timestamp")}), "http://[::1]:9000"},
      {"http to localhost", DocWith("did:web:tsa.example", {Tsa("http://localhost/timestamp")}),
       "http://localhost"},
      {"other service types passed over",
       DocWith("did:web:tsa.example", {Tsa("https://registry.example", "TrustRegistry")}), "https://tsa.example"},
      {"a service without host passed over", DocWith("did:web:tsa.example", {Tsa("https:///timestamp")}),
       "https://tsa.example"},
      {"no service: the DID's host with its port", DocWith("did:web:tsa.example%3A8443:tsa", {}),
       "https://tsa.example:8443"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = LogBaseURL(c.doc);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LogBaseURLTest, FailsWithoutAWayToTheLog) {
  // Both ways are closed here: the only service is plain http to a host that is not loopback, and
  // a did:key names no host to fall back on.
  auto got = LogBaseURL(DocWith("did:key:z6Mk", {Tsa("http://tsa.example/timestamp")}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "cannot locate the TSA's log: not a did:web DID: \"did:key:z6Mk\"");
}

}  // namespace
}  // namespace quorvane::timestamp
