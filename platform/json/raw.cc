#include "platform/json/raw.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "platform/text/strings.h"

namespace quorvane::json {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Scanner walks valid JSON text; it never checks, only finds where things end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void Advance() {
    if (!AtEnd()) {
      ++pos_;
    }
  }
  void SkipBom() {
    if (text_.substr(pos_).starts_with(kBom)) {
      pos_ += kBom.size();
    }
  }
  void SkipSpace() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // SkipString moves past the string that starts here, its quotes included. The closing quote is found
  // with memchr, a backslash only looked for before it: strings as long as a document's base64 pass fast.
  void SkipString() {
    Advance();
    while (!AtEnd()) {
      const char* begin = text_.data() + pos_;
      const std::size_t left = text_.size() - pos_;
      const auto* quote = static_cast<const char*>(std::memchr(begin, '"', left));
      const std::size_t until = quote == nullptr ? left : static_cast<std::size_t>(quote - begin);
      const auto* escape = static_cast<const char*>(std::memchr(begin, '\\', until));
      if (escape == nullptr) {
        pos_ += quote == nullptr ? left : until + 1;
        return;
      }
      pos_ += static_cast<std::size_t>(escape - begin) + 1;
      Advance();  // the escaped character
    }
  }
  // SkipValue moves past the value that starts here.
  void SkipValue() {
    const char c = Peek();
    if (c == '"') {
      SkipString();
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (!AtEnd()) {
        const char d = text_[pos_];
        if (d == '"') {
          SkipString();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return;
        }
      }
      return;
    }
    constexpr std::string_view kEnds = ",}] \t\n\r";
    while (!AtEnd() && kEnds.find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
  }
  std::string_view Slice(std::size_t from) const {
    return from >= text_.size() ? std::string_view() : text_.substr(from, pos_ - from);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// KeyText decodes a key's quoted token as the reader does; plain ASCII needs no parse.
std::string KeyText(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  bool plain = true;
  for (const char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    return std::string(inner);
  }
  auto decoded = Parse(token);
  return decoded && decoded->is_string() ? decoded->text() : std::string(inner);
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  Scanner s(text);
  s.SkipBom();
  s.SkipSpace();
  if (s.Peek() != '{') {
    return std::nullopt;
  }
  s.Advance();
  // The members as the reader keeps them: each key once, at its first place, with its last value.
  std::vector<std::pair<std::string, std::string_view>> members;
  std::unordered_map<std::string, std::size_t> index;
  for (;;) {
    s.SkipSpace();
    if (s.AtEnd() || s.Peek() == '}' || s.Peek() != '"') {
      break;
    }
    const std::size_t key_start = s.pos();
    s.SkipString();
    std::string name = KeyText(s.Slice(key_start));
    s.SkipSpace();
    s.Advance();  // ':'
    s.SkipSpace();
    const std::size_t value_start = s.pos();
    s.SkipValue();
    const std::string_view value = s.Slice(value_start);
    if (auto [at, fresh] = index.try_emplace(name, members.size()); fresh) {
      members.emplace_back(std::move(name), value);
    } else {
      members[at->second].second = value;
    }
    s.SkipSpace();
    if (s.Peek() != ',') {
      break;
    }
    s.Advance();
  }
  std::optional<std::string_view> found;
  for (const auto& [k, v] : members) {
    if (k == key || text::EqualFoldASCII(k, key)) {
      found = v;
    }
  }
  return found;
}

}  // namespace quorvane::json
