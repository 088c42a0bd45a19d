// The writing half of the history: archiving the sidecar that is about to be replaced.
#include <algorithm>
#include <string>
#include <utility>

#include "internal/vrfy/vrfy.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/time.h"

namespace quorvane::vrfylog {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kHistoryMode = 0644;

// ExistingEntries gives the history's entries as the values they are in the file, so that appending keeps
// every member of them; no file gives none.
errors::Result<json::Value::Array> ExistingEntries(const fs::path& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    if (errors::IsNotExist(bytes.error())) {
      return json::Value::Array{};
    }
    return errors::FailWrap(std::move(bytes.error()), "failed to read .vrfy.log");
  }
  if (auto checked = ParseBytes(*bytes); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto root = json::Parse(*bytes);
  if (!root) {  // ParseBytes read the same text
    return errors::FailWrap(std::move(root.error()), std::string(kCorruptedMessage));
  }
  if (root->is_null()) {
    return json::Value::Array{};
  }
  return std::move(root->items());
}

// HistoryText is the history file holding `entries`.
std::string HistoryText(json::Value::Array entries) {
  std::string text = json::WriteIndented(json::Value::MakeArray(std::move(entries)), /*escape_html=*/true);
  text += '\n';
  return text;
}

// WriteHistory replaces the history with `text` in one step.
errors::Status WriteHistory(const fs::path& path, const std::string& text) {
  auto writer = files::AtomicFileWriter::Create(path, kHistoryMode);
  if (!writer) {
    return errors::FailWrap(std::move(writer.error()), "failed to write .vrfy.log temp file");
  }
  if (auto written = writer->Write(text); !written) {
    return errors::FailWrap(std::move(written.error()), "failed to write .vrfy.log temp file");
  }
  if (auto committed = writer->Commit(); !committed) {
    return errors::FailWrap(std::move(committed.error()), "failed to replace .vrfy.log");
  }
  return {};
}

}  // namespace

bool ValidReason(std::string_view reason) { return std::ranges::find(kReasons, reason) != kReasons.end(); }

std::string JoinReasons(std::string_view separator) {
  std::string out;
  for (std::string_view reason : kReasons) {
    if (!out.empty()) {
      out += separator;
    }
    out += reason;
  }
  return out;
}

namespace {

// Grown is the history with the next entry appended: that entry and the file's new text.
struct Grown {
  Entry entry;
  std::string text;
};

// Grow makes the history Archive writes, or none without a sidecar; its failures are Archive's before the write.
errors::Result<std::optional<Grown>> Grow(const fs::path& sidecar, std::string_view reason) {
  if (!ValidReason(reason)) {
    return errors::Failf("invalid rotation reason '%s' (valid: [%s])", reason, JoinReasons(" "));
  }
  auto bytes = files::ReadFile(sidecar);
  if (!bytes) {
    if (errors::IsNotExist(bytes.error())) {
      return std::optional<Grown>();
    }
    return errors::FailWrap(std::move(bytes.error()), "failed to read current .vrfy");
  }
  if (auto parsed = vrfy::ParseBytes(*bytes); !parsed) {
    return errors::FailWrap(std::move(parsed.error()),
                            "current .vrfy is not a valid manifest \u2014 refusing to archive it");
  }
  auto value = json::Parse(vrfy::StripCommentLines(*bytes));
  if (!value) {
    return errors::FailWrap(std::move(value.error()), "failed to compact .vrfy JSON");
  }

  const fs::path history = LogPath(sidecar);
  auto entries = ExistingEntries(history);
  if (!entries) {
    return std::unexpected(std::move(entries.error()));
  }
  Entry entry{.log_entry_version = std::string(kLogEntryVersion),
              .entry_index = static_cast<std::int64_t>(entries->size()),
              .archived_at = text::Time::Now().UTC().FormatRFC3339(),
              .rotation_reason = std::string(reason),
              .vrfy = RawJson{json::WriteCompact(*value, /*escape_html=*/false)}};
  entries->push_back(json::Encode(entry));
  return std::optional<Grown>(Grown{.entry = std::move(entry), .text = HistoryText(*std::move(entries))});
}

}  // namespace

errors::Result<std::optional<std::size_t>> GrownSize(const fs::path& sidecar, std::string_view reason) {
  auto grown = Grow(sidecar, reason);
  if (!grown) {
    return std::unexpected(std::move(grown.error()));
  }
  return *grown ? std::optional<std::size_t>((*grown)->text.size()) : std::nullopt;
}

errors::Result<std::optional<Entry>> Archive(const fs::path& sidecar, std::string_view reason,
                                             const fs::path& write_to) {
  auto grown = Grow(sidecar, reason);
  if (!grown) {
    return std::unexpected(std::move(grown.error()));
  }
  if (!*grown) {
    return std::optional<Entry>();
  }
  if (auto written = WriteHistory(write_to.empty() ? LogPath(sidecar) : write_to, (*grown)->text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<Entry>(std::move((*grown)->entry));
}

}  // namespace quorvane::vrfylog
