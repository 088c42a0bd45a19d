/*
 * Seals a document for the holder of one X25519 key file and opens the result with the private
 * key. Both directions take the same course: load the key, open the input, prepare the cipher,
 * settle the output path, stream the payload, commit. Failures made here are tagged with their
 * Step, while those of the sealing and opening helpers arrive already tagged and are passed on.
 * Committing comes last, so a failure on the way returns before the output has its name.
 */
#include "internal/encryptor/raw.h"

#include <sys/stat.h>

#include <iostream>

#include "internal/encryptor/file_io.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/records.h"
#include "internal/pemio/keyfile.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace quorvane::encryptor {
namespace {

constexpr mode_t kPlaintextMode = 0600;
// The raw form's messages name the step, so its failures go unworded.
constexpr Wording kUnworded{};

}  // namespace

std::string RawOutputPathFor(std::string_view enc_path, std::string_view out) {
  if (!out.empty()) {
    return std::string(out);
  }
  if (enc_path.ends_with(kEncSuffix)) {
    // "report.pdf.enc" gives "report.pdf"; for "dir/.enc" only "dir/" is left, which names a
    // folder, so the name falls through to the added suffix.
    const std::string_view stripped = enc_path.substr(0, enc_path.size() - kEncSuffix.size());
    // A file named only ".enc" would leave no name at all.
    if (!stripped.empty() && !stripped.ends_with('/')) {
      return std::string(stripped);
    }
  }
  return std::string(enc_path) + std::string(kCollisionSuffix);
}

StepResult<RawOutput> EncryptRaw(std::string_view document, std::string_view key_file, std::string_view output) {
  auto key = pemio::LoadX25519PublicKey(std::string(key_file));
  if (!key) {
    return FailAt(Step::kKey, std::move(key.error()));
  }
  auto fd = OpenForReading(document);
  if (!fd) {
    return FailAt(Step::kRead, std::move(fd.error()));
  }
  auto session = NewSessionKey(*key);
  if (!session) {
    return FailAt(Step::kCipher, std::move(session.error()));
  }
  const std::string path = EncPathFor(document, output);
  // This has to come before the sweep and the sealing, which both work on the output path.
  if (auto s = NotTheInput(path, document, kTheDocument); !s) {
    return FailAt(Step::kWrite, std::move(s.error()));
  }
  SweepLeftovers(std::cout, {path});
  auto sealed = SealDocument(fd->get(), document, PayloadFrame{}, *session, path, kUnworded);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (auto s = sealed->file.Commit(); !s) {
    return FailAt(Step::kWrite, std::move(s.error()));
  }
  // The sealed form is longer than its document by a fixed amount, the size of a sealed empty
  // document.
  return RawOutput{.path = path, .size = sealed->document_size + kMinSealedSize};
}

errors::Error RawRefusalError(std::string_view path) {
  return errors::Newf("not replacing the existing %s: nothing was written; name another file with --out FILE, or "
                      "move it away first",
                      path);
}

StepResult<RawOutput> DecryptRaw(std::string_view enc_path, std::string_view key_file, std::string_view out,
                                 bool replace) {
  auto key = pemio::LoadX25519PrivateKey(std::string(key_file));
  if (!key) {
    return FailAt(Step::kKey, std::move(key.error()));
  }
  auto fd = OpenForReading(enc_path);
  if (!fd) {
    return FailAt(Step::kRead, std::move(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return FailAt(Step::kRead, errors::PathError("stat", enc_path, errno));
  }
  // The size is taken from the open descriptor, not the path, so it belongs to the very file that
  // is read.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto sealed = OpenSealedInput(fd->get(), size, enc_path, *key, kUnworded);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  const std::string path = RawOutputPathFor(enc_path, out);
  if (auto s = NotTheInput(path, enc_path, "encrypted file being read"); !s) {
    return FailAt(Step::kWrite, std::move(s.error()));
  }
  // Checking here spares the whole decryption when the answer is already no. The choice of commit
  // at the end covers the time in between.
  if (!replace && files::EntryExists(path)) {
    return FailAt(Step::kWrite, RawRefusalError(path));
  }
  SweepLeftovers(std::cout, {path});
  // The plaintext can be made again from the encrypted file, so it is not flushed to disk before the rename.
  auto file = files::AtomicFileWriter::Create(path, kPlaintextMode, files::AtomicFileWriter::Durability::kUnsynced);
  if (!file) {
    return FailAt(Step::kWrite, OutputFolderFault(files::DirPath(path), std::move(file.error())));
  }
  auto write = [&](Piece& piece) -> errors::Status {
    // An empty piece, such as the only one of an empty document, skips the loop and writes
    // nothing; the last write of a piece may be short.
    for (std::size_t at = 0; at < piece.in.size(); at += kWriteSize) {
      if (auto s = file->Write(std::span(piece.in).subspan(at, std::min(kWriteSize, piece.in.size() - at))); !s) {
        return s;
      }
    }
    return {};
  };
  if (auto s = OpenPayload(*sealed, nullptr, write, kUnworded); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = replace ? file->Commit() : file->CommitNew(); !s) {
    return FailAt(Step::kWrite, std::move(s.error()));
  }
  // The subtraction cannot wrap: OpenSealedInput has already refused an input shorter than
  // kMinSealedSize.
  return RawOutput{.path = path, .size = size - kMinSealedSize};
}

}  // namespace quorvane::encryptor
