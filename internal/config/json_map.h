// JsonMap: a map of config.json that gives back on writing what reading found.
//
// config.json tells a map that was never made (written null) from an empty one (written {}), and a file may
// hold an entry written null. A plain std::map loses both, so a load-save round trip would change bytes that
// no one meant to change. JsonMap remembers them and otherwise is an ordinary std::map: lookups, iteration
// and changes see only real entries.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/json/binding.h"

namespace quorvane::config {

template <class V>
class JsonMap : public std::map<std::string, V> {
 public:
  using Base = std::map<std::string, V>;

  // A default JsonMap was never made: it is written null until it gets an entry or Make is called.
  JsonMap() = default;
  JsonMap(std::initializer_list<typename Base::value_type> entries) : Base(entries), made_(true) {}

  // Make marks the map as made, so that it is written {} even while empty.
  void Make() { made_ = true; }
  // IsNil is true for a map that was never made and holds nothing: it is written null.
  bool IsNil() const { return !made_ && this->empty() && null_entries_.empty(); }
  // IsEmpty is what a field left out when empty asks: no entries, real or null.
  bool IsEmpty() const { return this->empty() && null_entries_.empty(); }
  // NullEntries are the keys read with a JSON null value that no real entry has replaced since.
  std::set<std::string> NullEntries() const {
    std::set<std::string> out;
    for (const auto& key : null_entries_) {
      if (!this->contains(key)) {
        out.insert(key);
      }
    }
    return out;
  }

  json::Value ToJson() const {
    if (IsNil()) {
      return json::Value();
    }
    // Both sources are sorted; merge them so the keys come out sorted as one.
    json::Value::Object members;
    members.reserve(this->size() + null_entries_.size());
    auto real = this->begin();
    auto null = null_entries_.begin();
    while (real != this->end() || null != null_entries_.end()) {
      if (null == null_entries_.end() || (real != this->end() && real->first <= *null)) {
        if (null != null_entries_.end() && real->first == *null) {
          ++null;  // replaced by a real entry
        }
        members.emplace_back(real->first, json::Encode(real->second));
        ++real;
      } else {
        members.emplace_back(*null, json::Value());
        ++null;
      }
    }
    return json::Value::MakeObject(std::move(members));
  }

  static errors::Result<JsonMap> FromJson(const json::Value& in) {
    JsonMap out;
    if (in.is_null()) {
      return out;
    }
    if (!in.is_object()) {
      return std::unexpected(json::detail::Mismatch("", "object", in));
    }
    out.made_ = true;
    for (const auto& [key, item] : in.members()) {
      // A null record entry stays null; a null text reads as the empty text, as any null field does.
      if constexpr (json::detail::Record<V>) {
        if (item.is_null()) {
          out.erase(key);
          out.null_entries_.insert(key);
          continue;
        }
      }
      V value{};
      if (auto s = json::DecodeInto(item, value, key); !s) {
        return std::unexpected(std::move(s.error()));
      }
      out.null_entries_.erase(key);
      out.insert_or_assign(key, std::move(value));
    }
    return out;
  }

 private:
  bool made_ = false;
  std::set<std::string> null_entries_;
};

}  // namespace quorvane::config
