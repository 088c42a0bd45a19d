/*
 * Turns the metadata file of an encrypted document into a parsed value and prints such a value as
 * an indented block of labelled lines, with read and parse failures handed back to the caller
 * rather than printed.
 */
#include "cmd/quorvane-encrypt/meta_report.h"

#include "internal/encryptor/file_io.h"
#include "platform/text/format.h"

namespace quorvane::enctool {

errors::Result<encryptor::Meta> ReadMeta(const std::filesystem::path& path) {
  auto text = encryptor::ReadSmallFile(path.native());
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return encryptor::ParseMeta(*text);
}

// sender_note is joined directly to the sender, so it has to bring its own separator; an empty
// sender drops the note too.
void PrintMetaLines(std::ostream& out, const encryptor::Meta& meta, std::string_view sender_note) {
  std::string s;
  s += text::Sprintf("  Version        : %s\n", meta.version);
  s += text::Sprintf("  Algorithm      : %s\n", meta.algorithm);
  s += text::Sprintf("  Sender         : %s%s\n", meta.sender, meta.sender.empty() ? "" : sender_note);
  if (!meta.sender_key_id.empty()) {
    s += text::Sprintf("  Sender key     : #%s\n", meta.sender_key_id);
  }
  s += text::Sprintf("  Recipient      : %s\n", meta.recipient);
  s += text::Sprintf("  Recipient key  : #%s\n", meta.recipient_key_id);
  if (!meta.recipient_email.empty()) {
    s += text::Sprintf("  Recipient email: %s\n", meta.recipient_email);
  }
  s += text::Sprintf("  Timestamp      : %s\n", meta.timestamp);
  s += text::Sprintf("  Original file  : %s\n", meta.original_file);
  s += text::Sprintf("  Has signature  : %v\n\n", meta.has_signature);
  out << s;
}

}  // namespace quorvane::enctool
