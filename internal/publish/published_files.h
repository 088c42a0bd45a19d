// The published files of a DID as a pull brings them home: one GET of each, the local copy replaced whole
// with the content it replaced kept beside it as "<file>.backup", and the downloaded sidecar history merged
// with the local one under rules that never shorten or rewrite local history.
//
// A pull may write one file more than once (an organisation and its departments share the home
// directory's did.json); the ".backup" of a file is taken only at its first write in a run, so that it
// keeps what was there before the run and not the run's own copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/didcore/document.h"
#include "internal/didcore/document_file.h"
#include "platform/errors/errors.h"
#include "internal/publish/context.h"
#include "internal/setup/staged_rotation.h"

namespace quorvane::publish {

// The largest published file a pull takes; a longer one is refused, not cut.
using didcore::kMaxPulledBytes;

// FetchRaw GETs `url` once (10 s for the whole exchange, body included, redirects followed) with the
// enrolment client's User-Agent. 200 gives the body (an empty one too); 404 gives none, not published.
// Another status is "HTTP %d fetching %s"; a body over kMaxPulledBytes is "%s is larger than 2 MiB
// (2097152 bytes)"; a transport failure is the client's own error.
errors::Result<std::optional<std::string>> FetchRaw(std::string_view url);

// Diverged tells, when the local document at `local` and `published` each hold keys the other lacks (a
// rotation or addition made here, another made and deployed elsewhere), what each holds alone: "only here:
// #active, #active (keyHistory); only published: #sales, ...". Deploying either would drop the other's keys
// (and the signatures they check), so neither is taken over the other. Nothing when one holds all the
// other holds, or the local file cannot be read or parsed, or is of another DID.
std::optional<std::string> Diverged(const std::filesystem::path& local, const didcore::DIDDocument& published);

// LocalIsNewer tells why the local document at `local` is newer than `published`, the copy it would be
// replaced with, or nothing when it is not; a local document that lacks a key the published one holds
// (current or retired) is never newer: its keyHistory continues the published one (a rotation made
// here since), it holds every method the published one holds and more (a profile added here since), or its
// sidecar history does (`server_log`: the published history's bytes, none when none is
// published; not given for a copy that comes without one). A local file that cannot be read or parsed, or
// of another DID, is never newer.
std::optional<std::string> LocalIsNewer(const std::filesystem::path& local, const didcore::DIDDocument& published,
                                        const std::optional<std::optional<std::string>>& server_log = std::nullopt);

// WriteBackup keeps `old`, what `path` held before it is replaced, as "<path>.backup" (0644, replacing an
// earlier backup). The copy is a courtesy that may fail without stopping the replacement: a failure is a
// warning on `progress` ("  Warning: no backup of <path> was kept: <cause>").
void WriteBackup(const std::filesystem::path& path, std::string_view old, const console::Progress& progress);

// PullRun is one pull's writes of local files.
class PullRun {
 public:
  // WriteWithBackup replaces `path` with `bytes` (0644, through a temporary file and a rename), making its
  // folder (0700) first. At the first write of `path` in this run the content it replaces, when it can be
  // read, goes to "<path>.backup" first (WriteBackup, whose failure is a warning on `progress`). It gives the
  // write's error.
  errors::Status WriteWithBackup(const std::filesystem::path& path, std::string_view bytes,
                                 const console::Progress& progress);

  // WriteFresh replaces `path` with `bytes` (0644) without a backup, and counts as its write in this run.
  errors::Status WriteFresh(const std::filesystem::path& path, std::string_view bytes);

  // MergePulledLog merges the downloaded history `bytes` into the local history at `local` and reports
  // the outcome as one line: unreadable or diverging local histories stay as they are, the server's copy
  // going to "<local>.server"; a server history that merely extends the local one replaces it.
  void MergePulledLog(const std::filesystem::path& local, std::string_view bytes, const console::Progress& progress);

  // PullPublishedFiles fetches the document of `did` from its did:web location, checks that it is a DID
  // document and writes it byte for byte to `local_document`; then its sidecar and history from beside it.
  // A file the same as the local one is neither written nor reported. A local document newer than the
  // published one (LocalIsNewer, or one a recovery just finished: KeepLocal) is kept with its sidecar and
  // history, and a line says so and how to publish it: pushed (`pushed`, an enrolled profile) or deployed to
  // its address. The files of one DID at one place are fetched and written once in a run (FirstPull); a
  // second call for them says so. The document's failures are returned ("no document published at %s",
  // "fetched did.json is not taken: %w" for one larger than the suite reads (didcore::CheckDocumentSize),
  // "fetched did.json is not valid: %w", FetchRaw's and DIDToURL's) and nothing is written then; the
  // sidecar's and history's are lines.
  errors::Status PullPublishedFiles(std::string_view did, const std::filesystem::path& local_document,
                                    const console::Progress& progress, bool pushed = false);

