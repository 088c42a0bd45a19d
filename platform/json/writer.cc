#include "platform/json/writer.h"

#include "platform/text/utf8.h"

#include <algorithm>

namespace quorvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";


void WriteValue(std::string& out, const Value& v, const WriteOptions& o, bool canonical, int depth);

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void WriteMembers(std::string& out, const Value& v, const WriteOptions& o, bool canonical, int depth) {
  const auto& members = v.members();
  if (members.empty()) {
    out += "{}";
    return;
  }
  std::vector<const Value::Member*> order;
  order.reserve(members.size());
  for (const auto& m : members) {
    order.push_back(&m);
  }
  if (canonical || o.sort_keys) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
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
    AppendQuoted(out, m->first, o.escape_html, canonical);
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

void WriteValue(std::string& out, const Value& v, const WriteOptions& o, bool canonical, int depth) {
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
      AppendQuoted(out, v.text(), o.escape_html, canonical);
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

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html, bool canonical) {
  // A long string gets its room at once, with some to spare for escapes and what follows it: growing by
  // doubling would copy it whole and then hold twice its size.
  constexpr std::size_t kLong = std::size_t{64} << 10;
  if (s.size() >= kLong && out.capacity() - out.size() < s.size() + 2) {
    out.reserve(out.size() + s.size() + s.size() / 8 + 4096);
  }
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t end) { out.append(s.substr(start, end - start)); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool html = escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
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

}  // namespace quorvane::json
