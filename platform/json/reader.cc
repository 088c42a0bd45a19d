#include "platform/json/reader.h"
#include "platform/text/utf8.h"
#include "platform/text/hex.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <unordered_map>

namespace quorvane::json {
namespace {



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

// Prepared input: the text with bad UTF-8 and lone surrogates replaced, and every number literal in order.
struct Prepared {
  std::string text;
  std::deque<std::string> numbers;
};

Prepared Prepare(std::string_view in) {
  Prepared p;
  p.text.reserve(in.size());
  bool in_string = false;
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') {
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
  explicit Builder(std::deque<std::string>* numbers) : numbers_(numbers) {}

  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value::Bool(v)); }
  bool number_integer(number_integer_t) override { return PutNumber(); }
  bool number_unsigned(number_unsigned_t) override { return PutNumber(); }
  bool number_float(number_float_t, const string_t&) override { return PutNumber(); }
  bool string(string_t& v) override { return Put(Value::String(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return Open(Value::MakeObject()); }
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::MakeArray()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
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
  std::vector<Frame> frames_;
  Value root_;
  bool too_deep_ = false;
  std::string error_;
};

// Turns the parser's message into one line: "line 3, column 5: syntax error while parsing ...".
std::string DescribeParseError(const std::string& what) {
  std::string_view s = what;
  auto pos = s.find("parse error at ");
  if (pos != std::string_view::npos) {
    s.remove_prefix(pos + 15);
  } else if (auto close = s.find("] "); close != std::string_view::npos) {
    s.remove_prefix(close + 2);
  }
  std::string out(s);
  // The excerpt of the input the parser quotes may hold anything; keep the text to what it says.
  if (auto lr = out.find("; last read: '"); lr != std::string::npos) {
    auto end = out.find("'", lr + 14);
    while (end != std::string::npos && end + 1 < out.size() && out[end + 1] != ';') {
      end = out.find("'", end + 1);
    }
    out.erase(lr, end == std::string::npos ? std::string::npos : end + 1 - lr);
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  return out;
}

// Read parses the first value of `text`; `whole` also requires nothing but white space after it.
errors::Result<Value> Read(std::string_view text, bool whole) {
  Prepared p = Prepare(text);
  Builder builder(&p.numbers);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(p.text, &builder, nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& ex) {
    return errors::Fail(std::string("invalid JSON: ") + ex.what());
  }
  if (ok) {
    return builder.Take();
  }
  if (builder.too_deep()) {
    return errors::Failf("invalid JSON: exceeded max depth of %d", kMaxDepth);
  }
  if (!builder.error().empty()) {
    return errors::Fail("invalid JSON at " + DescribeParseError(builder.error()));
  }
  return errors::Fail("invalid JSON");
}

}  // namespace

errors::Result<Value> Parse(std::string_view text) { return Read(text, true); }

errors::Result<Value> ParseFirst(std::string_view text) { return Read(text, false); }

}  // namespace quorvane::json
