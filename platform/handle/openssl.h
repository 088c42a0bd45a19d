// Owners of the OpenSSL handles that several layers pass between them (certificates and keys).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/handle/handle.h"

namespace quorvane::handle {

using X509Ptr = Owned<X509, X509_free>;
using PKeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

}  // namespace quorvane::handle
