/*
 * Checks how error values turn into text and how a chain of them is searched. Each wrap puts its
 * message before its cause's text, joined by ": ", and the typed lookup and the not-found check
 * look through wraps. The tests share no state.
 */
#include "platform/errors/errors.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::errors {
namespace {

struct APIError {
  int status = 0;
};

TEST(ErrorTest, TextForms) {
  EXPECT_EQ(New("failed to read config.json").Text(), "failed to read config.json");
  Error wrapped = Wrap(New("unexpected end of JSON input"), "failed to read config.json");
  EXPECT_EQ(wrapped.Text(), "failed to read config.json: unexpected end of JSON input");
  EXPECT_EQ(wrapped.Message(), "failed to read config.json");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "unexpected end of JSON input");
  EXPECT_EQ(Wrap(Wrap(New("c"), "b"), "a").Text(), "a: b: c");
  // %q adds the quotes and escapes those inside: the three characters k"1 come out as "k\"1".
  EXPECT_EQ(Newf("key %q is %d bytes", "k\"1", 31).Text(), "key \"k\\\"1\" is 31 bytes");
  // A message may carry hint lines; they stay as written.
  EXPECT_EQ(Wrap(New("x"), "failed\n  try again").Text(), "failed\n  try again: x");
}

TEST(ErrorTest, FindsTypedCauseAnywhereInChain) {
  Error api = Typed(APIError{404}, "API error 404");
  Error chain = Wrap(Wrap(api, "enrolment failed"), "setup");
  const APIError* found = Find<APIError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 404);
  EXPECT_EQ(Find<APIError>(New("plain")), nullptr);
  // A chain with a typed error of another type gives null, not the nearest typed error.
  EXPECT_EQ(Find<SystemError>(chain), nullptr);
  // An error can carry a typed value and a cause together; the text still puts its own message
  // first.
  Error typed_with_cause = TypedWrap(APIError{500}, New("body"), "API error 500");
  EXPECT_EQ(typed_with_cause.Text(), "API error 500: body");
  EXPECT_EQ(Find<APIError>(typed_with_cause)->status, 500);
}

TEST(ErrorTest, PathErrorReadsLikeTheSystem) {
  Error e = PathError("open", "/x/config.json", ENOENT);
  EXPECT_EQ(e.Text(), "open /x/config.json: no such file or directory");
  // The errno must survive wrapping, so callers can add context and still tell a missing file from
  // one they may not open.
  EXPECT_TRUE(IsNotExist(Wrap(e, "failed to read config")));
  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace quorvane::errors
