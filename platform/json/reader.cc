#include "platform/json/reader.h"
#include "platform/text/utf8.h"
#include "platform/text/hex.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvane::json {
namespace {

// String values from this size on are read apart from the parser (see Prepared); kNoCuts reads none so.
constexpr std::size_t kCutFrom = 4096;
constexpr std::size_t kNoCuts = std::numeric_limits<std::size_t>::max();

// Reads "\uXXXX" at s[i]; gives the code unit or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') {
    return -1;
  }
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = text::HexDigitValue(s[i + k]);
    if (h < 0) {
      return -1;
    }
    v = v * 16 + h;
  }
  return v;
}

// IsNumberLiteral checks the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
    }
    return i > start;
  };
  if (i < s.size() && s[i] == '-') {
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == s.size();
}

// AppendUtf8 appends the UTF-8 form of a code point below 0x110000.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// DecodeString reads the string literal whose content starts at in[i] as the parser would read it after
// Prepare (bad bytes and lone surrogates as U+FFFD), in room for `size_hint` bytes to begin with; `end` is
// then past its closing quote. None when the parser would refuse it (a control character, an unknown
// escape, a missing quote): the parser then sees it and says where.
std::optional<std::string> DecodeString(std::string_view in, std::size_t i, std::size_t size_hint, std::size_t& end) {
  std::string out;
  out.reserve(size_hint);
  while (i < in.size()) {
    // Runs of plain ASCII go over at once.
    std::size_t run = i;
    while (run < in.size() && static_cast<unsigned char>(in[run]) >= 0x20 && static_cast<unsigned char>(in[run]) < 0x80 &&
           in[run] != '"' && in[run] != '\\') {
      ++run;
    }
    out.append(in.substr(i, run - i));
    i = run;
    if (i == in.size()) {
      return std::nullopt;
    }
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"') {
      end = i + 1;
      return out;
    }
    if (c < 0x20) {
      return std::nullopt;
    }
    if (c >= 0x80) {
      if (const std::size_t n = text::Utf8SequenceLength(in, i); n > 0) {
        out.append(in.substr(i, n));
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    // A backslash.
    if (i + 1 >= in.size()) {
      return std::nullopt;
    }
    const char e = in[i + 1];
    const char* plain = nullptr;
    switch (e) {
      case '"': plain = "\""; break;
      case '\\': plain = "\\"; break;
      case '/': plain = "/"; break;
      case 'b': plain = "\b"; break;
      case 'f': plain = "\f"; break;
      case 'n': plain = "\n"; break;
      case 'r': plain = "\r"; break;
      case 't': plain = "\t"; break;
      default: break;
    }
    if (plain != nullptr) {
      out += *plain;
      i += 2;
      continue;
    }
    if (e != 'u') {
      return std::nullopt;
    }
    const int unit = EscapedUnit(in, i);
    if (unit < 0) {
      return std::nullopt;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(in, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(low) - 0xDC00));
        i += 12;
      } else {
        AppendUtf8(out, 0xFFFD);
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
      i += 6;
    } else {
      AppendUtf8(out, static_cast<std::uint32_t>(unit));
      i += 6;
    }
  }
  return std::nullopt;
}

// FollowedByColon tells whether the next byte after in[i] that is not white space is ':' (the string before
// it is a key).
bool FollowedByColon(std::string_view in, std::size_t i) {
  while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) {
    ++i;
  }
  return i < in.size() && in[i] == ':';
}

