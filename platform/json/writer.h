// The JSON writers of the system. Canonical text is what signatures cover; the indented and compact forms
// are what files and answers use.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace quorvane::json {

// WriteCanonical: no white space, every object's keys sorted byte-wise, numbers as their literal, strings with
// only the escapes \" \\ \b \f \n \r \t, \u00XX for other control characters and \u2028 \u2029; "<", ">", "&"
// and "/" raw; bytes that are not UTF-8 written as U+FFFD.
std::string WriteCanonical(const Value& v);

struct WriteOptions {
  // Two blanks per level when set, else one line.
  bool indent = false;
  // "<", ">", "&" as \u003c, \u003e, \u0026.
  bool escape_html = true;
  // Sort object members by key (maps are already sorted when they become Values; records keep field order).
  bool sort_keys = false;
};

// Write gives members in their order; no closing line feed.
std::string Write(const Value& v, const WriteOptions& options);
inline std::string WriteIndented(const Value& v, bool escape_html = true) {
  return Write(v, {.indent = true, .escape_html = escape_html});
}
inline std::string WriteCompact(const Value& v, bool escape_html = true) {
  return Write(v, {.indent = false, .escape_html = escape_html});
}

// WriteSink takes the next piece of a text being written; false stops the writing.
using WriteSink = std::function<bool(std::string_view piece)>;

// WrittenSize is the size of what Write gives, counted without making it.
std::size_t WrittenSize(const Value& v, const WriteOptions& options);
// WriteInPieces gives `sink` what Write gives, in pieces of some kilobytes, so that a large value is sent
// as it is written and never held twice; false when the sink stopped it.
bool WriteInPieces(const Value& v, const WriteOptions& options, const WriteSink& sink);

// AppendQuoted appends s as a JSON string. Canonical mode writes U+FFFD for bad bytes, the other the escape
// \ufffd.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html, bool canonical);

}  // namespace quorvane::json
