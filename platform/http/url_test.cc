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

}  // namespace
}  // namespace quorvane::http
