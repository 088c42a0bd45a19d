/*
 * Pure string and flag decisions that touch no file. Extension feeds both suffix tests in
 * EncryptedFileFor, and UseRaw takes the interface decision as an input, so UseTUI has to be asked
 * first.
 */
#include "cmd/quorvane-decrypt/decide.h"

#include <algorithm>
#include <cctype>

#include "internal/encryptor/records.h"
#include "platform/text/strings.h"

namespace quorvane::decrypt {
std::string_view Extension(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  // In a.meta.d/doc the last dot is at 6 and the last element starts at 9, so that dot belongs to
  // a folder.
  if (dot == std::string_view::npos || dot < start) {
    return {};
  }
  return path.substr(dot);
}

std::optional<std::string> EncryptedFileFor(std::string_view file) {
  const std::string_view ext = Extension(file);
  if (!text::EqualFoldASCII(ext, encryptor::kMetaSuffix)) {
    return std::nullopt;
  }
  const std::string_view rest = file.substr(0, file.size() - ext.size());
  if (text::EqualFoldASCII(Extension(rest), encryptor::kEncSuffix)) {
    return std::string(rest);
  }
  return std::string(rest) + std::string(encryptor::kEncSuffix);
}

bool UseTUI(const Request& request, bool stdout_is_terminal, bool stdin_is_terminal) {
  if (request.no_tui) {
    return false;
  }
  // A --tui request skips the terminal tests, so the interface can be chosen where no keys can be
  // read.
  return request.tui || (!request.verbose && request.key.empty() && stdout_is_terminal && stdin_is_terminal);
}

bool UseRaw(const Request& request, bool tui, bool described) {
  return !request.key.empty() && request.profile.empty() && !tui && !described;
}

}  // namespace quorvane::decrypt
