// Binding of records to JSON values.
//
// A record lists its fields once, in the order they are written:
//
//   struct Profile {
//     std::string did;
//     std::optional<std::string> grant;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Field("did", &Profile::did), json::Field("grant", &Profile::grant, json::kOmitEmpty)};
//     }
//   };
//
// Reading matches each key exactly first and then without regard to ASCII case, ignores unknown keys, and
// reads null as "leave empty". Writing gives fields in record order, leaving out empty ones marked kOmitEmpty;
// maps are written with sorted keys. Other types take part through a Codec<T> specialisation or members
// `json::Value ToJson() const` and `static errors::Result<T> FromJson(const json::Value&)`.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"

namespace quorvane::json {

inline constexpr unsigned kOmitEmpty = 1;

// One entry of a record's field table. The member pointer serves both directions: Encode reads
// v.*member and DecodeInto writes out.*member.
template <class C, class M>
struct FieldSpec {
  // A view, not a copy: the characters must outlive the spec, as those of a string literal do.
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member, unsigned flags = 0) {
  return {name, member, flags};
}

// Codec<T> may be specialised for types that are neither records nor built in.
template <class T>
struct Codec;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class Cmp, class A>
struct IsStringMap<std::map<std::string, T, Cmp, A>> : std::true_type {};

template <class T>
concept Record = requires { T::JsonFields(); };
// The return types must match exactly; a ToJson that returns a reference to a Value does not
// satisfy this.
template <class T>
concept SelfCoded = requires(const T& t, const Value& v) {
  { t.ToJson() } -> std::same_as<Value>;
  { T::FromJson(v) } -> std::same_as<errors::Result<T>>;
};
// The general Codec is declared but not defined, so for a type without a specialisation these
// expressions are invalid and the concept is simply false.
template <class T>
concept HasCodec = requires(const T& t, const Value& v) {
  { Codec<T>::Encode(t) } -> std::same_as<Value>;
  { Codec<T>::Decode(v) } -> std::same_as<errors::Result<T>>;
};

std::string FloatLiteral(double v);
errors::Error Mismatch(std::string_view path, std::string_view want, const Value& got);
std::string JoinPath(std::string_view path, std::string_view key);

}  // namespace detail

template <class T>
Value Encode(const T& v);
template <class T>
errors::Status DecodeInto(const Value& in, T& out, std::string_view path = "");

// IsEmpty says whether kOmitEmpty leaves the value out: false, 0, "", empty lists and maps, absent optionals.
// Records are never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Negative zero equals 0 and is left out as well; NaN does not and is kept, to be written as
    // null.
    return v == 0;
  } else if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, Value>) {
    return v.is_null();
  } else if constexpr (detail::IsOptional<T>::value) {
    // Only absence counts here. An optional that holds an empty list is not empty, which keeps
    // "not set" apart from "set to nothing".
    return !v.has_value();
  } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (requires { v.IsEmpty(); }) {
    return v.IsEmpty();
  } else {
    return false;
  }
}

