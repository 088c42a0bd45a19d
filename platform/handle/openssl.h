// Owners of the OpenSSL handles that several layers pass between them (certificates, keys, memory BIOs).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/handle/handle.h"

namespace quorvane::handle {

using X509Ptr = Owned<X509, X509_free>;
using PKeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
// BioPtr owns one BIO standing alone (a memory BIO to write PEM into or read it from): BIO_free gives back
// that BIO. A chain built with BIO_push would need BIO_free_all on its head to give back the BIOs below it.
using BioPtr = Owned<BIO, BIO_free>;

}  // namespace quorvane::handle