  // CheckSignaturesWith makes PullPublishedFiles take a fetched document of a DID whose keys the home holds
  // (a profile of `config` under it with its key files) only when the fetched sidecar signs it with those
  // keys (setup::SignedByHome): a document changed on the web server behind the organisation's back is not
  // taken, and the local copy, its sidecar and history stay ("  Warning: the published <url> is not taken:
  // ...; the local <path> is kept").
  void CheckSignaturesWith(std::filesystem::path home, const config::Config& config) {
    signatures_home_ = std::move(home);
    config_ = &config;
  }

  // KeepLocal marks `local_document` as newer than anything published, whatever it holds: a staged change of
  // it (a rotation, an addition) that a recovery finished just before the pull.
  void KeepLocal(std::filesystem::path local_document, std::string why) {
    kept_[std::move(local_document)] = std::move(why);
  }
  // KeptWhy is why `local_document` is to be kept (KeepLocal), or nothing.
  std::optional<std::string> KeptWhy(const std::filesystem::path& local_document) const;

  // FirstPull tells whether the document at `url` has not been pulled to `local_document` yet in this run,
  // and marks it pulled: profiles that share a document (an organisation and its departments) fetch and
  // write it once.
  bool FirstPull(std::string_view url, const std::filesystem::path& local_document) {
    return pulled_.emplace(std::make_pair(std::string(url), local_document), false).second;
  }
  // Taken marks the first pull of `url` to `local_document` as one that took (or found) the published copy;
  // AgainLine is what a later profile sharing it says: "  <path>: pulled above", or, when the first pull
  // took nothing, "  <path>: not pulled (see above)".
  void Taken(std::string_view url, const std::filesystem::path& local_document) {
    pulled_[std::make_pair(std::string(url), local_document)] = true;
  }
  std::string AgainLine(std::string_view url, const std::filesystem::path& local_document) const;

  // StageAs makes the next PullPublishedFiles put the document, its sidecar and its history in place in one
  // step, staged as a document update of `profile` in the home directory `home` (StagedRotation): a kill
  // anywhere leaves the files before the pull, or (once the next set-up or check has finished it) after it.
  // Its lines are said once all of them are in place.
  void StageAs(std::filesystem::path home, std::string profile) {
    home_ = std::move(home);
    profile_ = std::move(profile);
  }

 private:
  // PullFirst is PullPublishedFiles past its first-pull check.
  errors::Status PullFirst(const std::string& url, const std::filesystem::path& local_document,
                           const console::Progress& progress, bool pushed);
  // Put writes `bytes` for `path`: into the staging of the current pull when there is one, else in place.
  errors::Status Put(const std::filesystem::path& path, std::string_view bytes);
  // PullStaged and PullFetched write the fetched document of `url` with its sidecar and history: staged
  // (StageAs) or in place.
  struct Fetched {
    std::string url;
    std::string document;
    errors::Result<std::optional<std::string>> sidecar;
    errors::Result<std::optional<std::string>> log;
  };
  errors::Status PullStaged(const Fetched& fetched, const std::filesystem::path& local_document,
                            const console::Progress& progress);
  errors::Status PullFetched(const Fetched& fetched, const std::filesystem::path& local_document,
                             const console::Progress& progress);
  // Changes tells whether writing `fetched` would change any local file: the document, the sidecar, or a
  // history it extends or that is not there yet.
  bool Changes(const Fetched& fetched, const std::filesystem::path& local_document) const;
  // SignedByHomeKeys tells whether the fetched sidecar signs the fetched document with the home's keys, when
  // the run checks signatures and the home holds keys of its DID.
  errors::Status SignedByHomeKeys(const Fetched& fetched) const;

  std::set<std::filesystem::path> written_;
  // The URL and the local document of each first pull, and whether it took the published copy.
  std::map<std::pair<std::string, std::filesystem::path>, bool> pulled_;
  std::map<std::filesystem::path, std::string> kept_;
  std::filesystem::path home_;
  std::string profile_;
  setup::StagedRotation* staged_ = nullptr;  // the staging of the pull under way
  std::filesystem::path signatures_home_;
  const config::Config* config_ = nullptr;  // none: fetched documents are taken unchecked
};

}  // namespace quorvane::publish