// Picks the JSON form from the type at compile time, and the first matching branch wins. The order
// carries meaning: bool stands before the integers because it is itself an integral type, and a
// Codec goes before ToJson, which goes before JsonFields.
template <class T>
Value Encode(const T& v) {
  if constexpr (std::same_as<T, Value>) {
    return v;
  } else if constexpr (std::same_as<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value::Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Unsigned values have their own path so that those above the signed 64-bit maximum, such as
    // 18446744073709551615, keep their value.
    return Value::Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Number(detail::FloatLiteral(static_cast<double>(v)));
  } else if constexpr (std::same_as<T, std::string>) {
    return Value::String(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    // An absent optional becomes null here; it disappears from a record only if its field has
    // kOmitEmpty.
    return v.has_value() ? Encode(*v) : Value();
  } else if constexpr (detail::IsVector<T>::value) {
    Value::Array items;
    items.reserve(v.size());
    for (const auto& item : v) {
      items.push_back(Encode(item));
    }
    return Value::MakeArray(std::move(items));
  } else if constexpr (detail::IsStringMap<T>::value) {
    Value::Object members;
    members.reserve(v.size());
    // The sorted output comes from the map's own iteration order, so a map with another comparator
    // is written in that comparator's order.
    for (const auto& [k, item] : v) {
      members.emplace_back(k, Encode(item));
    }
    return Value::MakeObject(std::move(members));
  } else if constexpr (detail::HasCodec<T>) {
    return Codec<T>::Encode(v);
  } else if constexpr (detail::SelfCoded<T>) {
    return v.ToJson();
  } else if constexpr (detail::Record<T>) {
    Value::Object members;
    std::apply(
        [&](const auto&... field) {
          // The return inside this lambda skips one field, not the rest. The comma fold below
          // calls it from left to right, which gives the members their record order.
          auto one = [&](const auto& f) {
            const auto& member = v.*(f.member);
            if ((f.flags & kOmitEmpty) != 0 && IsEmpty(member)) {
              return;
            }
            members.emplace_back(std::string(f.name), Encode(member));
          };
          (one(field), ...);
        },
        T::JsonFields());
    return Value::MakeObject(std::move(members));
  } else {
    // The condition depends on T, so the assertion fires only when a type reaches this branch, not
    // when the template is merely parsed.
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

// Reads into an existing object and returns the first error with the path to it. A failed record
// may already have some fields set, while lists and maps are built aside and replace the old
// content only on success. Callers that need all or nothing should go through Decode, which drops
// the partial result.
template <class T>
errors::Status DecodeInto(const Value& in, T& out, std::string_view path) {
  if constexpr (std::same_as<T, Value>) {
    out = in;
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    // Must come before the general null handling below, which would leave an old value in place
    // instead of resetting it.
    if (in.is_null()) {
      out.reset();
      return {};
    }
    // Starts from a fresh value, so nothing of an earlier one is merged in, and a failure leaves
    // out as it was.
    typename T::value_type inner{};
    if (auto s = DecodeInto(in, inner, path); !s) {
      return s;
    }
    out = std::move(inner);
    return {};
  } else {
    // Null empties lists and maps but leaves scalars, strings and records as they were, so
    // defaults survive. It returns before the custom branches, so neither Codec<T>::Decode nor
    // FromJson is handed a null from here.
    if (in.is_null()) {
      if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
        out.clear();
      }
      return {};
    }
    if constexpr (std::same_as<T, bool>) {
      if (!in.is_bool()) {
        return errors::Fail(detail::Mismatch(path, "bool", in));
      }
      out = in.bool_value();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      if (!in.is_number()) {
        return errors::Fail(detail::Mismatch(path, "number", in));
      }
      if constexpr (std::is_signed_v<T>) {
        auto n = in.AsInt64();
        // Two checks in one: no value means the number is not a signed 64-bit integer, and the
        // limits catch narrower types. For a 32-bit int, 99999999999 passes the first and fails
        // the second.
        if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
          return errors::Fail(detail::Mismatch(path, "integer", in));
        }
        out = static_cast<T>(*n);
      } else {
        auto n = in.AsUint64();
        // The upper limit is enough, as n is unsigned. For std::uint8_t, 255 is stored and 256 is
        // refused.
        if (!n || *n > std::numeric_limits<T>::max()) {
          return errors::Fail(detail::Mismatch(path, "unsigned integer", in));
        }
        out = static_cast<T>(*n);
      }
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      auto d = in.is_number() ? in.AsDouble() : std::nullopt;
      if (!d) {
        return errors::Fail(detail::Mismatch(path, "number", in));
      }
      out = static_cast<T>(*d);
      return {};
    } else if constexpr (std::same_as<T, std::string>) {
      if (!in.is_string()) {
        return errors::Fail(detail::Mismatch(path, "string", in));
      }
      out = in.text();
      return {};
    } else if constexpr (detail::IsVector<T>::value) {
      if (!in.is_array()) {
        return errors::Fail(detail::Mismatch(path, "array", in));
      }
      T items;
      items.reserve(in.items().size());
      for (std::size_t i = 0; i < in.items().size(); ++i) {
        typename T::value_type item{};
        // The index joins the path without a dot, so a bad id in the first element of keys is
        // reported as "keys[0].id".
        std::string sub = std::string(path) + "[" + std::to_string(i) + "]";
        if (auto s = DecodeInto(in.items()[i], item, sub); !s) {
          return s;
        }
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return {};
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (!in.is_object()) {
        return errors::Fail(detail::Mismatch(path, "object", in));
      }
      T map;
      // Map keys are data, so they are taken as spelled, with no case folding: "a" and "A" make
      // two entries.
      for (const auto& [k, item] : in.members()) {
        typename T::mapped_type value{};
        if (auto s = DecodeInto(item, value, detail::JoinPath(path, k)); !s) {
          return s;
        }
        map.insert_or_assign(k, std::move(value));
      }
      out = std::move(map);
      return {};
    } else if constexpr (detail::HasCodec<T> || detail::SelfCoded<T>) {
      // The lambda is called at once so that got can be initialised from either branch; a Codec is
      // preferred when a type has both.
      errors::Result<T> got = [&] {
        if constexpr (detail::HasCodec<T>) {
          return Codec<T>::Decode(in);
        } else {
          return T::FromJson(in);
        }
      }();
      if (!got) {
        if (path.empty()) {
          return errors::Fail(std::move(got.error()));
        }
        // A custom reader is not given the path, so it is added here. At the top level there is
        // none to add and the error passes unchanged.
        return errors::Fail(errors::Wrap(std::move(got.error()), "field " + text::Quote(path)));
      }
      out = std::move(*got);
      return {};
    } else if constexpr (detail::Record<T>) {
      if (!in.is_object()) {
        return errors::Fail(detail::Mismatch(path, "object", in));
      }
      constexpr auto fields = T::JsonFields();
      // Goes through the keys of the input, not the fields of the record, so a missing key leaves
      // its field untouched. Exactness chooses the field for a key, not the winner between two
      // keys: with {"version":"a","VERSION":"b"} both reach version and the later "b" stays.
      // Nested records are read into the same member, so two such keys merge their fields.
      for (const auto& [key, item] : in.members()) {
        // Exact name first, then the first field whose name matches without regard to case.
        bool done = false;
        errors::Status status;
        auto try_field = [&](const auto& f, bool exact) {
          // Once a field has taken the key, the remaining calls of both passes do nothing;
          // otherwise an exact match would be read again in the pass without case.
          if (done) {
            return;
          }
          if (exact ? f.name == key : text::EqualFoldASCII(f.name, key)) {
            done = true;
            // The path uses the record's spelling, not the input's: a bad "Count" is reported as
            // field "count".
            status = DecodeInto(item, out.*(f.member), detail::JoinPath(path, f.name));
          }
        };
        // The exact pass has to finish over the whole record before the folded one starts, or an
        // earlier field differing only in case could take the key.
        std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
        std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
        // An unknown key matches no field, so status keeps its initial success and the key is
        // ignored.
        if (!status) {
          return status;
        }
      }
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
  }
}

// Decode reads a T from a value.
template <class T>
errors::Result<T> Decode(const Value& in) {
  // Braces zero the plain members that have no initialiser, so keys absent from the input give
  // defined values.
  T out{};
  if (auto s = DecodeInto(in, out); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

// DecodeText parses text and reads a T from it.
template <class T>
errors::Result<T> DecodeText(std::string_view text) {
  auto v = Parse(text);
  if (!v) {
    return std::unexpected(std::move(v.error()));
  }
  return Decode<T>(*v);
}

}  // namespace quorvane::json
