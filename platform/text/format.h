// Printf-style formatting with the system's placeholders:
//   %s text, %d decimal, %q quoted text with backslash escapes, %v plain value (an error's text),
//   %w like %v (an error kept as cause), %T type name, %x/%X hex, %f/%.Nf fixed, %t bool, %c character, %%.
// Widths count characters (code points); a precision on a text cuts it to that many bytes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane::text {

// Anything with `std::string Text() const` (errors, for one) prints its text for %s, %v and %w.
template <class T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string>;
};

// FormatArg is one argument of Sprintf, held by reference for the duration of the call.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration };

  FormatArg(const char* s) : kind_(Kind::kString), str_(s == nullptr ? "" : s), type_("string") {}
  FormatArg(std::string_view s) : kind_(Kind::kString), str_(s), type_("string") {}
  FormatArg(const std::string& s) : kind_(Kind::kString), str_(s), type_("string") {}
  FormatArg(const std::filesystem::path& p) : kind_(Kind::kString), str_(p.native()), type_("string") {}
  FormatArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0), type_("bool") {}
  FormatArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)), type_("int32") {}
  template <std::signed_integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
  FormatArg(I v) : kind_(Kind::kInt), i_(static_cast<std::int64_t>(v)), type_("int") {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  FormatArg(U v) : kind_(Kind::kUint), u_(static_cast<std::uint64_t>(v)), type_("uint") {}
  template <std::floating_point F>
  FormatArg(F v) : kind_(Kind::kFloat), f_(static_cast<double>(v)), type_("float64") {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type_("time.Duration") {}
  template <HasText T>
  FormatArg(const T& v) : kind_(Kind::kString), owned_(v.Text()), type_("error") {
    str_ = owned_;
  }

  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view type() const { return type_; }

 private:
  Kind kind_;
  std::string_view str_;
  std::string owned_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string_view type_;
};

std::string Format(std::string_view format, std::span<const FormatArg* const> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Format(format, {});
  } else {
    const FormatArg held[] = {FormatArg(args)...};
    const FormatArg* ptrs[sizeof...(Args)];
    for (std::size_t i = 0; i < sizeof...(Args); ++i) {
      ptrs[i] = &held[i];
    }
    return Format(format, ptrs);
  }
}

// Quote gives s in double quotes with backslash escapes, as %q prints it.
std::string Quote(std::string_view s);

}  // namespace quorvane::text
