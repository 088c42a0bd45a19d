/*
 * Pulls an organisation's published did.json, its signature sidecar and its signature log over
 * HTTP and decides whether they may replace the local copies. PullPublishedFiles handles a pair of
 * URL and local path once per run; PullFirst fetches the three files, then refuses diverged
 * documents, keeps a newer local one and checks the signature against the home's keys. Only then
 * does it write, either directly or through a staged rotation that puts the files in place
 * together. The run object remembers the paths already written and the active staging, and Put
 * reads the latter to choose where bytes go. The log is merged by comparing entries rather than
 * simply overwritten.
 */
#include "internal/publish/published_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/document.h"
#include "internal/didcore/resolve.h"
#include "internal/multibase/multibase.h"
#include "internal/setup/api_client.h"
#include "internal/setup/backup.h"
#include "internal/setup/document_sidecar.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/http/http.h"
#include "platform/text/format.h"

namespace quorvane::publish {
namespace {

// Given to each request separately. A first pull makes up to three requests, so the whole pull may
// take longer than this.
constexpr std::chrono::seconds kFetchTimeout{10};

std::filesystem::path WithSuffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  // The suffix is joined without a separator: did.json with ".vrfy" gives did.json.vrfy. The
  // operator for path components would make a file inside a folder instead.
  out += std::string(suffix);
  return out;
}

// Absent tells whether the file status query says that nothing is at `path`; any other failure of the
// query is not absence.
bool Absent(const std::filesystem::path& path) {
  struct stat st {};
  // The query follows symbolic links, so a link whose target is missing counts as absent. A
  // permission error does not, which keeps a file that cannot be inspected from being treated as
  // free to create.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Keys are the public keys a document holds, current and retired: a key written in an older form is the
// same key (the enrolment service re-encodes them).
multibase::KeySet Keys(const didcore::DIDDocument& document) {
  multibase::KeySet out;
  for (const didcore::VerificationMethod& method : didcore::Items(document.verification_method)) {
    out.Add(method.public_key_multibase);
  }
  for (const didcore::VerificationMethod& method : document.key_history) {
    out.Add(method.public_key_multibase);
  }
  return out;
}

// Lacking names the entries of `from` whose keys `in` does not hold, by their fragments, the first few of
// them and how many more.
std::string Lacking(const didcore::DIDDocument& in, const didcore::DIDDocument& from) {
  constexpr std::size_t kNamed = 6;
  const multibase::KeySet held = Keys(in);
  std::vector<std::string> names;
  std::size_t count = 0;
  const auto note = [&](const didcore::VerificationMethod& method, std::string_view where) {
    if (held.Contains(method.public_key_multibase)) {
      return;
    }
    // The counter goes on past the limit while the names stop. With 8 missing keys, 6 are named
    // and the text ends in " and 2 more". An empty result therefore means that no key is missing,
    // and callers test for just that.
    if (++count <= kNamed) {
      const std::size_t hash = method.id.find('#');
      // An id such as did:web:example.com#active is shortened to #active. An id without a fragment
      // is named in full, so the entry still shows up.
      names.push_back((hash == std::string::npos ? method.id : method.id.substr(hash)) + std::string(where));
    }
  };
  for (const didcore::VerificationMethod& method : didcore::Items(from.verification_method)) {
    note(method, "");
  }
  for (const didcore::VerificationMethod& method : from.key_history) {
    note(method, " (keyHistory)");
  }
  std::string out;
  for (const std::string& name : names) {
    out += (out.empty() ? "" : ", ") + name;
  }
  if (count > kNamed) {
    out += text::Sprintf(" and %d more", count - kNamed);
  }
  return out;
}

// An unreadable file, an invalid document and a document of another DID all give none. Callers
// then have nothing to compare and treat the local copy as no obstacle to the pull.
std::optional<didcore::DIDDocument> LocalOfDID(const std::filesystem::path& local, std::string_view did) {
  auto bytes = files::ReadFile(local);
  if (!bytes) {
    return std::nullopt;
  }
  auto mine = didcore::ParseDIDDocument(*bytes);
  if (!mine || mine->id != did) {
    return std::nullopt;
  }
  return std::move(*mine);
}

}  // namespace

std::optional<std::string> Diverged(const std::filesystem::path& local, const didcore::DIDDocument& published) {
  const std::optional<didcore::DIDDocument> mine = LocalOfDID(local, published.id);
  if (!mine) {
    return std::nullopt;
  }
  // The first argument is the document searched and the second the one whose keys are listed, so
  // this names local keys that the published copy lacks. Swapping the arguments would swap the two
  // halves of the message.
  const std::string only_here = Lacking(published, *mine);
  const std::string only_published = Lacking(*mine, published);
  // Divergence needs a loss on both sides. Local keys A, B against published A, C diverge; local
  // A, B against published A does not, as one side holds everything the other has.
  if (only_here.empty() || only_published.empty()) {
    return std::nullopt;
  }
  return text::Sprintf("only here: %s; only published: %s", only_here, only_published);
}

// There are three outcomes to tell apart: an error, an empty optional for a 404, and the body for
// a 200. An empty body is still a published file, not a missing one. Any other status is an error.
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

void WriteBackup(const std::filesystem::path& path, std::string_view old, const console::Progress& progress) {
  if (auto kept = files::WriteFileAtomic(WithSuffix(path, ".backup"), old, config::kDocumentMode); !kept) {
    progress.err << console::Sprintf("  Warning: no backup of %s was kept: %v\n", path, kept.error()) << std::flush;
  }
}

errors::Status PullRun::WriteWithBackup(const std::filesystem::path& path, std::string_view bytes,
                                        const console::Progress& progress) {
  // The insert succeeds only for the first write to a path in this run. A second write to the same
  // path makes no new backup, so the .backup file keeps what was there before the run and not the
  // run's own earlier output.
  if (written_.insert(path).second) {
    // When the old file cannot be read, which includes there being none, no backup is made and the
    // write still goes ahead.
    if (auto old = files::ReadFile(path)) {
      WriteBackup(path, *old, progress);
    }
  }
  if (auto made = files::MkdirAll(path.parent_path(), setup::kKeyDirMode); !made) {
    return made;
  }
  return Put(path, bytes);
}

errors::Status PullRun::WriteFresh(const std::filesystem::path& path, std::string_view bytes) {
  // Marking the path as written, although there was no old file, stops a later WriteWithBackup
  // from saving this run's own bytes as if they were the user's earlier file.
  written_.insert(path);
  return Put(path, bytes);
}

errors::Status PullRun::Put(const std::filesystem::path& path, std::string_view bytes) {
  // Without staging the file is replaced at once. With staging the bytes go into a staging folder,
  // and the real path changes only when PullStaged commits.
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
  // The target is recorded relative to home_. As the path is made absolute first, home_ must be
  // absolute too: lexically_relative gives an empty path when one is absolute and the other is
  // not.
  return staged_->Replace(path.filename(), std::filesystem::absolute(path).lexically_relative(home_));
}

// Replaces the local log only when the server's log continues it. Local a, b with server a, b, c
// is updated; local a, b, c with server a, b is kept; local a, b with server a, x has diverged,
// and the server's copy goes beside it. Every failure here is a warning, so the document already
// pulled still counts.
void PullRun::MergePulledLog(const std::filesystem::path& local, std::string_view bytes,
                             const console::Progress& progress) {
  // The server's bytes are parsed before any local file is touched, so an invalid log can neither
  // replace a good one nor be saved as its server copy.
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
    // This copy is written directly and not through Put, so it takes no part in a staged pull: it
    // appears beside the log at once and needs no commit.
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
    // A prefix of equal length means the entries are the same, so the file is left alone even if
    // its bytes differ in form.
    if (mine->size() == server->size()) {
      progress.out << console::Sprintf("  Unchanged: %s (%d entries)\n", local, mine->size());
      return;
    }
    if (auto written = WriteWithBackup(local, bytes, progress); !written) {
      progress.err << console::Sprintf("  Warning: writing .vrfy.log: %v\n", written.error());
      return;
    }
    progress.out << console::Sprintf("  Updated: %s (%d -> %d entries)\n", local, mine->size(), server->size());
    return;
  }
  // Equal logs have returned above, so the local one is strictly longer here. It holds entries the
  // server has not seen, and taking the server's copy would drop them.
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

// Gives the reason the local document counts as newer, or none. Three tests run in turn: a longer
// key history, added verification methods, a longer signature log. The outer optional of
// server_log is empty when the log could not be fetched, the inner one when none is published.
std::optional<std::string> LocalIsNewer(const std::filesystem::path& local, const didcore::DIDDocument& published,
                                        const std::optional<std::optional<std::string>>& server_log) {
  auto bytes = files::ReadFile(local);
  if (!bytes) {
    return std::nullopt;
  }
  auto mine = didcore::ParseDIDDocument(*bytes);
  if (!mine || mine->id != published.id) {
    return std::nullopt;
  }
  // Newer holds everything the published copy holds: one that lacks a key of it would drop that key.
  if (!Lacking(*mine, published).empty()) {
    return std::nullopt;
  }
  const std::vector<didcore::VerificationMethod>& ours = mine->key_history;
  const std::vector<didcore::VerificationMethod>& theirs = published.key_history;
  // The size test must come first, because std::equal reads as many entries from ours as theirs
  // has. History a, b, c here against a, b published is newer; a, x, c is not, since the common
  // part differs.
  if (ours.size() > theirs.size() && std::equal(theirs.begin(), theirs.end(), ours.begin())) {
    return text::Sprintf("its keyHistory has %d entries, the published one %d", ours.size(), theirs.size());
  }
  // A profile added here and not deployed yet: the local document holds every method the published one
  // holds, as it holds it, and more besides; putting the published copy back would drop the new profile's keys
  // from did.json while the home keeps them.
  static const std::vector<didcore::VerificationMethod> kNone;
  const std::vector<didcore::VerificationMethod>& methods = mine->verification_method.value_or(kNone);
  const std::vector<didcore::VerificationMethod>& theirs_now = published.verification_method.value_or(kNone);
  const auto held_here = [&methods](const didcore::VerificationMethod& method) {
    // Whole entries are compared, not just ids. A method with the same id but a different key is
    // not held here, so a replaced key does not pass as an addition.
    return std::ranges::find(methods, method) != methods.end();
  };
  // Equal histories are required, so this covers pure additions. With methods m1, m2, m3 here and
  // m1, m2 published, the difference reported is 1.
  if (ours == theirs && methods.size() > theirs_now.size() && std::ranges::all_of(theirs_now, held_here)) {
    return text::Sprintf("it holds %d verification methods the published one lacks", methods.size() - theirs_now.size());
  }
  // A log that could not be fetched proves nothing about its length, so the local copy is not
  // called newer on that ground.
  if (!server_log) {
    return std::nullopt;
  }
  const std::filesystem::path local_log = vrfylog::LogPath(WithSuffix(local, ".vrfy"));
  if (Absent(local_log)) {
    return std::nullopt;
  }
  auto local_entries = vrfylog::Load(local_log);
  if (!local_entries) {
    return std::nullopt;
  }
  // The list stays empty when the server publishes no log, so the comparison below runs against
  // zero entries. A log that does not parse ends the test instead.
  std::vector<vrfylog::Entry> server_entries;
  if (server_log->has_value()) {
    auto parsed = vrfylog::ParseBytes(**server_log);
    if (!parsed) {
      return std::nullopt;
    }
    server_entries = std::move(*parsed);
  }
  if (local_entries->size() > server_entries.size() && vrfylog::IsPrefix(server_entries, *local_entries)) {
    return text::Sprintf("its .vrfy.log has %d entries, the published one %d", local_entries->size(),
                         server_entries.size());
  }
  return std::nullopt;
}

std::optional<std::string> PullRun::KeptWhy(const std::filesystem::path& local_document) const {
  // A reason recorded for this path settles the matter in PullFirst before LocalIsNewer is asked,
  // so the document is kept without comparing it again.
  if (auto found = kept_.find(local_document); found != kept_.end()) {
    return found->second;
  }
  return std::nullopt;
}

errors::Status PullRun::PullPublishedFiles(std::string_view did, const std::filesystem::path& local_document,
                                           const console::Progress& progress, bool pushed) {
  auto url = didcore::DIDToURL(did);
  if (!url) {
    return std::unexpected(std::move(url.error()));
  }
  // Several profiles can lead to the same URL and local file. A repeat prints one line and returns
  // success, even if the first attempt failed, because that failure was already returned to its
  // caller.
  if (!FirstPull(*url, local_document)) {
    progress.out << AgainLine(*url, local_document);
    return {};
  }
  auto pulled = PullFirst(*url, local_document, progress, pushed);
  // The pair is marked as taken only after success. After an error it stays unmarked, and
  // AgainLine then reports it as not pulled.
  if (pulled) {
    Taken(*url, local_document);
  }
  return pulled;
}

std::string PullRun::AgainLine(std::string_view url, const std::filesystem::path& local_document) const {
  auto found = pulled_.find(std::make_pair(std::string(url), local_document));
  // A pair that was never recorded and one recorded without success read the same here: both give
  // the "not pulled" line.
  const bool taken = found != pulled_.end() && found->second;
  return taken ? console::Sprintf("  %s: pulled above\n", local_document)
               : console::Sprintf("  %s: not pulled (see above)\n", local_document);
}

// The order of the checks matters. Size and validity come first, then divergence, then whether the
// local copy is newer, then the signature. Up to the signature check no file has been written, so
// each early return leaves the home as it was.
errors::Status PullRun::PullFirst(const std::string& url_text, const std::filesystem::path& local_document,
                                  const console::Progress& progress, bool pushed) {
  const std::string* url = &url_text;
  auto document = FetchRaw(*url);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  if (!document->has_value()) {
    return errors::Failf("no document published at %s", *url);
  }
  // The suite reads no copy of did.json past the limit, the home's own included: the local one is kept.
  if (auto fits = didcore::CheckDocumentSize((*document)->size()); !fits) {
    return errors::FailWrap(std::move(fits.error()), "fetched did.json is not taken");
  }
  auto parsed = didcore::ParseDIDDocument(**document);
  if (!parsed) {
    return errors::FailWrap(std::move(parsed.error()), "fetched did.json is not valid");
  }
  // Everything is fetched before anything is written: the document and its sidecar are then replaced one
  // right after the other, not a network round apart.
  Fetched fetched{.url = *url,
                  .document = std::move(**document),
                  .sidecar = FetchRaw(*url + ".vrfy"),
                  .log = FetchRaw(*url + ".vrfy.log")};
  if (auto diverged = Diverged(local_document, *parsed)) {
    // A change made here (a finished rotation too) and another deployed from elsewhere: deploying either
    // would erase the other's keys, and with them what the signatures made with them need.
    return errors::Failf("neither %s nor the published %s holds all the other holds (%s): neither is taken over "
                         "the other, nothing was pulled and neither is to be deployed: the signatures made with "
                         "the keys of each need them; bring the two together before deploying",
                         local_document, *url, *diverged);
  }
  std::optional<std::string> newer = KeptWhy(local_document);
  if (!newer) {
    // A failed fetch leaves the outer optional empty, while a 404 fills it with an empty inner
    // one. LocalIsNewer needs the difference, so the two must not be merged into one.
    std::optional<std::optional<std::string>> server_log;
    if (fetched.log) {
      server_log = *fetched.log;
    }
    newer = LocalIsNewer(local_document, *parsed, server_log);
  }
  if (newer) {
    // A rotation (or addition) made here and not published yet: the published copy is older, and putting it
    // back would make retired keys current again.
    const std::string how = pushed ? std::string("push it with quorvane-setup --push")
                                   : console::Sprintf("deploy it with its .vrfy and .vrfy.log to %s", *url);
    progress.out << console::Sprintf("  Kept local %s: it is newer than the published copy (%s); %s\n",
                                     local_document, *newer, console::Own{how});
    return {};
  }
  // Reached only when the published copy would be taken. A local document kept as newer has
  // returned by now, so it is not held up by a missing or outdated published signature.
  if (auto signs = SignedByHomeKeys(fetched); !signs) {
    // Taken, it would be signed as the organisation's own at the next change made here.
    return errors::Failf("the published %s is not taken: %v; the local %s is kept", *url, signs.error(),
                         local_document);
  }
  // Staging is used when a profile is set and some file would change. Otherwise PullFetched runs
  // directly and still reports a failed fetch, a missing sidecar or the state of the log.
  if (profile_.empty() || !Changes(fetched, local_document)) {
    return PullFetched(fetched, local_document, progress);
  }
  return PullStaged(fetched, local_document, progress);
}

errors::Status PullRun::SignedByHomeKeys(const Fetched& fetched) const {
  if (config_ == nullptr) {
    return {};
  }
  auto parsed = didcore::ParseDIDDocument(fetched.document);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  // A DID whose keys this home does not hold (another organisation's, a member's organisation) is signed by
  // keys the home cannot check it with.
  const bool holds_keys = std::ranges::any_of(config_->profiles, [&](const auto& entry) {
    return entry.second.did == parsed->id &&
           files::Exists(config::KeyFolder(signatures_home_, entry.first) / config::kSigningPublic.name);
  });
  if (!holds_keys) {
    return {};
  }
  // For a DID whose keys are here, a missing signature is a refusal and not a warning. The
  // sidecar's fetch error, tolerated until now, therefore becomes an error of the pull.
  if (!fetched.sidecar) {
    return errors::FailWrap(errors::Error(fetched.sidecar.error()), "its did.json.vrfy could not be fetched");
  }
  if (!fetched.sidecar->has_value()) {
    return errors::Fail("no did.json.vrfy is published beside it");
  }
  return setup::SignedByHome(signatures_home_, *config_, fetched.document, **fetched.sidecar);
}

// Predicts whether PullFetched would replace or create one of the three files, so its conditions
// must follow those of PullFetched and MergePulledLog. A change to one needs the same change in
// the others.
bool PullRun::Changes(const Fetched& fetched, const std::filesystem::path& local_document) const {
  // An unreadable file is compared as empty text, which would equal an empty fetched file. The
  // separate test for absence makes a missing file count as a change even then.
  if (files::ReadFile(local_document).value_or(std::string()) != fetched.document || Absent(local_document)) {
    return true;
  }
  const std::filesystem::path sidecar = WithSuffix(local_document, ".vrfy");
  if (fetched.sidecar && fetched.sidecar->has_value() &&
      (Absent(sidecar) || files::ReadFile(sidecar).value_or(std::string()) != **fetched.sidecar)) {
    return true;
  }
  if (!fetched.log || !fetched.log->has_value()) {
    return false;
  }
  const std::filesystem::path log = vrfylog::LogPath(sidecar);
  auto server = vrfylog::ParseBytes(**fetched.log);
  if (!server) {
    // MergePulledLog skips a log that does not parse, so it causes no change here either.
    return false;
  }
  if (Absent(log)) {
    return true;
  }
  auto mine = vrfylog::Load(log);
  // True only when the server's log strictly continues the local one. An unreadable, equal, longer
  // or diverged local log is kept by the merge, so none of these calls for staging.
  return mine && mine->size() < server->size() && vrfylog::IsPrefix(*mine, *server);
}

errors::Status PullRun::PullStaged(const Fetched& fetched, const std::filesystem::path& local_document,
                                   const console::Progress& progress) {
  const std::filesystem::path key_folder = config::KeyFolder(home_, profile_);
  // A profile without keys (or a home without any) gets the folders the staging needs, only for the pull.
  const bool made_keys = Absent(key_folder.parent_path());
  // Both tests must run before MkdirAll, which creates the folders. Afterwards it could no longer
  // be told which of them were there before the pull.
  const bool made_key_folder = Absent(key_folder);
  if (auto made = files::MkdirAll(key_folder, setup::kKeyDirMode); !made) {
    return made;
  }
  // The inner folder goes first, since rmdir removes only empty folders. For the same reason a
  // folder that has gained other content in the meantime stays.
  const auto drop_key_folder = [&] {
    if (made_key_folder) {
      ::rmdir(key_folder.c_str());
    }
    if (made_keys) {
      ::rmdir(key_folder.parent_path().c_str());
    }
  };
  auto begun = setup::StagedRotation::Begin(home_, profile_, setup::StagedRotation::Kind::kPull);
  if (!begun) {
    drop_key_folder();
    return std::unexpected(std::move(begun.error()));
  }
  std::optional<setup::StagedRotation> staged(std::move(*begun));
  // Messages are collected until the commit is decided. Printed at once, an "Updated" line would
  // claim a change for a file that might never reach its place.
  std::ostringstream said;
  std::ostringstream warned;
  // Put sees the staging only between this line and the reset after PullFetched. The pointer must
  // not outlive that call, as the staging object may be destroyed further down.
  staged_ = &*staged;
  auto pulled = PullFetched(fetched, local_document, console::Progress{said, warned});
  staged_ = nullptr;
  errors::Status placed = pulled;
  if (placed) {
    if (auto committed = staged->Commit(); !committed) {
      placed = std::unexpected(std::move(committed.error()));
    }
  }
  // A failure after the journal was written can still be completed later from the staged files, so
  // they and the key folder must stay. A failure before it has nothing to resume, and everything
  // made for the pull is removed.
  const bool pending = !placed && staged->JournalWritten();
  if (!pending) {
    staged.reset();  // the staging folder goes before the key folder made for it
    drop_key_folder();
  }
  if (!placed) {
    // Only the warnings are printed on failure. The collected success lines are dropped, because
    // the files they name were not put in place by this call.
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

// Writes in the order document, sidecar, log. Only a failure to write the document is returned;
// trouble with the other two is a warning, so a caller's success status does not promise that all
// three were updated.
errors::Status PullRun::PullFetched(const Fetched& fetched, const std::filesystem::path& local_document,
                                    const console::Progress& progress) {
  const auto same_as = [](const std::filesystem::path& path, std::string_view bytes) {
    auto local = files::ReadFile(path);
    // A file that cannot be read is not the same as anything, so it is written afresh.
    return local && *local == bytes;
  };
  // A file that is the same as the one here is neither rewritten nor reported.
  std::string said;
  if (!same_as(local_document, fetched.document)) {
    if (auto written = WriteWithBackup(local_document, fetched.document, progress); !written) {
      return written;
    }
    said = console::Sprintf("  Updated: %s\n", local_document);
  }
  const std::filesystem::path sidecar = WithSuffix(local_document, ".vrfy");
  if (!fetched.sidecar) {
    // The lines collected so far are printed before the warning to keep the messages in order.
    // Clearing them prevents the print further down from repeating them.
    progress.out << said;
    said.clear();
    progress.err << console::Sprintf("  Warning: fetching .vrfy: %v\n", fetched.sidecar.error());
  } else if (fetched.sidecar->has_value()) {
    if (!same_as(sidecar, **fetched.sidecar)) {
      if (auto written = WriteWithBackup(sidecar, **fetched.sidecar, progress); !written) {
        progress.out << said;
        said.clear();
        progress.err << console::Sprintf("  Warning: writing .vrfy: %v\n", written.error());
      } else {
        said += console::Sprintf("  Updated: %s\n", sidecar);
      }
    }
  } else {
    said += "  No did.json.vrfy published yet\n";
  }
  progress.out << said;

  if (!fetched.log) {
    progress.err << console::Sprintf("  Warning: fetching .vrfy.log: %v\n", fetched.log.error());
  } else if (fetched.log->has_value()) {
    // The log's path is derived from the sidecar's name, whether or not the sidecar itself was
    // fetched or written, so the log is merged even when the sidecar step only gave a warning.
    MergePulledLog(vrfylog::LogPath(sidecar), **fetched.log, progress);
  } else {
    progress.out << "  No did.json.vrfy.log published yet\n";
  }
  return {};
}

}  // namespace quorvane::publish
