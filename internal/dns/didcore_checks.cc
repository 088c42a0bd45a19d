/*
 * Adapts a whole DID document to the key lookup by passing on views of its current verification
 * methods, then feeds the resulting key, or the error, to the TLSA check.
 */
#include "internal/dns/didcore_checks.h"

#include <vector>

#include "internal/dns/key_text.h"

namespace quorvane::dns {

errors::Result<std::string> ActiveKeyDERHex(const didcore::DIDDocument& doc) {
  std::vector<MethodView> methods;
  for (const auto& m : didcore::Items(doc.verification_method)) {
    methods.push_back({m.id, m.type, m.public_key_multibase});
  }
  return ActiveKeyDERHex(methods);
}

DNSCheck CheckTLSARecordDetail(std::string_view domain, const didcore::DIDDocument& doc, const Options& options) {
  return CheckTLSARecordDetail(domain, ActiveKeyDERHex(doc), options);
}

}  // namespace quorvane::dns
