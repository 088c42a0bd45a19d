/*
 * Works on path texts alone and never asks the file system, so symbolic links play no part.
 * CleanPath splits a text at its slashes and rebuilds it from a stack of kept elements. DirPath
 * and JoinPath prepare a raw text and pass it through CleanPath, while RelPath cleans both sides
 * first so that it can compare them element by element.
 */
#include "platform/files/paths.h"

#include <algorithm>
#include <vector>

namespace quorvane::files {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // A kept ".." cannot be taken back, so a relative path may begin with several: "a/../../b"
      // drops "a", keeps the second ".." and gives "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
        continue;
      }
      if (rooted) {
        continue;  // nothing lies above the root
      }
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

std::string DirPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The slash stays in the part passed on, so "/a" gives "/" and not "."; "a/b/" gives "a/b".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  // With an empty first part the added slash would make b absolute.
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::optional<std::string> RelPath(std::string_view base_in, std::string_view target_in) {
  std::string base = CleanPath(base_in);
  std::string target = CleanPath(target_in);
  if (target == base) {
    return ".";
  }
  if (base == ".") {
    base.clear();
  }
  const bool base_rooted = !base.empty() && base.front() == '/';
  const bool target_rooted = !target.empty() && target.front() == '/';
  if (base_rooted != target_rooted) {
    return std::nullopt;
  }
  // Walk both to their first differing elements, base[b0, bi) and target[t0, ti).
  const std::size_t bl = base.size();
  const std::size_t tl = target.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') {
      ++bi;
    }
    while (ti < tl && target[ti] != '/') {
      ++ti;
    }
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) {
      ++bi;
    }
    if (ti < tl) {
      ++ti;
    }
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) {
      break;
    }
  }
  // The text does not tell which folder ".." leaves, so there is no name to come back down by.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return std::nullopt;
  }
  // Each element left in base costs one "..": from "a/b" to "a/c/d" the walk stops at "b" and "c",
  // giving "../c/d".
  if (b0 != bl) {
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) {
      out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out += target.substr(t0);
    }
    return out;
  }
  return target.substr(t0);
}

}  // namespace quorvane::files
