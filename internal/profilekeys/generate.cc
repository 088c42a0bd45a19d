/*
 * Makes a folder and fills it with three key pairs: signing, encryption and PQ. The folder comes
 * first, then a look for key files already in it; only when none is found are the pairs written,
 * one after another through a single sink bound to that folder. The first failure ends the run,
 * and the public keys reach the result only once all three pairs are written.
 */
#include "internal/profilekeys/generate.h"

#include <utility>

#include "internal/config/key_folder.h"
#include "internal/keyset/key_set.h"
#include "internal/profilekeys/headed_error.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace quorvane::profilekeys {

errors::Result<GeneratedKeys> GenerateKeySet(const GenerateRequest& request) {
  GeneratedKeys out{.folder = files::JoinPath(request.dir, request.label)};
  if (auto made = files::MkdirAll(out.folder, 0700); !made) {
    return HeadedError("Error creating directory", std::move(made.error()), "creating directory");
  }
  // Keys already there may be the only copy of someone's identity: they are never replaced.
  std::string there;
  // Goes through every name before deciding, so that the refusal lists all the clashes at once.
  for (const config::KeyFile& file : config::kKeyFiles) {
    if (files::EntryExists(files::JoinPath(out.folder, file.name))) {
      there += (there.empty() ? "" : ", ") + std::string(file.name);
    }
  }
  if (!there.empty()) {
    return errors::Failf("key files already exist in %s (%s): nothing was changed; give another --label or --dir, "
                         "or move them away first",
                         out.folder, there);
  }
  const keyset::KeyFileSink sink = keyset::InFolder(out.folder);
  auto ed = keyset::WriteSigningPair(sink);
  if (!ed) {
    // Only a failed save of the public half gets a heading of its own; an error from another step
    // is passed on as it came.
    if (ed.error().step == keyset::KeyStep::kSavePublic) {
      return HeadedError("Error saving public key", std::move(ed.error().error), "saving public key");
    }
    return std::unexpected(std::move(ed.error().error));
  }
  auto x = keyset::WriteEncryptionPair(sink);
  if (!x) {
    return std::unexpected(std::move(x.error().error));
  }
  auto pq = keyset::WritePQPair(sink);
  if (!pq) {
    return std::unexpected(std::move(pq.error().error));
  }
  out.signing_multibase = std::move(ed->public_multibase);
  out.encryption_multibase = std::move(x->public_multibase);
  out.pq_multibase = std::move(pq->public_multibase);
  return out;
}

}  // namespace quorvane::profilekeys
