// The checks that read a DID document: its #active Ed25519 key is what the TLSA record must carry.
#pragma once

#include <string>
#include <string_view>

#include "internal/didcore/document.h"
#include "internal/dns/check.h"
#include "platform/errors/errors.h"

namespace quorvane::dns {

// ActiveKeyDERHex gives the key text of the document's first current "#active" Ed25519VerificationKey2020
// method; the key history is not looked at.
errors::Result<std::string> ActiveKeyDERHex(const didcore::DIDDocument& doc);

// CheckTLSARecordDetail compares the TLSA records of the domain with the document's active key; a document
// without one gives "absent" with the error "no #active Ed25519 key found in DID document".
DNSCheck CheckTLSARecordDetail(std::string_view domain, const didcore::DIDDocument& doc, const Options& options = {});

}  // namespace quorvane::dns
