#include "platform/http/redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

using ::testing::HasSubstr;

Url MustParse(std::string_view text) {
  auto url = ParseUrl(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

Hop PostHop(std::string_view url) {
  return Hop{"POST", MustParse(url),
             {{"Authorization", "Bearer secret"},
              {"Cookie", "a=b"},
              {"Content-Type", "application/json"},
              {"X-Trace", "1"}},
             "{}"};
}

TEST(NextHopTest, MethodAndBodyFollowTheStatus) {
  const struct {
    std::string_view method;
    int status;
    std::string_view want_method;
    bool keeps_body;
  } kCases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true}, {"PUT", 301, "PUT", true},
      {"PUT", 303, "GET", false},  {"HEAD", 303, "HEAD", false}, {"GET", 308, "GET", false},
  };
  const Url origin = MustParse("https://a.example/");
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.status);
    Hop from = PostHop("https://a.example/x");
    from.method = c.method;
    if (c.method == "GET" || c.method == "HEAD") {
      from.body.clear();
    }
    auto next = NextHop(from, c.status, "https://a.example/y", origin, false);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(next->method, c.want_method);
    EXPECT_EQ(next->body, c.keeps_body ? from.body : "");
    EXPECT_EQ(FindHeader(next->headers, "content-type") != nullptr, c.keeps_body || from.body.empty());
    EXPECT_EQ(next->url.text, "https://a.example/y");
  }
}

TEST(NextHopTest, CredentialsOnlyToTheFirstOrigin) {
  const struct {
    std::string_view name;
    std::string_view target;
    bool keeps;
  } kCases[] = {
      {"same origin", "https://a.example/y", true},
      {"host letter case", "https://A.EXAMPLE/y", true},
      {"explicit default port", "https://a.example:443/y", true},
      {"other host", "https://b.example/y", false},
      {"subdomain", "https://sub.a.example/y", false},
      {"other port", "https://a.example:8443/y", false},
      {"other scheme", "http://127.0.0.1/y", false},
  };
  const Url origin = MustParse("https://a.example/");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto next = NextHop(PostHop("https://a.example/x"), 307, c.target, origin, true);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(FindHeader(next->headers, "authorization") != nullptr, c.keeps);
    EXPECT_EQ(FindHeader(next->headers, "cookie") != nullptr, c.keeps);
    EXPECT_NE(FindHeader(next->headers, "x-trace"), nullptr) << "only credentials are dropped";
  }
}

TEST(NextHopTest, ABodyThatMustStayAtItsOriginFollowsNoRedirectElsewhere) {
  const struct {
    std::string_view method;
    int status;
    std::string_view target;
    bool follows;
  } kCases[] = {
      {"POST", 307, "https://b.example/y", false},  // the body would go to b.example
      {"POST", 308, "https://a.example:8443/y", false},
      {"POST", 303, "https://b.example/y", false},  // the answer to it would come from b.example
      {"PUT", 301, "https://b.example/y", false},
      {"POST", 307, "https://A.EXAMPLE/y", true},  // the same origin
      {"GET", 307, "https://b.example/y", true},   // nothing was written
  };
  const Url origin = MustParse("https://a.example/");
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.status << " " << c.target);
    Hop from = PostHop("https://a.example/x");
    from.method = c.method;
    if (c.method == "GET") {
      from.body.clear();
    }
    auto next = NextHop(from, c.status, c.target, origin, false, /*body_stays_at_origin=*/true);
    EXPECT_EQ(next.has_value(), c.follows);
    if (!next) {
      EXPECT_EQ(next.error().Text(), std::string("redirect of a ") + std::string(c.method) + " to \"" +
                                         std::string(c.target) + "\" refused: another origin than https://a.example:443");
      EXPECT_NE(errors::Find<RedirectRefused>(next.error()), nullptr);
    }
    // Without the rule the hop is made, as before.
    EXPECT_TRUE(NextHop(from, c.status, c.target, origin, false).has_value());
  }
}

TEST(NextHopTest, RefusesTargetsThatAreNotHttps) {
  const struct {
    std::string_view name;
    std::string_view from;
    std::string_view target;
    bool allow_loopback_http;
    std::string_view want;
  } kCases[] = {
      {"downgrade", "https://a.example/", "http://a.example/y", true,
       R"(redirect to "http://a.example/y" refused: not https)"},
      {"loopback not allowed", "https://a.example/", "http://127.0.0.1:8080/", false,
       R"(redirect to "http://127.0.0.1:8080/" refused: not https)"},
      {"plain http elsewhere from loopback", "http://127.0.0.1/", "http://b.example/", true,
       R"(redirect to "http://b.example/" refused: not https)"},
      {"other scheme", "https://a.example/", "ftp://a.example/f", true,
       R"(redirect to "ftp://a.example/f" refused: not https)"},
      {"no url", "https://a.example/", "https://", true, R"(redirect to "https://" refused: invalid url)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Url origin = MustParse(c.from);
    auto next = NextHop(PostHop(c.from), 302, c.target, origin, c.allow_loopback_http);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().Text(), c.want);
    EXPECT_NE(errors::Find<RedirectRefused>(next.error()), nullptr);
  }
}

TEST(NextHopTest, DowngradeToLoopbackOnlyWhenAllowed) {
  const Url origin = MustParse("https://a.example/");
  auto allowed = NextHop(PostHop("https://a.example/"), 302, "http://localhost:9/y", origin, true);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  EXPECT_EQ(allowed->url.host, "localhost");
  auto refused = NextHop(PostHop("https://a.example/"), 302, "http://localhost:9/y", origin, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("not https"));
}

}  // namespace
}  // namespace quorvane::http
