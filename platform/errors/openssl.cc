/*
 * Drains the calling thread's OpenSSL error queue into text and makes an error of it.
 * OpenSslFailure lets TakeOpenSslReasons empty the queue, then appends either the reasons or the
 * caller's fallback.
 */
#include "platform/errors/openssl.h"

#include <openssl/err.h>

namespace quorvane::errors {
namespace {

std::string ReasonText(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::string TakeOpenSslReasons(OpenSslReasons which) {
  std::string out;
  if (which == OpenSslReasons::kOldest) {
    if (const unsigned long first = ERR_get_error(); first != 0) {
      out = ReasonText(first);
    }
    // ERR_get_error removed one entry; the later ones must go too, or the next failure would
    // report them.
    ERR_clear_error();
    return out;
  }
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (!out.empty()) {
      out += "; ";
    }
    out += ReasonText(code);
  }
  return out;
}

Error OpenSslFailure(std::string_view call, OpenSslReasons which, std::string_view when_none) {
  const std::string reasons = TakeOpenSslReasons(which);
  std::string text(call);
  if (reasons.empty()) {
    text += when_none;
  } else {
    text += ": ";
    text += reasons;
  }
  return New(std::move(text));
}

}  // namespace quorvane::errors
