/*
 * Works out where files go: an explicit output path or folder wins, otherwise the result is
 * derived from the document's or the encrypted file's path.
 */
#include "internal/encryptor/names.h"

#include <cctype>

#include "internal/encryptor/records.h"
#include "platform/files/paths.h"

namespace quorvane::encryptor {

std::string EncPathFor(std::string_view document, std::string_view output) {
  if (!output.empty()) {
    return std::string(output);
  }
  return std::string(document) + std::string(kEncSuffix);
}

std::string MetaPathFor(std::string_view enc_path) {
  if (enc_path.ends_with(kEncSuffix)) {
    enc_path.remove_suffix(kEncSuffix.size());
  }
  return std::string(enc_path) + std::string(kMetaSuffix);
}

std::string SenderFileName(std::string_view name) {
  // Cutting at the separator first leaves the drive test only forms such as "C:a.txt", which
  // becomes "a.txt".
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
    name.remove_prefix(sep + 1);
  }
  // The cast matters because std::isalpha is undefined for negative char values.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 && name[1] == ':') {
    name.remove_prefix(2);
  }
  // Tested last, so "C:.bashrc", whose dot leads only once the drive is gone, is refused too.
  if (name.empty() || name.starts_with('.')) {
    return "";
  }
  return std::string(name);
}

std::string OutputFolder(std::string_view output_dir, std::string_view enc_path) {
  if (!output_dir.empty()) {
    return std::string(output_dir);
  }
  return files::DirPath(enc_path);
}

std::string JoinOutput(std::string_view folder, std::string_view name) {
  return files::JoinPath(folder, name);
}

}  // namespace quorvane::encryptor
