// The text the programs put on a terminal. Outside text (file names, DIDs, key ids, document and peer fields,
// errors that quote them) reaches a presenter's lines only through here, made terminal-safe: its control
// characters are written visibly escaped ("\n", "\x1b"), so a value can neither steer the terminal nor split
// or forge a line. Files and JSON the programs write keep the bytes as they are; this is for what is shown.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors/errors.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::console {

// Safe is outside text as it may be shown: control characters escaped, bytes that are not UTF-8 replaced.
inline std::string Safe(std::string_view outside) { return text::TerminalSafe(outside, text::Controls::kEscape); }

// Blanked is outside text with each control character written as a blank, for a report that has always shown
// them so (quorvane-check's): a line break in it becomes a blank too, so it cannot split the line.
inline std::string Blanked(std::string_view outside) { return text::TerminalSafe(outside, text::Controls::kBlank); }

// BlankedLines is Blanked for a text of several lines the program itself broke: its line breaks stay.
std::string BlankedLines(std::string_view outside);

// SafeLines is Safe for a text of several lines that the program itself broke (an error's causes, a
// warning): its line breaks stay, every other control character is escaped.
std::string SafeLines(std::string_view outside);

// Own marks text the program made itself (a line it composed from safe pieces, a fixed note) that a format
// puts in as it is.
struct Own {
  std::string_view text;
};

namespace internal {

template <class T>
decltype(auto) Shown(const T& v);

// ShownBlanked is Shown for a report that writes controls as blanks.
template <class T>
decltype(auto) ShownBlanked(const T& v) {
  if constexpr (std::same_as<T, Own>) {
    return v.text;
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    return Blanked(v.native());
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Blanked(std::string_view(v));
  } else if constexpr (std::same_as<T, errors::Error>) {
    return errors::TerminalText(v, text::Controls::kBlank);
  } else if constexpr (text::HasText<T>) {
    return BlankedLines(v.Text());
  } else {
    return v;
  }
}

// ShownOnOneLine is Shown for a line that must stay one line: an error's line breaks are escaped too.
template <class T>
decltype(auto) ShownOnOneLine(const T& v) {
  if constexpr (!std::same_as<T, Own> && !std::convertible_to<const T&, std::string_view> && text::HasText<T>) {
    return Safe(v.Text());
  } else {
    return Shown(v);
  }
}

template <class T>
decltype(auto) Shown(const T& v) {
  if constexpr (std::same_as<T, Own>) {
    return v.text;
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    return Safe(v.native());
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Safe(std::string_view(v));
  } else if constexpr (std::same_as<T, errors::Error>) {
    return errors::TerminalText(v);
  } else if constexpr (text::HasText<T>) {
    return SafeLines(v.Text());
  } else {
    return v;  // numbers, durations, booleans
  }
}

}  // namespace internal

// Sprintf formats like text::Sprintf, but every text argument (strings, paths, errors) is taken as outside
// text and made safe first; only Own text goes in as it is. A presenter that formats its lines with it cannot
// print a name raw by accident.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return text::Sprintf(format, internal::Shown(args)...);
}

// SprintfBlanked is Sprintf for a report that shows an outside value's controls as blanks: every text
// argument is Blanked (an error's own line breaks stay), only Own text goes in as it is.
template <class... Args>
std::string SprintfBlanked(std::string_view format, const Args&... args) {
  return text::Sprintf(format, internal::ShownBlanked(args)...);
}

// SprintfLine is Sprintf for a line that must stay one (a log line): every text argument, an error's text
// too, has its line breaks and other controls escaped, so a CR LF inside a value never starts a line.
template <class... Args>
std::string SprintfLine(std::string_view format, const Args&... args) {
  return text::Sprintf(format, internal::ShownOnOneLine(args)...);
}

}  // namespace quorvane::console
