/*
 * Raises known reasons on this thread's OpenSSL queue and compares the rendered failures with
 * them. Expected texts come from OpenSSL itself through Raise, so its wording is not fixed here.
 * The queue outlives a test, so each case clears it first.
 */
#include "platform/errors/openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "platform/text/strings.h"

namespace quorvane::errors {
namespace {

// Raise puts a reason on this thread's queue and gives its text as OpenSSL writes it.
std::string Raise(int reason) {
  ERR_raise(ERR_LIB_EVP, reason);
  char text[256];
  // Peeking at the newest entry reads the one just raised and leaves it queued for the code under
  // test.
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  return text;
}

TEST(OpenSslFailureTest, RendersTheQueueAsEachCallerAsks) {
  const struct {
    int raised;
    OpenSslReasons which;
    std::string_view when_none;
    std::string_view want;  // <1> and <2> stand for the raised reasons' texts
  } kCases[] = {
      {0, OpenSslReasons::kAll, "", "EVP_Op"},
      {0, OpenSslReasons::kOldest, " failed", "EVP_Op failed"},
      {0, OpenSslReasons::kOldest, ": unknown reason", "EVP_Op: unknown reason"},
      {1, OpenSslReasons::kAll, "", "EVP_Op: <1>"},
      {2, OpenSslReasons::kAll, "", "EVP_Op: <1>; <2>"},
      {2, OpenSslReasons::kOldest, " failed", "EVP_Op: <1>"},
      {2, OpenSslReasons::kOldest, ": unknown reason", "EVP_Op: <1>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    ERR_clear_error();
    std::string want(c.want);
    if (c.raised >= 1) {
      want = text::ReplaceAll(want, "<1>", Raise(EVP_R_BAD_DECRYPT));
    }
    if (c.raised >= 2) {
      // Raise runs even where the wanted text has no <2>: the kOldest cases need a second entry
      // queued to show that it is left out.
      want = text::ReplaceAll(want, "<2>", Raise(EVP_R_UNSUPPORTED_CIPHER));
    }
    EXPECT_EQ(OpenSslFailure("EVP_Op", c.which, c.when_none).Text(), want);
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
  }
}

TEST(OpenSslFailureTest, TakingTheReasonsEmptiesTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(TakeOpenSslReasons(), "");
  const std::string first = Raise(EVP_R_BAD_DECRYPT);
  Raise(EVP_R_UNSUPPORTED_CIPHER);
  // The second reason is dropped, not kept for later: the next call finds nothing.
  EXPECT_EQ(TakeOpenSslReasons(OpenSslReasons::kOldest), first);
  EXPECT_EQ(TakeOpenSslReasons(), "");
}

}  // namespace
}  // namespace quorvane::errors
