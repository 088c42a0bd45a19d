#include "internal/crypto/openssl.h"

#include <openssl/err.h>

#include <string>

namespace quorvane::crypto {

errors::Error OpenSslError(std::string_view call) {
  std::string text(call);
  // The oldest entry is the root cause; the rest are the layers that passed it on.
  const unsigned long first = ERR_get_error();
  if (first != 0) {
    char reason[256];
    ERR_error_string_n(first, reason, sizeof reason);
    text += ": ";
    text += reason;
  } else {
    text += " failed";
  }
  ERR_clear_error();
  return errors::New(std::move(text));
}

}  // namespace quorvane::crypto
