#include "cmd/quorvane-encrypt/direct.h"

#include <iostream>
#include <vector>

#include "internal/console/safe_text.h"
#include "internal/encryptor/file_io.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/session.h"
#include "internal/pemio/keyfile.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

namespace quorvane::encrypt {
namespace {

constexpr mode_t kEncMode = 0644;

std::unexpected<DirectFailure> Failed(DirectStage stage, errors::Error error) {
  return std::unexpected(DirectFailure{stage, std::move(error)});
}

}  // namespace

std::expected<DirectSealed, DirectFailure> DirectEncrypt(std::string_view document, std::string_view key_file,
                                                         std::string_view output) {
  auto key = pemio::LoadX25519PublicKey(std::string(key_file));
  if (!key) {
    return Failed(DirectStage::kKey, std::move(key.error()));
  }
  auto fd = encryptor::OpenForReading(document);
  if (!fd) {
    return Failed(DirectStage::kRead, std::move(fd.error()));
  }
  auto before = encryptor::StateOf(fd->get(), document);
  if (!before) {
    return Failed(DirectStage::kRead, std::move(before.error()));
  }
  auto session = encryptor::NewSessionKey(*key);
  if (!session) {
    return Failed(DirectStage::kSeal, std::move(session.error()));
  }
  auto gcm = encryptor::GcmStream::Create(*session, encryptor::GcmStream::Mode::kSeal);
  if (!gcm) {
    return Failed(DirectStage::kSeal, std::move(gcm.error()));
  }
  const std::string path = encryptor::EncPathFor(document, output);
  if (files::SameFile(path, document)) {
    return Failed(DirectStage::kWrite, errors::Newf("%s is the document being encrypted", path));
  }
  encryptor::SweepLeftovers(std::cout, {path});
  // The sealed copy can be made again from the document, so it is not flushed to disk before the rename.
  auto file = files::AtomicFileWriter::Create(path, kEncMode, files::AtomicFileWriter::Durability::kUnsynced);
  if (!file) {
    return Failed(DirectStage::kWrite, std::move(file.error()));
  }
  if (auto s = file->Write(session->Header()); !s) {
    return Failed(DirectStage::kWrite, std::move(s.error()));
  }
  std::uint64_t size = encryptor::kHeaderSize;
  std::vector<std::uint8_t> piece(encryptor::kPieceSize);
  while (true) {
    auto n = encryptor::ReadFull(fd->get(), piece, document);
    if (!n) {
      return Failed(DirectStage::kRead, std::move(n.error()));
    }
    const auto bytes = std::span(piece).first(*n);
    if (auto s = gcm->Update(bytes, piece.data()); !s) {
      return Failed(DirectStage::kSeal, std::move(s.error()));
    }
    if (auto s = file->Write(bytes); !s) {
      return Failed(DirectStage::kWrite, std::move(s.error()));
    }
    size += *n;
    if (*n < piece.size()) {
      break;
    }
  }
  if (auto s = encryptor::CheckUnchanged(*before, fd->get(), document, size - encryptor::kHeaderSize); !s) {
    return Failed(DirectStage::kRead, std::move(s.error()));
  }
  auto tag = gcm->FinishSeal();
  if (!tag) {
    return Failed(DirectStage::kSeal, std::move(tag.error()));
  }
  if (auto s = file->Write(*tag); !s) {
    return Failed(DirectStage::kWrite, std::move(s.error()));
  }
  if (auto s = file->Commit(); !s) {
    return Failed(DirectStage::kWrite, std::move(s.error()));
  }
  return DirectSealed{.path = path, .size = size + encryptor::kTagSize};
}

int RunDirect(std::string_view document, std::string_view key_file, std::string_view output) {
  auto sealed = DirectEncrypt(document, key_file, output);
  if (!sealed) {
    constexpr std::string_view kFormats[] = {"Error loading public key: %v\n", "Error reading file: %v\n",
                                             "Error: %v\n", "Error writing output: %v\n"};
    std::cerr << console::Sprintf(kFormats[static_cast<int>(sealed.error().stage)], sealed.error().error) << std::flush;
    return 1;
  }
  std::cout << console::Sprintf("Encrypted: %s (%d bytes)\n", sealed->path, sealed->size) << std::flush;
  return 0;
}

}  // namespace quorvane::encrypt
