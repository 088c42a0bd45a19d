// The decisions quorvane-decrypt makes before it decrypts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/quorvane-decrypt/request.h"

namespace quorvane::decrypt {

// Extension is the text from the last dot of the last path element (after the last slash or backslash),
// empty when that element has no dot.
std::string_view Extension(std::string_view path);

// EncryptedFileFor gives, when `file` names a description (extension ".meta" in any case), the encrypted
// file it describes: the name less ".meta" when that ends in ".enc" (any case), else with ".enc" added
// (doc.pdf.meta gives doc.pdf.enc, doc.enc.meta gives doc.enc). None for any other file.
std::optional<std::string> EncryptedFileFor(std::string_view file);

// UseTUI tells whether the full-screen interface shows this run: asked for with --tui, or by default when
// no flag asks for other output (--verbose, --key) and both standard output and standard input are
// terminals (a list piped into a loop of runs is no one's keys); --no-tui always wins.
bool UseTUI(const Request& request, bool stdout_is_terminal, bool stdin_is_terminal = true);

// UseRaw tells whether the raw form runs: a key file without a profile, outside the interface, for a file
// that is not `described` (no description named nor beside it). A file in the standard form restores its
// document with a key file as with a profile's key: the raw form would write out the bundle itself.
bool UseRaw(const Request& request, bool tui, bool described);

}  // namespace quorvane::decrypt
