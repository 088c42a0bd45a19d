/*
 * Turns a failed OpenSSL call into an error value, using the oldest queued reason.
 */
#include "internal/crypto/openssl.h"

#include "platform/errors/openssl.h"

namespace quorvane::crypto {

errors::Error OpenSslError(std::string_view call) {
  return errors::OpenSslFailure(call, errors::OpenSslReasons::kOldest, " failed");
}

}  // namespace quorvane::crypto
