#include "platform/http/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

using ::testing::HasSubstr;

TEST(ParseUrlTest, GivesSchemeHostAndPort) {
  const struct {
    std::string_view in;
    std::string_view scheme, host;
    int port;
  } kCases[] = {
      {"https://Example.COM/a?b#c", "https", "example.com", 443},
      {"http://127.0.0.1:8080/", "http", "127.0.0.1", 8080},
      {"HTTPS://[::1]:8443/x", "https", "[::1]", 8443},
      {"http://localhost", "http", "localhost", 80},
      {"ftp://files.example/x", "ftp", "files.example", 21},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseUrl(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->text, c.in);
  }
}

TEST(ParseUrlTest, OriginLeavesOutPathQueryAndCredentials) {
  auto got = ParseUrl("https://user:secret@host.example:8443/p?token=t");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Origin(), "https://host.example:8443");
  EXPECT_EQ(got->HostPort(), "host.example:8443");
}

TEST(ParseUrlTest, RejectsWhatIsNoAbsoluteUrl) {
  for (std::string_view in : {"", "/relative/path", "https://", "https://exa mple.com/"}) {
    SCOPED_TRACE(in);
    auto got = ParseUrl(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("invalid url"));
  }
}

TEST(IsLoopbackHostTest, KnowsLoopbackNamesAndAddresses) {
  const struct {
    std::string_view host;
    bool want;
  } kCases[] = {
      {"localhost", true},     {"127.0.0.1", true},     {"127.8.9.10", true}, {"[::1]", true},
      {"localhost.example", false}, {"128.0.0.1", false}, {"10.0.0.1", false}, {"[::2]", false},
      {"::1", false},  // not the form a URL gives
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

TEST(SchemeAllowedTest, HttpsAlwaysHttpOnlyToLoopbackWhenAllowed) {
  const struct {
    std::string_view url;
    bool allow_loopback_http;
    bool want;
  } kCases[] = {
      {"https://example.com/", false, true},
      {"http://example.com/", true, false},
      {"http://127.0.0.1:1/", false, false},
      {"http://127.0.0.1:1/", true, true},
      {"http://[::1]:1/", true, true},
      {"http://localhost:1/", true, true},
      {"ftp://127.0.0.1/", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(SchemeAllowed(*url, c.allow_loopback_http), c.want);
  }
}

TEST(PercentEncodeTest, KeepsUnreservedAndWhatTheCallerKeeps) {
  const struct {
    std::string_view in;
    std::string_view keep;
    std::string_view want;
  } kCases[] = {
      {"did:web:example.com", ":", "did:web:example.com"},
      {"did:web:h%3A8443", ":", "did:web:h%253A8443"},
      {"did:web:a&b=c#d+e f", ":", "did:web:a%26b%3Dc%23d%2Be%20f"},
      {"did:web:x", "", "did%3Aweb%3Ax"},
      {"A-Z_a.z~09", "", "A-Z_a.z~09"},
      {"\xC3\xA9/?", "", "%C3%A9%2F%3F"},
      {"", ":", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.want);
  }
}

TEST(PercentDecodeTest, UndoesPercentEncodeAndLeavesStrayPercents) {
  for (std::string_view s : {"did:web:a&b=c#d+e f", "\xC3\xA9/?%", "", "A-Z_a.z~09"}) {
    EXPECT_EQ(PercentDecode(PercentEncode(s)), s);
  }
  EXPECT_EQ(PercentDecode("a%2fb%2Fc"), "a/b/c");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
}

TEST(EncodeQueryTest, SortsKeysAndEscapesBoth) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"tokenHash", "ab12"}}), "tokenHash=ab12");
  EXPECT_EQ(EncodeQuery({{"second", "10"}, {"first", "2"}}), "first=2&second=10");
  EXPECT_EQ(EncodeQuery({{"vcId", "https://a.test/x.json"}, {"subjectId", "https://a.test/x.json#cs"}}),
            "subjectId=https%3A%2F%2Fa.test%2Fx.json%23cs&vcId=https%3A%2F%2Fa.test%2Fx.json");
  EXPECT_EQ(EncodeQuery({{"a b", "c&d=e/\xC3\xA9+"}}), "a%20b=c%26d%3De%2F%C3%A9%2B");
}

}  // namespace
}  // namespace quorvane::http
