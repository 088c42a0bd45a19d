/*
 * Edits did.json as a JSON value while a typed record parsed from the same text answers questions
 * about it. A caller parses once, looks up positions in the record, changes the value through
 * SetDNSSecAnchor or PutService, and turns the value back into text. Both setters rely on one
 * lookup and one insert-or-replace helper, so an existing member keeps its place. Nothing here
 * touches a file; the caller reads and writes the text.
 */
#include "internal/publish/did_json_patch.h"

#include <initializer_list>

#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"

namespace quorvane::publish {
namespace {

constexpr std::string_view kAnchorKey = "dnsSecAnchor";
constexpr std::string_view kServiceKey = "service";
constexpr std::string_view kHistoryKey = "keyHistory";

// MemberIndex finds a member as the document record reads it: the exact key first, then the key without
// regard to case.
std::optional<std::size_t> MemberIndex(const json::Value& object, std::string_view key) {
  const json::Value::Object& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == key) {
      return i;
    }
  }
  // The second pass starts only after no member matched exactly. With members "Service" and
  // "service", looking for "service" gives index 1, not 0.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (text::EqualFoldASCII(members[i].first, key)) {
      return i;
    }
  }
  return std::nullopt;
}

// Put replaces the member `key` where it stands, or inserts it before the first of `before` that the
// object has, or last.
void Put(json::Value& object, std::string_view key, json::Value value, std::initializer_list<std::string_view> before) {
  json::Value::Object& members = object.members();
  if (auto at = MemberIndex(object, key)) {
    // Only the value is replaced, so a member found as "Service" keeps that spelling and no second
    // member is added beside it.
    members[*at].second = std::move(value);
    return;
  }
  // Starting from the end makes "last" the default. With dnsSecAnchor at 5 and keyHistory at 3,
  // the loop ends at 3, so the new member precedes both, whatever their order.
  std::size_t at = members.size();
  for (std::string_view next : before) {
    if (auto found = MemberIndex(object, next); found && *found < at) {
      at = *found;
    }
  }
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), {std::string(key), std::move(value)});
}

}  // namespace

errors::Result<ParsedDocument> ParseDocumentForPatch(std::string_view text) {
  auto record = didcore::ParseDIDDocument(text);
  if (!record) {
    return std::unexpected(std::move(record.error()));
  }
  auto value = json::Parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  if (!value->is_object()) {
    return errors::Failf("did.json holds a JSON %s, not an object", json::KindName(value->kind()));
  }
  return ParsedDocument{std::move(*record), std::move(*value)};
}

void SetDNSSecAnchor(json::Value& document, const didcore::DNSSecAnchor& anchor) {
  Put(document, kAnchorKey, json::Encode(anchor), {kHistoryKey});
}

std::optional<std::size_t> TrustRegistryServiceIndex(const didcore::DIDDocument& document) {
  const std::string id = document.id + std::string(didcore::kServiceFragmentTrustRegistry);
  for (std::size_t i = 0; i < document.service.size(); ++i) {
    const didcore::Service& entry = document.service[i];
    if (entry.id == id || entry.type == didcore::kServiceTypeTrustRegistry) {
      return i;
    }
  }
  return std::nullopt;
}

void PutService(json::Value& document, std::optional<std::size_t> index, const didcore::Service& entry) {
  json::Value encoded = json::Encode(entry);
  auto at = MemberIndex(document, kServiceKey);
  if (at && document.members()[*at].second.is_array()) {
    json::Value::Array& items = document.members()[*at].second.items();
    // The index comes from the record, so it must belong to the same text as the value. An index
    // past the end of the list appends instead of writing out of range.
    if (index && *index < items.size()) {
      items[*index] = std::move(encoded);
    } else {
      items.push_back(std::move(encoded));
    }
    return;
  }
  // No list yet (absent, or null, which the record reads as none).
  Put(document, kServiceKey, json::Value::MakeArray({std::move(encoded)}), {kAnchorKey, kHistoryKey});
}

std::string DocumentText(const json::Value& document) { return json::WriteIndented(document) + "\n"; }

}  // namespace quorvane::publish
