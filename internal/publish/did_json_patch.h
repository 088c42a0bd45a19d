// Changes to did.json made on its parsed JSON value rather than through the document record, so that what
// the record does not know (members of other tools, extensions of a standard) stays, in its place and
// order. A patch changes one member and nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "platform/json/value.h"

namespace quorvane::publish {

// ParsedDocument is did.json read twice: as the record, which checks its shape, and as the value that is
// patched and written back.
struct ParsedDocument {
  didcore::DIDDocument record;
  json::Value value;
};

// ParseDocumentForPatch reads did.json text; a text that is no DID document (as ParseDIDDocument judges)
// or no JSON object is refused with the parser's error.
errors::Result<ParsedDocument> ParseDocumentForPatch(std::string_view text);

// SetDNSSecAnchor puts the anchor into the document's dnsSecAnchor member, which is replaced where it
// stands; a new member goes before keyHistory, or last.
void SetDNSSecAnchor(json::Value& document, const didcore::DNSSecAnchor& anchor);

// TrustRegistryServiceIndex gives the position in `service` of the first entry whose id is the document's
// id followed by "#trustregistry" or whose type is "TrustRegistry"; none when there is none.
std::optional<std::size_t> TrustRegistryServiceIndex(const didcore::DIDDocument& document);

// PutService writes `entry` over the service entry at `index`, or appends it to `service` when `index` is
// none (making the member, before dnsSecAnchor and keyHistory, when the document has none).
void PutService(json::Value& document, std::optional<std::size_t> index, const didcore::Service& entry);

// DocumentText is the value as did.json is written: indented by two blanks, "<", ">" and "&" escaped, with
// a closing line feed.
std::string DocumentText(const json::Value& document);

}  // namespace quorvane::publish
