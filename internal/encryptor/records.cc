/*
 * Turns the records of an encrypted document into JSON text and back. The field lists in the
 * record types drive the encoding, while signatures, whose shape isn't fixed, pass through
 * SignatureObject. ParseBundle uses it too, so a signature has the same form whether it came from
 * a sidecar or a payload.
 */
#include "internal/encryptor/records.h"

#include <algorithm>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quorvane::encryptor {
namespace {

// Generic reorders and converts in place; false when a number does not fit a double.
bool Generic(json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber: {
      auto d = v.AsDouble();
      if (!d) {
        return false;
      }
      // Writing the double back drops the original spelling: 1.50 becomes 1.5 and 1e2 becomes 100.
      v = json::Encode(*d);
      return true;
    }
    case json::Kind::kArray:
      for (json::Value& item : v.items()) {
        if (!Generic(item)) {
          return false;
        }
      }
      return true;
    case json::Kind::kObject:
      // The sort is stable, so members with equal names keep their order.
      std::ranges::stable_sort(v.members(), {}, &json::Value::Member::first);
      for (auto& member : v.members()) {
        if (!Generic(member.second)) {
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::string MarshalMeta(const Meta& meta) { return json::WriteIndented(json::Encode(meta)) + "\n"; }

errors::Result<Meta> ParseMeta(std::string_view text) { return json::DecodeText<Meta>(text); }

std::optional<json::Value> SignatureObject(const json::Value& parsed) {
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  // Works on a copy: the caller's value stays as it was, and a half-converted copy is dropped on
  // failure.
  json::Value out = parsed;
  if (!Generic(out)) {
    return std::nullopt;
  }
  return out;
}

std::string MarshalBundle(const Bundle& bundle) { return json::WriteCompact(json::Encode(bundle)); }

std::optional<Bundle> ParseBundle(std::string_view payload) {
  auto bundle = json::DecodeText<Bundle>(payload);
  if (!bundle) {
    return std::nullopt;
  }
  // Null means no signature and is accepted; any other non-object makes the whole payload no
  // bundle.
  if (!bundle->signature.is_null()) {
    auto signature = SignatureObject(bundle->signature);
    if (!signature) {
      return std::nullopt;
    }
    bundle->signature = std::move(*signature);
  }
  return std::move(*bundle);
}

std::string MarshalSignature(const json::Value& signature) {
  return json::Write(signature, {.indent = true, .escape_html = true, .sort_keys = true}) + "\n";
}

}  // namespace quorvane::encryptor