// PlainStringEnd gives the place of the closing quote of the string literal whose content starts at in[i]
// when that content reads as itself (no escape, no control character, only whole UTF-8 sequences); npos
// when it does not, or the text ends first.
std::size_t PlainStringEnd(std::string_view in, std::size_t i) {
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"') {
      return i;
    }
    if (c < 0x20 || c == '\\') {
      return std::string_view::npos;
    }
    if (c < 0x80) {
      ++i;
    } else if (const std::size_t n = text::Utf8SequenceLength(in, i); n > 0) {
      i += n;
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Prepared input: the text with bad UTF-8 and lone surrogates replaced, and every number literal in order.
// A long string value is read here and left out of the text as "": the parser would take each of its
// bytes one at a time into two buffers of its own, a document-sized copy each.
struct Prepared {
  std::string text;
  std::deque<std::string> numbers;
  struct Cut {
    std::size_t index;  // among the text's strings, keys included, from 0
    std::string text;
  };
  std::vector<Cut> cuts;
  // When the text's own buffer may be taken: the first long string that reads as itself, left where it
  // is, whose cut is filled from that buffer once the text has been prepared.
  struct InPlace {
    std::size_t cut;    // its place in `cuts`
    std::size_t begin;  // where its content starts in the text
    std::size_t size;
  };
  std::optional<InPlace> in_place;
};

// Prepare reads `in`; with `may_take`, the first long string that reads as itself is not copied but noted
// as `in_place`, for the caller to take from the text's own buffer.
Prepared Prepare(std::string_view in, std::size_t cut_from, bool may_take = false) {
  Prepared p;
  p.text.reserve(in.size());
  bool in_string = false;
  std::size_t strings = 0;
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') {
        const std::size_t index = strings++;
        if (may_take && !p.in_place && in.size() - i > cut_from) {
          // Such a string is what the parser would read, byte for byte: it may stay where it is.
          if (const std::size_t close = PlainStringEnd(in, i + 1);
              close != std::string_view::npos && close - (i + 1) >= cut_from && !FollowedByColon(in, close + 1)) {
            p.in_place = Prepared::InPlace{.cut = p.cuts.size(), .begin = i + 1, .size = close - (i + 1)};
            p.cuts.push_back({index, std::string()});
            p.text += "\"\"";
            i = close + 1;
            continue;
          }
        }
        if (in.size() - i > cut_from) {
          // The first quote is where the string ends unless an escaped one comes first: a lower bound.
          const auto* close = static_cast<const char*>(std::memchr(in.data() + i + 1, '"', in.size() - i - 1));
          const std::size_t until = close == nullptr ? 0 : static_cast<std::size_t>(close - (in.data() + i + 1));
          std::size_t end = 0;
          if (until >= cut_from) {
            if (auto decoded = DecodeString(in, i + 1, until, end);
                decoded && decoded->size() >= cut_from && !FollowedByColon(in, end)) {
              p.cuts.push_back({index, std::move(*decoded)});
              p.text += "\"\"";
              i = end;
              continue;
            }
          }
        }
        in_string = true;
        p.text += c;
        ++i;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t j = i;
        while (j < in.size() && (in[j] == '-' || in[j] == '+' || in[j] == '.' || in[j] == 'e' ||
                                 in[j] == 'E' || (in[j] >= '0' && in[j] <= '9'))) {
          ++j;
        }
        std::string_view literal = in.substr(i, j - i);
        if (IsNumberLiteral(literal)) {
          // The parser sees a zero padded to the same width, so it never converts (or overflows on) the
          // number and positions in its messages stay those of the input.
          p.numbers.emplace_back(literal);
          p.text += '0';
          p.text.append(literal.size() - 1, ' ');
        } else {
          p.text.append(literal);
        }
        i = j;
      } else {
        // The parser takes a NUL byte for the end of the text, which would accept "{}" followed by a NUL
        // and anything at all; as another byte that is never JSON it is refused where it stands.
        p.text += c == '\0' ? '\x01' : c;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      p.text += c;
      ++i;
    } else if (c == '\\') {
      int unit = EscapedUnit(in, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = EscapedUnit(in, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          p.text.append(in.substr(i, 12));
          i += 12;
        } else {
          p.text += "\\ufffd";
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        p.text += "\\ufffd";
        i += 6;
      } else if (i + 1 < in.size()) {
        p.text.append(in.substr(i, 2));
        i += 2;
      } else {
        p.text += c;
        ++i;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      p.text += c;
      ++i;
    } else if (std::size_t n = text::Utf8SequenceLength(in, i); n > 0) {
      p.text.append(in.substr(i, n));
      i += n;
    } else {
      p.text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return p;
}

// Builds Values from the parser's events.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::deque<std::string>* numbers, std::vector<Prepared::Cut>* cuts) : numbers_(numbers), cuts_(cuts) {}

  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value::Bool(v)); }
  bool number_integer(number_integer_t) override { return PutNumber(); }
  bool number_unsigned(number_unsigned_t) override { return PutNumber(); }
  bool number_float(number_float_t, const string_t&) override { return PutNumber(); }
  bool string(string_t& v) override {
    if (next_cut_ < cuts_->size() && (*cuts_)[next_cut_].index == strings_++) {
      return Put(Value::String(std::move((*cuts_)[next_cut_++].text)));
    }
    return Put(Value::String(std::move(v)));
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return Open(Value::MakeObject()); }
  bool key(string_t& k) override {
    ++strings_;
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::MakeArray()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    last_token_ = last_token;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  // The text the parser quotes in its message as what it read last.
  const std::string& last_token() const { return last_token_; }
  Value Take() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;  // built once an object grows past a few keys
  };

  bool PutNumber() {
    if (numbers_->empty()) {
      // Only a malformed literal that the parser reads in pieces gets here; the parse fails right after.
      return Put(Value::Number("0"));
    }
    Value v = Value::Number(std::move(numbers_->front()));
    numbers_->pop_front();
    return Put(std::move(v));
  }

  bool Open(Value v) {
    if (frames_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    frames_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }

  bool Close() {
    Value done = std::move(frames_.back().value);
    frames_.pop_back();
    return Put(std::move(done));
  }

  bool Put(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.items().push_back(std::move(v));
      return true;
    }
    auto& members = f.value.members();
    constexpr std::size_t kIndexFrom = 16;
    if (members.size() >= kIndexFrom && f.index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        f.index.emplace(members[i].first, i);
      }
    }
    if (!f.index.empty()) {
      auto [it, fresh] = f.index.emplace(f.key, members.size());
      if (!fresh) {
        members[it->second].second = std::move(v);
        return true;
      }
    } else {
      for (auto& [k, existing] : members) {
        if (k == f.key) {
          existing = std::move(v);
          return true;
        }
      }
    }
    members.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  std::deque<std::string>* numbers_;
  std::vector<Prepared::Cut>* cuts_;
  std::size_t next_cut_ = 0;
  std::size_t strings_ = 0;  // strings met so far, keys included
  std::vector<Frame> frames_;
  Value root_;
  bool too_deep_ = false;
  std::string error_;
  std::string last_token_;
};

