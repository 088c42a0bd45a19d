/*
 * Converts DID documents to and from JSON using the field lists their types declare, and cuts the
 * fragment out of an id.
 */
#include "internal/didcore/document.h"

#include "platform/json/writer.h"

namespace quorvane::didcore {

errors::Result<DIDDocument> ParseDIDDocument(std::string_view text) {
  return json::DecodeText<DIDDocument>(text);
}

std::string MarshalDIDDocument(const DIDDocument& doc, bool indent) {
  json::Value v = json::Encode(doc);
  return indent ? json::WriteIndented(v) : json::WriteCompact(v);
}

std::string_view FragmentFromID(std::string_view id) {
  auto hash = id.rfind('#');
  if (hash == std::string_view::npos) {
    return {};
  }
  // "did:web:a#k1" gives "k1"; the result points into the caller's text.
  return id.substr(hash + 1);
}

}  // namespace quorvane::didcore
