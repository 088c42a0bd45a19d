// Signing one file into its sidecar.
#include <sys/stat.h>

#include <cerrno>

#include "internal/crypto/sha256.h"
#include "internal/signer/names.h"
#include "internal/signer/signer.h"
#include "internal/signer/trusted_timestamps.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::signer {
namespace {

// FileFacts are the document's hash and size, both taken from one open file so that they describe the same
// bytes.
struct FileFacts {
  std::string hash;
  std::int64_t size = 0;
};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

errors::Result<FileFacts> HashAndStat(const std::filesystem::path& path) {
  // Only a regular file is a document: a pipe would wait for a writer and a device never end.
  auto opened = files::OpenRegularFile(path);
  if (!opened) {
    return errors::FailWrap(std::move(opened.error()), "failed to open file for hashing");
  }
  const files::UniqueFd fd = std::move(*opened);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) {
    return errors::FailWrap(errors::PathError("stat", path.native(), errno), "failed to stat file");
  }
  auto digest = crypto::HashOpenFile(fd.get(), path);
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) {
    return errors::FailWrap(errors::PathError("stat", path.native(), errno), "failed to stat file");
  }
  // A file written to while it was read would give a hash of no content it ever had; such a signature must
  // not be made. The change time too: a writer can put the modification time back, never the change time.
  if (before.st_size != after.st_size || !SameTime(before.st_mtim, after.st_mtim) ||
      !SameTime(before.st_ctim, after.st_ctim) ||
      digest->size != static_cast<std::uint64_t>(after.st_size)) {
    return errors::Failf("%s changed while it was being signed; sign it again once it is complete",
                         path.native());
  }
  return FileFacts{std::move(digest->hex), static_cast<std::int64_t>(digest->size)};
}

std::string MetadataValue(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

}  // namespace

errors::Result<SignResult> Signer::SignWithResult(const std::filesystem::path& path,
                                                  const SignOptions& options) const {
  auto facts = HashAndStat(path);
  if (!facts) {
    return std::unexpected(std::move(facts.error()));
  }
  const std::string name = RecordedName(path.native(), options.recorded_name);

  vrfy::CreateOptions create{
      .did = profile_.did,
      .key_id = profile_.key_id,
      .private_key = private_key_,
      .document_hash = std::move(facts->hash),
      .file_name = name,
      .file_size = facts->size,
      .mime_type = DetectMIME(name),
      .timestamp = text::Time::Now().UTC().FormatRFC3339Micro(),
      .reason = options.reason,
      .location = options.location,
      .source_email = MetadataValue(options.metadata, "source_email"),
      .subject = MetadataValue(options.metadata, "subject"),
      .to_recipients = MetadataValue(options.metadata, "to_recipients"),
      .cc_recipients = MetadataValue(options.metadata, "cc_recipients"),
  };
  if (!pq_key_id_.empty() && !pq_private_key().empty()) {
    create.pq_key_id = pq_key_id_;
    create.pq_private_key = pq_private_key();
  }
  auto doc = vrfy::Create(create);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }

  SignResult result;
  if (!pq_key_problem_.empty()) {
    result.warnings.push_back(pq_key_problem_);
  }
  if (auto added = internal::AddTrustedTimestamps(config_, options.no_timestamp, options.require_timestamp,
                                                  options.failed_authorities, *doc, result);
      !added) {
    return std::unexpected(std::move(added.error()));
  }

  // The signed file's own path decides where the sidecar goes, never the recorded name.
  std::filesystem::path vrfy_path = path.native() + std::string(kSidecarSuffix);
  if (auto written = options.batch != nullptr ? vrfy::Stage(*doc, vrfy_path, *options.batch)
                                              : vrfy::Write(*doc, vrfy_path);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  result.vrfy_path = vrfy_path.native();
  return result;
}

}  // namespace quorvane::signer
