// A JSON value that keeps what it was given: numbers as their literal text, object members in order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null

  static Value Bool(bool b);
  // Number takes the literal as written ("1.50", "-0", "12345678901234567890"); the caller checks the syntax.
  static Value Number(std::string literal);
  static Value Int(std::int64_t v);
  static Value Uint(std::uint64_t v);
  static Value String(std::string s);
  static Value MakeArray(Array items = {});
  // StringArray is an array of these strings, in order.
  static Value StringArray(std::initializer_list<std::string_view> items);
  static Value MakeObject(Object members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool bool_value() const { return bool_; }
  // For a number, the literal; for a string, its content.
  const std::string& text() const { return text_; }
  // TakeText moves the text out (a string's content may be a document's size), leaving it empty.
  std::string TakeText() { return std::move(text_); }
  const Array& items() const { return items_; }
  Array& items() { return items_; }
  const Object& members() const { return members_; }
  Object& members() { return members_; }

  // Find gives the member with exactly this key, or null. Objects read from text hold each key once.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Set replaces the member with this key, or appends it.
  Value& Set(std::string key, Value v);
  bool Erase(std::string_view key);
  // Convenience readers: the string at key, or empty when absent or not a string.
  std::string_view StringAt(std::string_view key) const;

  // Numeric views of a number literal; nullopt when the literal does not fit.
  std::optional<std::int64_t> AsInt64() const;
  std::optional<std::uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;

  // Equal compares by value: objects as sets of members, numbers by value, strings byte for byte.
  friend bool Equal(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  Array items_;
  Object members_;
};

// KindName is the text used in messages: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

}  // namespace quorvane::json
