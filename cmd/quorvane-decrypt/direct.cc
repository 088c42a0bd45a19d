#include "cmd/quorvane-decrypt/direct.h"

#include <sys/stat.h>

#include <iostream>
#include <vector>

#include "cmd/quorvane-decrypt/decide.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/aes_gcm.h"
#include "internal/encryptor/file_io.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/session.h"
#include "internal/pemio/keyfile.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace quorvane::decrypt {
namespace {

constexpr mode_t kPlaintextMode = 0600;

// The same words as a whole-file opening uses, so both forms fail alike.
constexpr std::string_view kAuthenticationFailed =
    "decryption authentication failed.\n"
    "Possible causes:\n"
    "  - Wrong private key -- this file may not be encrypted for this profile\n"
    "  - File is corrupt or was tampered with";

std::unexpected<DirectFailure> Failed(DirectStage stage, errors::Error error) {
  return std::unexpected(DirectFailure{stage, std::move(error)});
}

// ReadExactly fills `buf` or fails: the file was measured before, so a short read means it shrank.
errors::Status ReadExactly(int fd, std::span<std::uint8_t> buf, std::string_view path) {
  auto n = encryptor::ReadFull(fd, buf, path);
  if (!n) {
    return std::unexpected(std::move(n.error()));
  }
  if (*n != buf.size()) {
    return errors::Failf("read %s: file shrank while it was read", path);
  }
  return {};
}

}  // namespace

std::expected<DirectOpened, DirectFailure> DirectDecrypt(std::string_view enc_path, std::string_view key_file,
                                                         std::string_view out) {
  auto key = pemio::LoadX25519PrivateKey(std::string(key_file));
  if (!key) {
    return Failed(DirectStage::kKey, std::move(key.error()));
  }
  auto fd = encryptor::OpenForReading(enc_path);
  if (!fd) {
    return Failed(DirectStage::kRead, std::move(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Failed(DirectStage::kRead, errors::PathError("stat", enc_path, errno));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < encryptor::kMinSealedSize) {
    return Failed(DirectStage::kOpen,
                  errors::Newf("encrypted data too short (%d bytes). File may be corrupt or truncated", size));
  }
  std::array<std::uint8_t, encryptor::kHeaderSize> header{};
  if (auto s = ReadExactly(fd->get(), header, enc_path); !s) {
    return Failed(DirectStage::kRead, std::move(s.error()));
  }
  auto session = encryptor::SessionKeyFromHeader(header, *key);
  if (!session) {
    return Failed(DirectStage::kOpen, std::move(session.error()));
  }
  auto gcm = encryptor::GcmStream::Create(*session, encryptor::GcmStream::Mode::kOpen);
  if (!gcm) {
    return Failed(DirectStage::kOpen, std::move(gcm.error()));
  }
  const std::string path = DirectOutputPath(enc_path, out);
  if (files::SameFile(path, enc_path)) {
    return Failed(DirectStage::kWrite, errors::Newf("%s is the encrypted file being read", path));
  }
  encryptor::SweepLeftovers(std::cout, {path});
  // The plaintext can be made again from the encrypted file, so it is not flushed to disk before the rename.
  auto file = files::AtomicFileWriter::Create(path, kPlaintextMode, files::AtomicFileWriter::Durability::kUnsynced);
  if (!file) {
    return Failed(DirectStage::kWrite,
                  encryptor::OutputFolderFault(files::DirPath(path), std::move(file.error())));
  }
  const std::uint64_t plain_size = size - encryptor::kMinSealedSize;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(plain_size, encryptor::kPieceSize)));
  for (std::uint64_t left = plain_size; left > 0;) {
    const auto bytes = std::span(piece).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
    if (auto s = ReadExactly(fd->get(), bytes, enc_path); !s) {
      return Failed(DirectStage::kRead, std::move(s.error()));
    }
    if (auto s = gcm->Update(bytes, bytes.data()); !s) {
      return Failed(DirectStage::kOpen, std::move(s.error()));
    }
    if (auto s = file->Write(bytes); !s) {
      return Failed(DirectStage::kWrite, std::move(s.error()));
    }
    left -= bytes.size();
  }
  encryptor::Tag tag{};
  if (auto s = ReadExactly(fd->get(), tag, enc_path); !s) {
    return Failed(DirectStage::kRead, std::move(s.error()));
  }
  if (auto s = gcm->FinishOpen(tag); !s) {
    if (errors::Find<crypto::AuthenticationFailed>(s.error()) != nullptr) {
      return Failed(DirectStage::kOpen, errors::New(std::string(kAuthenticationFailed)));
    }
    return Failed(DirectStage::kOpen, std::move(s.error()));
  }
  if (auto s = file->Commit(); !s) {
    return Failed(DirectStage::kWrite, std::move(s.error()));
  }
  return DirectOpened{.path = path, .size = plain_size};
}

int RunDirect(std::string_view enc_path, std::string_view key_file, std::string_view out) {
  auto opened = DirectDecrypt(enc_path, key_file, out);
  if (!opened) {
    constexpr std::string_view kFormats[] = {"Error loading private key: %v\n", "Error reading file: %v\n",
                                             "Error: %v\n", "Error writing output: %v\n"};
    std::cerr << console::Sprintf(kFormats[static_cast<int>(opened.error().stage)], opened.error().error) << std::flush;
    return 1;
  }
  std::cout << console::Sprintf("Decrypted: %s (%d bytes)\n", opened->path, opened->size) << std::flush;
  return 0;
}

}  // namespace quorvane::decrypt
