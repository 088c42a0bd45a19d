/*
 * Works on text byte by byte with fixed ASCII rules, so neither the locale nor UTF-8 sequences
 * affect the result. The trimming and path functions return views into their argument, which must
 * outlive them; the case, join and replace functions build new strings. Trimming to nothing gives
 * an empty view.
 */
#include "platform/text/strings.h"

namespace quorvane::text {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpaceASCII(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsSpaceASCII(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  const std::size_t last = s.find_last_not_of(kBlanks);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

// Cuts the front, then leaves the end to TrimTrailingBlanks. Text of blanks alone returns early,
// since there is no start position to cut from.
std::string_view TrimBlanks(std::string_view s) {
  const std::size_t start = s.find_first_not_of(kBlanks);
  return start == std::string_view::npos ? std::string_view() : TrimTrailingBlanks(s.substr(start));
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  const std::size_t last = s.find_last_not_of('/');
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// The sizes are compared first, which lets the loop index both texts with one counter.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

namespace {

// One body for both Join overloads, as a vector of strings and a vector of views are unrelated
// types.
template <class Part>
std::string JoinParts(const std::vector<Part>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string Join(const std::vector<std::string>& parts, std::string_view sep) { return JoinParts(parts, sep); }

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) { return JoinParts(parts, sep); }

std::string JoinSkippingLeadingEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    // Tests the text built so far, not the part: {"", "a", "", "b"} grows as "", "a", "a, ", "a, ,
    // b".
    if (!out.empty()) {
      out += sep;
    }
    out += p;
  }
  return out;
}

namespace {

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Strips trailing separators, then walks back to the one before the name. For "a\b/" the strip
// leaves "a\b" and the walk stops at index 2, giving "b".
std::string_view BaseName(std::string_view path) {
  while (!path.empty() && IsPathSeparator(path.back())) {
    path.remove_suffix(1);
  }
  std::size_t start = path.size();
  while (start > 0 && !IsPathSeparator(path[start - 1])) {
    --start;
  }
  return path.substr(start);
}

std::string_view SlashBaseName(std::string_view path) {
  // Stops at one byte, so "//" shrinks to "/" and not to nothing.
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  // The size test spares the root: without it "/" would lose its single byte and come out empty.
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

std::string_view AfterLastSeparator(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view AfterLastSlash(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Searches on from behind each match, so inserted text is not searched again: "aaa" with "aa"
// replaced by "b" gives "ba". An empty `from` would match without moving `pos`, and the loop would
// not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) {
      out += s.substr(pos);
      return out;
    }
    out += s.substr(pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
}

}  // namespace quorvane::text
