/*
 * Turns untidy replies into something printable: failures become an empty object, false or "<nil>"
 * instead of errors.
 */
#include "platform/json/lenient.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quorvane::json {

Value ObjectOrEmpty(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed || !parsed->is_object()) {
    return Value::MakeObject();
  }
  return std::move(*parsed);
}

bool TrueAt(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  // The string "true" and the number 1 do not count, and a missing key, for which Find gives a
  // null pointer, is false.
  return v != nullptr && v->is_bool() && v->bool_value();
}

std::string ValueText(const Value* value) {
  if (value == nullptr || value->is_null()) {
    return "<nil>";
  }
  switch (value->kind()) {
    case Kind::kBool:
      return value->bool_value() ? "true" : "false";
    case Kind::kNumber:
    case Kind::kString:
      return value->text();
    default:
      return WriteCompact(*value, false);
  }
}

}  // namespace quorvane::json
