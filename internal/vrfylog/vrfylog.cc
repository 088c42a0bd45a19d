/*
 * Reads a history and compares histories entry by entry. Load passes the file's bytes to
 * ParseBytes, and the entries that come out can go to EntryEqual and IsPrefix. An embedded sidecar
 * travels as compact JSON text and is parsed again wherever its value is needed.
 */
#include "internal/vrfylog/vrfylog.h"

#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quorvane::vrfylog {

// Text that does not parse yields a default Value, with no error reported.
json::Value RawJson::ToJson() const {
  auto v = json::Parse(text);
  return v ? std::move(*v) : json::Value();
}

errors::Result<RawJson> RawJson::FromJson(const json::Value& v) {
  // Compact and unescaped: the text stands for the value, and layout never counts in comparisons.
  return RawJson{json::WriteCompact(v, /*escape_html=*/false)};
}

std::filesystem::path LogPath(const std::filesystem::path& sidecar) {
  // += extends the file name itself, where /= would add a component: "did.json.vrfy" becomes
  // "did.json.vrfy.log".
  std::filesystem::path out = sidecar;
  out += ".log";
  return out;
}

errors::Result<std::vector<Entry>> ParseBytes(std::string_view bytes) {
  auto root = json::Parse(bytes);
  if (!root) {
    return errors::FailWrap(std::move(root.error()), std::string(kCorruptedMessage));
  }
  if (root->is_null()) {
    return std::vector<Entry>{};
  }
  if (!root->is_array()) {
    return errors::FailWrap(errors::Newf("cannot read %s as array", json::KindName(root->kind())),
                            std::string(kCorruptedMessage));
  }
  auto entries = json::Decode<std::vector<Entry>>(*root);
  if (!entries) {
    return errors::FailWrap(std::move(entries.error()), std::string(kCorruptedMessage));
  }
  return entries;
}

errors::Result<std::vector<Entry>> Load(const std::filesystem::path& path) {
  auto bytes = files::ReadFile(path);
  // A missing file is an error here too, whereas Archive takes it for an empty history.
  if (!bytes) {
    return errors::FailWrap(std::move(bytes.error()), "failed to read .vrfy.log");
  }
  return ParseBytes(*bytes);
}

bool EntryEqual(const Entry& a, const Entry& b) {
  if (a.log_entry_version != b.log_entry_version || a.entry_index != b.entry_index ||
      a.archived_at != b.archived_at || a.rotation_reason != b.rotation_reason) {
    return false;
  }
  auto va = json::Parse(a.vrfy.text);
  auto vb = json::Parse(b.vrfy.text);
  // Text that does not parse makes the entries unequal, even when both texts are identical.
  return va && vb && Equal(*va, *vb);
}

bool IsPrefix(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (b.size() < a.size()) {
    return false;
  }
  // An empty `a` is a prefix of everything, and equal histories are prefixes of each other.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!EntryEqual(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvane::vrfylog
