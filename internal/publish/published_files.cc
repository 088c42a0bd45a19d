#include "internal/publish/published_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <vector>

#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/document.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/api_client.h"
#include "internal/setup/backup.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/http/http.h"
#include "platform/text/format.h"

namespace quorvane::publish {
namespace {

constexpr std::chrono::seconds kFetchTimeout{10};

std::filesystem::path WithSuffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// Absent tells whether the file status query says that nothing is at `path`; any other failure of the
// query is not absence.
bool Absent(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

errors::Result<std::optional<std::string>> FetchRaw(std::string_view url) {
  http::Request options;
  options.headers = {{"User-Agent", std::string(setup::kDefaultUserAgent)}};
  options.timeout = kFetchTimeout;
  options.max_body_bytes = kMaxPulledBytes;
  auto answer = http::Get(url, std::move(options));
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->status == 404) {
    return std::optional<std::string>();
  }
  if (answer->status != 200) {
    return errors::Failf("HTTP %d fetching %s", answer->status, url);
  }
  if (answer->truncated) {
    // A cut sidecar or history would be written as if whole; refuse it instead.
    return errors::Failf("%s is larger than 2 MiB (%d bytes)", url, kMaxPulledBytes);
  }
  return std::optional<std::string>(std::move(answer->body));
}

errors::Status PullRun::WriteWithBackup(const std::filesystem::path& path, std::string_view bytes) {
  if (written_.insert(path).second) {
    if (auto old = files::ReadFile(path)) {
      (void)files::WriteFileAtomic(WithSuffix(path, ".backup"), *old, config::kDocumentMode);
    }
  }
  if (auto made = files::MkdirAll(path.parent_path(), setup::kKeyDirMode); !made) {
    return made;
  }
  return Put(path, bytes);
}

errors::Status PullRun::WriteFresh(const std::filesystem::path& path, std::string_view bytes) {
  written_.insert(path);
  return Put(path, bytes);
}

errors::Status PullRun::Put(const std::filesystem::path& path, std::string_view bytes) {
  if (staged_ == nullptr) {
    return files::WriteFileAtomic(path, bytes, config::kDocumentMode);
  }
  auto folder = staged_->FolderFor(std::filesystem::absolute(path).parent_path());
  if (!folder) {
    return std::unexpected(std::move(folder.error()));
  }
  if (auto written = files::WriteFileAtomic(*folder / path.filename(), bytes, config::kDocumentMode); !written) {
    return written;
  }
  staged_->Wrote();
  return staged_->Replace(path.filename(), std::filesystem::absolute(path).lexically_relative(home_));
}

void PullRun::MergePulledLog(const std::filesystem::path& local, std::string_view bytes, const Progress& progress) {
  auto server = vrfylog::ParseBytes(bytes);
  if (!server) {
    progress.err << console::Sprintf("  Warning: server .vrfy.log is not valid \u2014 skipping: %v\n", server.error());
    return;
  }
  if (Absent(local)) {
    if (auto written = WriteFresh(local, bytes); !written) {
      progress.err << console::Sprintf("  Warning: writing .vrfy.log: %v\n", written.error());
      return;
    }
    progress.out << console::Sprintf("  Updated: %s (%d entries)\n", local, server->size());
    return;
  }
  const std::filesystem::path server_copy = WithSuffix(local, ".server");
  auto mine = vrfylog::Load(local);
  if (!mine) {
    if (auto saved = files::WriteFileAtomic(server_copy, bytes, config::kDocumentMode); !saved) {
      progress.err << console::Sprintf(
          "  Warning: local .vrfy.log unreadable \u2014 kept as-is; the server copy could not be saved to "
          "%s.server: %v\n",
          local, saved.error());
      return;
    }
    progress.err << console::Sprintf(
        "  Warning: local .vrfy.log unreadable \u2014 kept as-is, server copy saved to %s.server\n", local);
    return;
  }
  if (vrfylog::IsPrefix(*mine, *server)) {
    if (mine->size() == server->size()) {
      progress.out << console::Sprintf("  Unchanged: %s (%d entries)\n", local, mine->size());
      return;
    }
    if (auto written = WriteWithBackup(local, bytes); !written) {
      progress.err << console::Sprintf("  Warning: writing .vrfy.log: %v\n", written.error());
      return;
    }
    progress.out << console::Sprintf("  Updated: %s (%d -> %d entries)\n", local, mine->size(), server->size());
    return;
  }
  if (vrfylog::IsPrefix(*server, *mine)) {
    progress.out << console::Sprintf(
        "  Kept local %s: it has %d entries, server has %d \u2014 run quorvane-setup --push\n", local, mine->size(),
        server->size());
    return;
  }
  if (auto saved = files::WriteFileAtomic(server_copy, bytes, config::kDocumentMode); !saved) {
    progress.err << console::Sprintf(
        "  Warning: local and server .vrfy.log have DIVERGED \u2014 local kept; the server copy could not be "
        "saved to %s.server: %v\n",
        local, saved.error());
    return;
  }
  progress.err << console::Sprintf(
      "  Warning: local and server .vrfy.log have DIVERGED \u2014 local kept, server copy saved\n"
      "           to %s.server. Diverged history should never happen; compare them before\n"
      "           pushing anything.\n",
      local);
}

errors::Status PullRun::PullPublishedFiles(std::string_view did, const std::filesystem::path& local_document,
                                           const Progress& progress) {
  auto url = didcore::DIDToURL(did);
  if (!url) {
    return std::unexpected(std::move(url.error()));
  }
  auto document = FetchRaw(*url);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  if (!document->has_value()) {
    return errors::Failf("no document published at %s", *url);
  }
  if (auto parsed = didcore::ParseDIDDocument(**document); !parsed) {
    return errors::FailWrap(std::move(parsed.error()), "fetched did.json is not valid");
  }
  if (profile_.empty()) {
    return PullFetched(*url, **document, local_document, progress);
  }
  return PullStaged(*url, **document, local_document, progress);
}

errors::Status PullRun::PullStaged(std::string_view url, const std::string& document,
                                   const std::filesystem::path& local_document, const Progress& progress) {
  const std::filesystem::path key_folder = config::KeyFolder(home_, profile_);
  // A profile without keys (or a home without any) gets the folders the staging needs, only for the pull.
  const bool made_keys = Absent(key_folder.parent_path());
  const bool made_key_folder = Absent(key_folder);
  if (auto made = files::MkdirAll(key_folder, setup::kKeyDirMode); !made) {
    return made;
  }
  const auto drop_key_folder = [&] {
    if (made_key_folder) {
      ::rmdir(key_folder.c_str());
    }
    if (made_keys) {
      ::rmdir(key_folder.parent_path().c_str());
    }
  };
  auto begun = setup::StagedRotation::Begin(home_, profile_, setup::StagedRotation::Kind::kDocument);
  if (!begun) {
    drop_key_folder();
    return std::unexpected(std::move(begun.error()));
  }
  std::optional<setup::StagedRotation> staged(std::move(*begun));
  std::ostringstream said;
  std::ostringstream warned;
  staged_ = &*staged;
  auto pulled = PullFetched(url, document, local_document, Progress{said, warned});
  staged_ = nullptr;
  errors::Status placed = pulled;
  if (placed) {
    if (auto committed = staged->Commit(); !committed) {
      placed = std::unexpected(std::move(committed.error()));
    }
  }
  const bool pending = !placed && staged->JournalWritten();
  if (!pending) {
    staged.reset();  // the staging folder goes before the key folder made for it
    drop_key_folder();
  }
  if (!placed) {
    progress.err << warned.str();
    if (!pending) {
      return errors::Failf("%v (nothing changed)", placed.error());
    }
    return errors::Failf("%v; the pulled files stay staged and the next set-up or quorvane-check puts them in "
                         "place",
                         placed.error());
  }
  progress.out << said.str();
  progress.err << warned.str();
  return {};
}

errors::Status PullRun::PullFetched(std::string_view url_text, const std::string& document,
                                    const std::filesystem::path& local_document, const Progress& progress) {
  const std::string url(url_text);
  // Everything is fetched before anything is written: the document and its sidecar are then replaced one
  // right after the other, not a network round apart.
  auto fetched_sidecar = FetchRaw(url + ".vrfy");
  auto fetched_log = FetchRaw(url + ".vrfy.log");
  if (auto written = WriteWithBackup(local_document, document); !written) {
    return written;
  }
  const std::filesystem::path sidecar = WithSuffix(local_document, ".vrfy");
  std::string said = console::Sprintf("  Updated: %s\n", local_document);
  if (!fetched_sidecar) {
    progress.out << said;
    said.clear();
    progress.err << console::Sprintf("  Warning: fetching .vrfy: %v\n", fetched_sidecar.error());
  } else if (fetched_sidecar->has_value()) {
    if (auto written = WriteWithBackup(sidecar, **fetched_sidecar); !written) {
      progress.out << said;
      said.clear();
      progress.err << console::Sprintf("  Warning: writing .vrfy: %v\n", written.error());
    } else {
      said += console::Sprintf("  Updated: %s\n", sidecar);
    }
  } else {
    said += "  No did.json.vrfy published yet\n";
  }
  progress.out << said;

  if (!fetched_log) {
    progress.err << console::Sprintf("  Warning: fetching .vrfy.log: %v\n", fetched_log.error());
  } else if (fetched_log->has_value()) {
    MergePulledLog(vrfylog::LogPath(sidecar), **fetched_log, progress);
  } else {
    progress.out << "  No did.json.vrfy.log published yet\n";
  }
  return {};
}

}  // namespace quorvane::publish