// Turns the parser's message into one line: "line 3, column 5: syntax error while parsing ...". The excerpt
// of the input it quotes (`last_token`, which may hold anything, quotes too) is left out: the text keeps to
// what the parser says.
std::string DescribeParseError(const std::string& what, const std::string& last_token) {
  std::string_view s = what;
  auto pos = s.find("parse error at ");
  if (pos != std::string_view::npos) {
    s.remove_prefix(pos + 15);
  } else if (auto close = s.find("] "); close != std::string_view::npos) {
    s.remove_prefix(close + 2);
  }
  std::string out(s);
  if (auto lr = out.find("; last read: '" + last_token + "'"); lr != std::string::npos) {
    out.erase(lr, 15 + last_token.size());
  } else if (lr = out.find("; last read: '"); lr != std::string::npos) {
    out.erase(lr);
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  return out;
}

// Parsed runs the parser over a prepared text. None when it refused the text and what it said must be
// learnt from the text read again without cuts, which alone names the place in the text as given.
std::optional<errors::Result<Value>> Parsed(Prepared& p, bool whole) {
  const bool cut = !p.cuts.empty();
  Builder builder(&p.numbers, &p.cuts);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(p.text, &builder, nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& ex) {
    if (cut) {
      return std::nullopt;
    }
    return errors::Fail(std::string("invalid JSON: ") + ex.what());
  }
  if (ok) {
    return builder.Take();
  }
  if (cut) {
    return std::nullopt;
  }
  if (builder.too_deep()) {
    return errors::Failf("invalid JSON: exceeded max depth of %d", kMaxDepth);
  }
  if (!builder.error().empty()) {
    return errors::Fail("invalid JSON at " + DescribeParseError(builder.error(), builder.last_token()));
  }
  return errors::Fail("invalid JSON");
}

// Read parses the first value of `text`; `whole` also requires nothing but white space after it. String
// values of `cut_from` bytes or more are read apart from the parser.
errors::Result<Value> Read(std::string_view text, bool whole, std::size_t cut_from) {
  Prepared p = Prepare(text, cut_from);
  if (auto parsed = Parsed(p, whole)) {
    return std::move(*parsed);
  }
  return Read(text, whole, kNoCuts);
}

// ReadTaking is Read of a text the caller gives up: its first long string that reads as itself becomes
// the string's value in the same buffer, moved to its front, rather than a copy beside it. A text that
// holds mostly one such string (a long name) is then held once, not twice.
errors::Result<Value> ReadTaking(std::string text, bool whole, std::size_t cut_from) {
  Prepared p = Prepare(text, cut_from, /*may_take=*/true);
  if (!p.in_place) {
    if (auto parsed = Parsed(p, whole)) {
      return std::move(*parsed);
    }
    return Read(text, whole, kNoCuts);
  }
  if (p.text.capacity() - p.text.size() > p.text.size()) {
    p.text.shrink_to_fit();  // room was made for the whole text, most of which stays where it is
  }
  // What the text becomes should the parser refuse it: the string's bytes, which may be any UTF-8, as
  // plain letters of the same length. The parser counts bytes and says nothing of a string it reads, so
  // it says the same of both.
  const Prepared::InPlace at = *p.in_place;
  std::string before = text.substr(0, at.begin);
  std::string after = text.substr(at.begin + at.size);
  std::memmove(text.data(), text.data() + at.begin, at.size);
  text.resize(at.size);
  p.cuts[at.cut].text = std::move(text);
  if (auto parsed = Parsed(p, whole)) {
    return std::move(*parsed);
  }
  p = Prepared();
  before.append(at.size, 'a');
  before += after;
  after = std::string();
  return Read(before, whole, kNoCuts);
}

}  // namespace

errors::Result<Value> Parse(std::string_view text) { return Read(text, true, kCutFrom); }

errors::Result<Value> ParseFirst(std::string_view text) { return Read(text, false, kCutFrom); }

errors::Result<Value> ParseTaking(std::string text) { return ReadTaking(std::move(text), true, kCutFrom); }

namespace detail {

errors::Result<Value> ParseTakingCutting(std::string text, std::size_t cut_from) {
  return ReadTaking(std::move(text), true, cut_from == 0 ? 1 : cut_from);
}

errors::Result<Value> ParseCutting(std::string_view text, std::size_t cut_from) {
  return Read(text, true, cut_from == 0 ? 1 : cut_from);
}

}  // namespace detail

}  // namespace quorvane::json
