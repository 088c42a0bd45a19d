#include "platform/json/writer.h"

#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>
#include <type_traits>

namespace quorvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What an ASCII byte asks of Quoted: nothing (kPlain), an escape (kEscape: controls, '"', '\\'), or an escape
// when HTML's characters are escaped (kHtml). A byte from 0x80 up starts a UTF-8 sequence, looked at apart.
enum ByteClass : std::uint8_t { kPlain, kEscape, kHtml };

constexpr std::array<std::uint8_t, 128> kByteClass = [] {
  std::array<std::uint8_t, 128> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = c < 0x20 || c == '"' || c == '\\' ? kEscape : c == '<' || c == '>' || c == '&' ? kHtml : kPlain;
  }
  return table;
}();

std::uint64_t Word8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// NeedsLook tells whether one of the eight bytes of w is not kPlain (a byte from 0x80 up counts): each test
// below is exact for the word as a whole, whatever the byte order.
bool NeedsLook(std::uint64_t w, bool escape_html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t look = w & kHighs;                         // 0x80 and up
  look |= (w - kOnes * 0x20) & ~w & kHighs;                // below 0x20
  look |= has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
  if (escape_html) {
    look |= has_zero(w ^ (kOnes * '<')) | has_zero(w ^ (kOnes * '>')) | has_zero(w ^ (kOnes * '&'));
  }
  return look != 0;
}
static_assert(kByteClass['"'] == kEscape && kByteClass['\\'] == kEscape && kByteClass[0x1F] == kEscape &&
              kByteClass[0x20] == kPlain && kByteClass['<'] == kHtml && kByteClass['>'] == kHtml &&
              kByteClass['&'] == kHtml, "NeedsLook tests the bytes that kByteClass sets apart");

// What WriteInPieces gathers before it hands a piece on.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// The writing below goes to a string, to a count of bytes, or to a sink in pieces: all three take the same
// calls, so they give the same text.
class Counted {
 public:
  void operator+=(char) { ++size_; }
  void operator+=(std::string_view s) { size_ += s.size(); }
  void append(std::string_view s) { size_ += s.size(); }
  void append(std::size_t n, char) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class Pieces {
 public:
  explicit Pieces(const WriteSink& sink) : sink_(sink) { buf_.reserve(kPiece); }
  void operator+=(char c) {
    if (buf_.size() == kPiece) {
      Flush();
    }
    buf_ += c;
  }
  void operator+=(std::string_view s) { append(s); }
  void append(std::string_view s) {
    if (buf_.size() + s.size() <= kPiece) {
      buf_.append(s);
      return;
    }
    Flush();
    // A long run goes on from where it is, without a copy.
    for (; s.size() > kPiece; s.remove_prefix(kPiece)) {
      Give(s.substr(0, kPiece));
    }
    buf_.append(s);
  }
  void append(std::size_t n, char c) {
    for (; n > 0; --n) {
      *this += c;
    }
  }
  // Finish hands on what is left; false when the sink stopped the writing.
  bool Finish() {
    Flush();
    return ok_;
  }

 private:
  void Flush() {
    if (!buf_.empty()) {
      Give(buf_);
      buf_.clear();
    }
  }
  void Give(std::string_view piece) { ok_ = ok_ && sink_(piece); }

  const WriteSink& sink_;
  std::string buf_;
  bool ok_ = true;
};

template <class Out>
void WriteValue(Out& out, const Value& v, const WriteOptions& o, bool canonical, int depth);
template <class Out>
void Quoted(Out& out, std::string_view s, bool escape_html, bool canonical);

template <class Out>
void Newline(Out& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class Out>
void WriteMembers(Out& out, const Value& v, const WriteOptions& o, bool canonical, int depth) {
  const auto& members = v.members();
  if (members.empty()) {
    out += "{}";
    return;
  }
  // A small object's order is kept on the stack and sorted by insertion, which is stable as stable_sort is:
  // the buffers of both cost more than sorting a few members.
  constexpr std::size_t kSmall = 16;
  const Value::Member* small[kSmall];
  std::vector<const Value::Member*> large;
  std::span<const Value::Member*> order;
  if (members.size() <= kSmall) {
    order = std::span<const Value::Member*>(small, members.size());
  } else {
    large.resize(members.size());
    order = large;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    order[i] = &members[i];
  }
  const auto before = [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; };
  if ((canonical || o.sort_keys) && order.size() > kSmall) {
    std::stable_sort(order.begin(), order.end(), before);
  } else if (canonical || o.sort_keys) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      const Value::Member* m = order[i];
      std::size_t j = i;
      for (; j > 0 && before(m, order[j - 1]); --j) {
        order[j] = order[j - 1];
      }
      order[j] = m;
    }
  }
  out += '{';
  bool first = true;
  for (const Value::Member* m : order) {
    if (!first) {
      out += ',';
    }
    first = false;
    if (o.indent) {
      Newline(out, depth + 1);
    }
    Quoted(out, m->first, o.escape_html, canonical);
    out += ':';
    if (o.indent) {
      out += ' ';
    }
    WriteValue(out, m->second, o, canonical, depth + 1);
  }
  if (o.indent) {
    Newline(out, depth);
  }
  out += '}';
}

template <class Out>
void WriteValue(Out& out, const Value& v, const WriteOptions& o, bool canonical, int depth) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += v.text();
      return;
    case Kind::kString:
      Quoted(out, v.text(), o.escape_html, canonical);
      return;
    case Kind::kArray: {
      const auto& items = v.items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
          out += ',';
        }
        if (o.indent) {
          Newline(out, depth + 1);
        }
        WriteValue(out, items[i], o, canonical, depth + 1);
      }
      if (o.indent) {
        Newline(out, depth);
      }
      out += ']';
      return;
    }
    case Kind::kObject:
      WriteMembers(out, v, o, canonical, depth);
      return;
  }
}

template <class Out>
void Quoted(Out& out, std::string_view s, bool escape_html, bool canonical) {
  if constexpr (std::is_same_v<Out, std::string>) {
    // A long string gets its room at once, with some to spare for escapes and what follows it: growing by
    // doubling would copy it whole and then hold twice its size.
    constexpr std::size_t kLong = std::size_t{64} << 10;
    if (s.size() >= kLong && out.capacity() - out.size() < s.size() + 2) {
      out.reserve(out.size() + s.size() + s.size() / 8 + 4096);
    }
  }
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t end) { out.append(s.substr(start, end - start)); };
  for (std::size_t i = 0; i < s.size();) {
    // Eight bytes that need no look at all are passed over at once.
    if (i + 8 <= s.size() && !NeedsLook(Word8(s.data() + i), escape_html)) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const std::uint8_t kind = kByteClass[c];
      if (kind == kPlain || (kind == kHtml && !escape_html)) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    std::size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out += canonical ? "\xEF\xBF\xBD" : "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html, bool canonical) {
  Quoted(out, s, escape_html, canonical);
}

std::string WriteCanonical(const Value& v) {
  std::string out;
  WriteValue(out, v, {.indent = false, .escape_html = false, .sort_keys = true}, true, 0);
  return out;
}

std::string Write(const Value& v, const WriteOptions& options) {
  std::string out;
  WriteValue(out, v, options, false, 0);
  return out;
}

std::size_t WrittenSize(const Value& v, const WriteOptions& options) {
  Counted out;
  WriteValue(out, v, options, false, 0);
  return out.size();
}

bool WriteInPieces(const Value& v, const WriteOptions& options, const WriteSink& sink) {
  Pieces out(sink);
  WriteValue(out, v, options, false, 0);
  return out.Finish();
}

}  // namespace quorvane::json
