/*
 * Loads a description and renders it as a block of aligned report lines. A caller first gets a
 * Meta from the reading half, then hands it to the printing half, which formats the fields through
 * console::Sprintf into one string and writes that to the stream in a single insertion.
 */
#include "internal/encryptor/meta_report.h"

#include "internal/console/safe_text.h"
#include "internal/encryptor/file_io.h"

namespace quorvane::encryptor {

errors::Result<Meta> ReadMeta(const std::filesystem::path& path) {
  auto text = ReadSmallFile(path.native());
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return ParseMeta(*text);
}

void PrintMetaLines(std::ostream& out, const Meta& meta, std::string_view sender_note) {
  std::string s;
  s += console::Sprintf("  Version        : %s\n", meta.version);
  s += console::Sprintf("  Algorithm      : %s\n", meta.algorithm);
  // The note is dropped along with an empty sender, so it can't stand alone after the colon.
  s += console::Sprintf("  Sender         : %s%s\n", meta.sender, meta.sender.empty() ? "" : sender_note);
  // An empty key id drops the whole line, rather than leaving a bare "#".
  if (!meta.sender_key_id.empty()) {
    s += console::Sprintf("  Sender key     : #%s\n", meta.sender_key_id);
  }
  s += console::Sprintf("  Recipient      : %s\n", meta.recipient);
  s += console::Sprintf("  Recipient key  : #%s\n", meta.recipient_key_id);
  if (!meta.recipient_email.empty()) {
    s += console::Sprintf("  Recipient email: %s\n", meta.recipient_email);
  }
  s += console::Sprintf("  Timestamp      : %s\n", meta.timestamp);
  s += console::Sprintf("  Original file  : %s\n", meta.original_file);
  s += console::Sprintf("  Has signature  : %v\n\n", meta.has_signature);
  out << s;
}

}  // namespace quorvane::encryptor
