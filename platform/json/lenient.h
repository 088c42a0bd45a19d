// Lenient reading of replies that are only reported, never acted on (the test clients' probes): a reply that
// does not parse as an object reads as an empty one, texts come only from strings and flags only from true.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace quorvane::json {

// ObjectOrEmpty parses `text` as a JSON object; a parse failure or another kind of value gives an empty object.
Value ObjectOrEmpty(std::string_view text);

// TrueAt holds only when the member `key` of `object` is JSON true. (Value::StringAt is its text twin.)
bool TrueAt(const Value& object, std::string_view key);

// ValueText is a value shown as it is, whatever its kind: a string's content, a number's literal, "true" or
// "false", arrays and objects as compact JSON, and "<nil>" for null or for no value at all (null pointer).
std::string ValueText(const Value* value);

}  // namespace quorvane::json
