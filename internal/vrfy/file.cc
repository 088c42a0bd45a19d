// Writing and reading sidecar files.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "internal/vrfy/vrfy.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quorvane::vrfy {
namespace {

constexpr mode_t kDefaultUmask = 022;
constexpr std::string_view kWriteFailed = "failed to create .vrfy file";

// CurrentUmask reads the process umask without changing it (umask(2) can only set it, which would race with
// other threads creating files).
mode_t CurrentUmask() {
  // If the file cannot be opened, the first getline fails, the loop is skipped and the default
  // umask is returned.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // "Umask:" is six characters long. The rest, such as a tab and "0022", is read in base 8
        // (stoul skips leading white space) and gives 022.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (const std::exception&) {
        // stoul throws when there are no digits or the number is too large; the break leaves the
        // loop for the default.
        break;
      }
    }
  }
  return kDefaultUmask;
}

// The legacy form: one token under `timestampProof`.
struct LegacyTimestamp {
  std::optional<TimestampProof> timestamp_proof;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("timestampProof", &LegacyTimestamp::timestamp_proof)};
  }
};

// Decodes the same parsed root a second time for the old key. A value of the wrong shape is
// ignored, so it does not make ParseBytes fail.
void FoldLegacyTimestamp(const json::Value& root, VrfyDocument& doc) {
  if (!doc.timestamp_proofs.empty()) {
    return;
  }
  auto legacy = json::Decode<LegacyTimestamp>(root);
  if (legacy && legacy->timestamp_proof) {
    doc.timestamp_proofs.push_back(std::move(*legacy->timestamp_proof));
  }
}

}  // namespace

std::string Marshal(const VrfyDocument& doc) {
  json::Value v;
  if (doc.notice.empty()) {
    // The default notice goes into a copy, so the caller's document still has an empty notice
    // after writing.
    VrfyDocument copy = doc;
    copy.notice = DefaultNotice();
    v = json::Encode(copy);
  } else {
    v = json::Encode(doc);
  }
  std::string out = json::WriteIndented(v, /*escape_html=*/false);
  out += '\n';
  return out;
}

std::filesystem::path SidecarPath(const std::filesystem::path& document) {
  std::filesystem::path out = document;
  // += appends plain text, so "report.pdf" becomes "report.pdf.vrfy"; /= would add a path
  // component instead.
  out += kSidecarSuffix;
  return out;
}

errors::Status Write(const VrfyDocument& doc, const std::filesystem::path& path) {
  // Replaced whole through a temporary file: a crash or a full disk mid-write leaves the old sidecar.
  if (auto s = files::WriteFileAtomic(path, Marshal(doc), 0666 & ~CurrentUmask()); !s) {
    return errors::FailWrap(std::move(s.error()), std::string(kWriteFailed));
  }
  return {};
}

errors::Status Stage(const VrfyDocument& doc, const std::filesystem::path& path, files::AtomicFileBatch& batch) {
  // With umask 022 the mode is 0666 & ~022 = 0644.
  if (auto s = batch.Add(path, Marshal(doc), 0666 & ~CurrentUmask()); !s) {
    return errors::FailWrap(std::move(s.error()), std::string(kWriteFailed));
  }
  return {};
}

std::vector<files::AtomicFileBatch::Committed> CommitStaged(files::AtomicFileBatch& batch) {
  std::vector<files::AtomicFileBatch::Committed> out = batch.Commit();
  for (files::AtomicFileBatch::Committed& c : out) {
    // Only failed entries are wrapped; the others, and all paths, pass through as Commit gave
    // them.
    if (!c.status) {
      c.status = errors::FailWrap(std::move(c.status.error()), std::string(kWriteFailed));
    }
  }
  return out;
}

std::string StripCommentLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A blank line gives npos here and counts as no comment, so it is kept.
    std::size_t start = line.find_first_not_of(" \t");
    bool comment = start != std::string_view::npos && line.substr(start).starts_with("//");
    if (!comment) {
      // Line feeds go between kept lines, not after them: "a", "//x", "b" give "a\nb". A final
      // line feed survives because the empty piece after it is kept as a last line.
      if (!first) {
        out += '\n';
      }
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return out;
}

errors::Result<VrfyDocument> ParseBytes(std::string_view bytes) {
  // JSON has no comments, so they must go before parsing. Input made only of comments becomes
  // empty text and fails to parse.
  auto root = json::Parse(StripCommentLines(bytes));
  if (!root) {
    return errors::FailWrap(std::move(root.error()), "failed to parse .vrfy JSON");
  }
  // A sidecar is an object; null would otherwise read as an empty document.
  if (!root->is_object()) {
    return errors::FailWrap(errors::Newf("want a JSON object, got %s", json::KindName(root->kind())),
                            "failed to parse .vrfy JSON");
  }
  auto doc = json::Decode<VrfyDocument>(*root);
  if (!doc) {
    return errors::FailWrap(std::move(doc.error()), "failed to parse .vrfy JSON");
  }
  FoldLegacyTimestamp(*root, *doc);
  return doc;
}

errors::Result<VrfyDocument> Parse(const std::filesystem::path& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    return errors::FailWrap(std::move(bytes.error()), "failed to read .vrfy file");
  }
  return ParseBytes(*bytes);
}

}  // namespace quorvane::vrfy
