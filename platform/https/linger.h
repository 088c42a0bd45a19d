// The reply to a request whose body is too large to drain: written before the rest of the body is read,
// then what the client still sends is read and dropped for a moment before the connection is shut, so
// that the client sees the reply instead of a reset connection.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "platform/https/https.h"

namespace quorvane::https {

// ClosingReply is the bytes of `res` (a reply without a file body) with "Connection: close".
std::string ClosingReply(const Response& res);

// ReplyAndClose writes `res` (a reply without a file body) on `ssl` with "Connection: close" and shuts
// the connection down; false when it could not be written.
bool ReplyAndClose(SSL* ssl, const Response& res);

}  // namespace quorvane::https
