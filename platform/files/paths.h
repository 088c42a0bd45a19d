// Lexical path operations on slash-separated texts: config.json records key paths as texts, and moving them
// between home directories must not depend on which of them exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::files {

// CleanPath gives the shortest equivalent path: one slash between elements, no "." elements, ".." taken
// back against the element before it (and dropped right after the root); "." for an empty result.
std::string CleanPath(std::string_view path);
// DirPath gives all but the last element, cleaned ("." when there is no directory part).
std::string DirPath(std::string_view path);
// JoinPath joins the non-empty parts with "/" and cleans the result; empty when all parts are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// RelPath gives `target` relative to `base`; none when one is absolute and the other not, or when `base`
// climbs out of where `target` can be reached lexically.
std::optional<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace quorvane::files
