/*
 * Builds, looks up, changes and compares JSON values. A factory starts from a null Value, sets its
 * kind and fills the field that kind uses; numbers and strings share text_, so the readers here
 * test the kind before using it. Numbers stay literals and are parsed afresh on each numeric read.
 * Object members sit in a vector in the order given, and lookups scan it from the front.
 */
#include "platform/json/value.h"

#include <charconv>
#include <cmath>

namespace quorvane::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(std::int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(std::uint64_t n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::StringArray(std::initializer_list<std::string_view> items) {
  Array out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    // Copies the viewed text into an owned string, so the caller's characters need not outlive the
    // call.
    out.push_back(String(std::string(item)));
  }
  return MakeArray(std::move(out));
}

Value Value::MakeObject(Object members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// The first match wins if a key is repeated. The pointer goes into members_, so adding or erasing
// members can leave it dangling.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

// A value that is not an object, null included, first becomes an empty one and loses its former
// content. An existing key keeps its place and gets only the new value. The reference goes into
// members_, so a later append can invalidate it.
Value& Value::Set(std::string key, Value v) {
  if (kind_ != Kind::kObject) {
    *this = MakeObject();
  }
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

bool Value::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

std::string_view Value::StringAt(std::string_view key) const {
  const Value* v = Find(key);
  // Numbers fill text_ too, hence the kind test: in {"n":5}, key n gives an empty view, not 5.
  if (v == nullptr || !v->is_string()) {
    return {};
  }
  return v->text();
}

namespace {

// Wants an optional minus and then at least one digit, so "-", "1.0" and "1e3" are refused.
bool IsIntegerLiteral(std::string_view s) {
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber || !IsIntegerLiteral(text_)) {
    return std::nullopt;
  }
  std::int64_t out = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  // Overflow sets ec: 9223372036854775808, one past the largest int64, gives nullopt here but is
  // read by AsUint64.
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::uint64_t> Value::AsUint64() const {
  // IsIntegerLiteral refuses empty text, so text_[0] exists by the time it is read. The minus test
  // turns away "-0" as well.
  if (kind_ != Kind::kNumber || !IsIntegerLiteral(text_) || text_[0] == '-') {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) {
    return std::nullopt;
  }
  double out = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  // from_chars also reads "inf" and "nan", which Number would accept unchecked, so isfinite
  // refuses them. 1e999 is out of range and fails on ec.
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size() || !std::isfinite(out)) {
    return std::nullopt;
  }
  return out;
}

bool Equal(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) {
    return false;
  }
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kString:
      return a.text_ == b.text_;
    case Kind::kNumber: {
      if (a.text_ == b.text_) {
        return true;
      }
      // Different spellings are compared as doubles, so 1.50 equals 1.5. A literal with no finite
      // double, such as 1e999, equals only the same text.
      auto x = a.AsDouble();
      auto y = b.AsDouble();
      return x && y && *x == *y;
    }
    case Kind::kArray:
      if (a.items_.size() != b.items_.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.items_.size(); ++i) {
        if (!Equal(a.items_[i], b.items_[i])) {
          return false;
        }
      }
      return true;
    case Kind::kObject:
      if (a.members_.size() != b.members_.size()) {
        return false;
      }
      for (const auto& [k, v] : a.members_) {
        // Lookup by key makes member order irrelevant. Provided keys are unique, the size check
        // above rules out extra members in b.
        const Value* other = b.Find(k);
        if (other == nullptr || !Equal(v, *other)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

}  // namespace quorvane::json
