#include "internal/encryptor/decrypt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <vector>

#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/aes_gcm.h"
#include "internal/encryptor/bundle_scan.h"
#include "internal/encryptor/file_io.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/payload.h"
#include "internal/encryptor/session.h"
#include "internal/pemio/keyfile.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::encryptor {
namespace {

// Decrypted files may hold private keys (a shared profile travels this way): for the owner alone.
constexpr mode_t kDecryptedFileMode = 0600;
constexpr std::string_view kDefaultProfile = "personal";

// What a failure to read the encrypted file is said with; each output words its own write failures.
constexpr Wording kDecryptWording{.read_failed = "failed to read encrypted file"};

// NotAnInput gives the output path unless it names the encrypted file or the description being read: then
// the same path with ".dec" added, so that decrypting never destroys its own input.
std::string NotAnInput(std::string path, const DecryptArgs& args) {
  if (files::SameFile(path, args.enc_path) || files::SameFile(path, args.MetaPath())) {
    path += kCollisionSuffix;
  }
  return path;
}

// Decrypted files are as large as the document: a flush to disk would cost more than the decryption, and
// the encrypted file they come from is still there. Readers never see a partial file either way.
constexpr auto kBulkDurability = files::AtomicFileWriter::Durability::kUnsynced;

// OutputFile is a decrypted file in the making: a temporary file (mode 0600) in the output folder, made at
// the first byte and renamed to its name only by Commit, which comes after the tag has verified. Dropped
// without Commit, it leaves nothing.
class OutputFile {
 public:
  explicit OutputFile(std::string folder, bool raw = false) : folder_(std::move(folder)), raw_(raw) {}

  // MarkRaw says that the output is the plaintext itself rather than a bundle's document (for messages).
  void MarkRaw() { raw_ = true; }

  errors::Status Write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
      return {};
    }
    if (!writer_) {
      auto writer = files::AtomicFileWriter::Create(JoinOutput(folder_, kDefaultDocumentName), kDecryptedFileMode,
                                                     kBulkDurability);
      if (!writer) {
        return Failed(FolderFault(std::move(writer.error())));
      }
      writer_.emplace(std::move(*writer));
    }
    for (std::size_t at = 0; at < bytes.size(); at += kWriteSize) {
      if (auto s = writer_->Write(bytes.subspan(at, std::min(kWriteSize, bytes.size() - at))); !s) {
        return Failed(std::move(s.error()));
      }
    }
    return {};
  }
  // Flush writes what a piece carries for the output, after dropping the output so far when it says so.
  errors::Status Flush(const Piece& piece) {
    if (piece.restart) {
      Drop();
    }
    return Write(piece.out);
  }
  void Drop() { writer_.reset(); }

  // Take gives the finished output, to be renamed to `path` (an empty one when nothing was written).
  errors::Result<files::AtomicFileWriter> Take(const std::string& path) {
    if (!writer_) {
      auto writer = files::AtomicFileWriter::Create(path, kDecryptedFileMode, kBulkDurability);
      if (!writer) {
        return Failed(FolderFault(std::move(writer.error())));
      }
      writer_.emplace(std::move(*writer));
    }
    writer_->Retarget(path);
    files::AtomicFileWriter out = std::move(*writer_);
    writer_.reset();
    return out;
  }

  bool failed() const { return failed_; }

 private:
  errors::Error FolderFault(errors::Error cause) const { return OutputFolderFault(folder_, std::move(cause)); }
  std::unexpected<errors::Error> Failed(errors::Error cause) {
    failed_ = true;
    return errors::FailWrap(std::move(cause),
                            raw_ ? "failed to write decrypted output" : "failed to write decrypted document");
  }
  std::string folder_;
  std::atomic<bool> raw_;  // set by the scanning stage, read by the writing one
  std::optional<files::AtomicFileWriter> writer_;
  bool failed_ = false;
};

// PieceSink gathers the decoded content of the piece being scanned, for the writer stage.
class PieceSink : public ContentSink {
 public:
  void Use(Piece& piece) {
    piece_ = &piece;
    piece.out.clear();
  }
  errors::Status Begin(std::size_t /*slot*/) override {
    piece_->out.clear();
    piece_->restart = true;
    return {};
  }
  errors::Status Write(std::span<const std::uint8_t> bytes) override {
    piece_->out.insert(piece_->out.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  Piece* piece_ = nullptr;
};

// Sealed is an encrypted file opened for one key.
struct Sealed {
  SealedInput input;
  const DecryptArgs& args;
};

// OpenSealed reads the header and derives the session key. Failures as crypto::Decrypt's.
errors::Result<Sealed> OpenSealed(int fd, std::uint64_t size, const crypto::X25519PrivateKey& key,
                                  const DecryptArgs& args) {
  auto input = OpenSealedInput(fd, size, args.enc_path, key, kDecryptWording);
  if (!input) {
    return std::unexpected(std::move(input.error().error));
  }
  return Sealed{.input = std::move(*input), .args = args};
}

// Pass decrypts the whole payload once (OpenPayload): the pieces of plaintext go through `use` and `write`,
// then the tag is checked. Nothing of what `write` made may be kept unless Pass succeeds.
errors::Status Pass(const Sealed& sealed, const PieceStep& use, const PieceStep& write) {
  if (auto s = OpenPayload(sealed.input, use, write, kDecryptWording); !s) {
    return errors::Fail(std::move(s.error().error));
  }
  return {};
}

// Written fails a decryption whose output could not be written. The tag is then checked in a pass that
// keeps nothing, so that a wrong key or a damaged file is reported as such rather than as the folder's fault.
std::unexpected<errors::Error> Written(const Sealed& sealed, const OutputFile& output, errors::Error error) {
  if (output.failed()) {
    if (auto checked = Pass(sealed, nullptr, [](Piece&) -> errors::Status { return {}; }); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return std::unexpected(std::move(error));
}

std::string MetaFileName(const std::optional<Meta>& meta) {
  return meta ? SenderFileName(meta->original_file) : std::string();
}

std::string RawOutputPath(const std::optional<Meta>& meta, const DecryptArgs& args) {
  std::string name = MetaFileName(meta);
  if (name.empty()) {
    name = kDefaultRawName;
  }
  return NotAnInput(JoinOutput(OutputFolder(args.output_dir, args.enc_path), name), args);
}

}  // namespace

// PreparedMaker makes the prepared decryptions of this file.
struct PreparedMaker {
  static errors::Result<PreparedDecryption> Make(OutputFile& output, DecryptResult result, bool raw) {
    auto document = output.Take(result.output_path);
    if (!document) {
      return std::unexpected(std::move(document.error()));
    }
    return PreparedDecryption(std::move(result), std::move(*document), raw);
  }
  static void NameKey(PreparedDecryption& prepared, const DecryptionKey& key) {
    prepared.result_.key_path = key.path;
    prepared.result_.key_archive = key.archive;
  }
  static void AddSidecar(PreparedDecryption& prepared, files::AtomicFileWriter sidecar) {
    prepared.sidecar_.emplace(std::move(sidecar));
    prepared.result_.vrfy_path = prepared.sidecar_->Path().native();
  }
};

namespace {

// WriteRawOutput decrypts the payload, which is not a bundle, once more straight into the raw output.
errors::Result<PreparedDecryption> WriteRawOutput(const Sealed& sealed, const std::optional<Meta>& meta) {
  OutputFile output(OutputFolder(sealed.args.output_dir, sealed.args.enc_path), /*raw=*/true);
  auto copy = [&](Piece& piece) { return output.Write(piece.in); };
  if (auto s = Pass(sealed, nullptr, copy); !s) {
    return Written(sealed, output, std::move(s.error()));
  }
  return PreparedMaker::Make(output, DecryptResult{.output_path = RawOutputPath(meta, sealed.args), .meta = meta},
                             /*raw=*/true);
}

// PrepareSidecar makes the restored sidecar's file beside the document; one that cannot be made costs the
// warning only, and the document goes alone.
void PrepareSidecar(PreparedDecryption& prepared, const json::Value& signature, const DecryptArgs& args,
                    const Options& options) {
  const std::string vrfy_path = prepared.Result().output_path + std::string(kVrfySuffix);
  auto made = [&]() -> errors::Result<files::AtomicFileWriter> {
    if (files::SameFile(vrfy_path, args.enc_path) || files::SameFile(vrfy_path, args.MetaPath())) {
      return errors::Failf("%s is an input of this decryption", vrfy_path);
    }
    auto writer = files::AtomicFileWriter::Create(vrfy_path, kDecryptedFileMode);
    if (!writer) {
      return std::unexpected(std::move(writer.error()));
    }
    if (auto s = writer->Write(MarshalSignature(signature)); !s) {
      return std::unexpected(std::move(s.error()));
    }
    return std::move(*writer);
  }();
  if (!made) {
    options.Err() << console::Sprintf("Warning: failed to write .vrfy: %v\n", made.error());
    return;
  }
  PreparedMaker::AddSidecar(prepared, std::move(*made));
}

// UnpackBundle decrypts and reads the bundle in one pass: the content is decoded into the document's temporary
// file as the plaintext passes, and the document gets its name once the tag has verified. A payload that
// shows at once that it is no bundle goes to the raw output in the same pass; one that shows it later
// takes a second pass (WriteRawOutput), since its plaintext was not kept.
errors::Result<PreparedDecryption> UnpackBundle(const Sealed& sealed, const std::optional<Meta>& meta,
                                           const Options& options) {
  const DecryptArgs& args = sealed.args;
  const std::string folder = OutputFolder(args.output_dir, args.enc_path);
  OutputFile output(folder);
  PieceSink sink;
  BundleScanner scanner(sink);
  bool raw = false;        // the output is the plaintext itself
  bool raw_later = false;  // not a bundle, found out too late to write the plaintext in this pass
  auto scan = [&](Piece& piece) -> errors::Status {
    if (raw) {
      piece.out.assign(piece.in.begin(), piece.in.end());
      return {};
    }
    if (raw_later) {
      piece.out.clear();
      return {};
    }
    sink.Use(piece);
    if (auto s = scanner.Feed(std::string_view(reinterpret_cast<const char*>(piece.in.data()), piece.in.size())); !s) {
      return s;
    }
    if (scanner.GaveUp()) {
      if (piece.index == 0) {
        raw = true;
        output.MarkRaw();
        piece.restart = true;
        piece.out.assign(piece.in.begin(), piece.in.end());
      } else {
        raw_later = true;
        piece.out.clear();
      }
    }
    return {};
  };
  auto write = [&](Piece& piece) { return output.Flush(piece); };
  if (auto s = Pass(sealed, scan, write); !s) {
    return Written(sealed, output, std::move(s.error()));
  }

  if (raw) {
    return PreparedMaker::Make(output, DecryptResult{.output_path = RawOutputPath(meta, args), .meta = meta},
                               /*raw=*/true);
  }
  std::optional<ScannedBundle> scanned = raw_later ? std::nullopt : scanner.Finish();
  if (!scanned || (!scanned->has_content && scanned->bundle.document.filename.empty())) {
    output.Drop();
    return WriteRawOutput(sealed, meta);
  }
  if (scanned->decode_error) {
    return errors::FailWrap(errors::New(text::Base64DecodeError{*scanned->decode_error}.Text()),
                            "failed to decode document content from bundle");
  }
  std::string name = SenderFileName(scanned->bundle.document.filename);
  if (name.empty()) {
    name = MetaFileName(meta);
  }
  if (name.empty()) {
    name = kDefaultDocumentName;
  }
  const std::string path = NotAnInput(JoinOutput(folder, name), args);
  if (!scanned->has_content) {
    output.Drop();  // an empty document: what an earlier, overridden content string held goes
  }
  auto prepared = PreparedMaker::Make(output, DecryptResult{.output_path = path, .meta = meta}, /*raw=*/false);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  if (meta && meta->has_signature && !scanned->bundle.signature.is_null()) {
    PrepareSidecar(*prepared, scanned->bundle.signature, args, options);
  }
  return prepared;
}

}  // namespace

std::string DecryptArgs::MetaPath() const { return meta_path.empty() ? MetaPathFor(enc_path) : meta_path; }

errors::Result<std::optional<Meta>> LoadMeta(const DecryptArgs& args, const Options& options) {
  const std::string path = args.MetaPath();
  auto text = ReadSmallFile(path);
  if (!text) {
    if (errors::IsNotExist(text.error())) {
      options.Out() << "  No .meta file found — using legacy mode\n";
      return std::optional<Meta>();
    }
    return errors::FailWrap(std::move(text.error()), "failed to read .meta file");
  }
  auto meta = ParseMeta(*text);
  if (!meta) {
    return errors::FailWrap(std::move(meta.error()), "invalid .meta file");
  }
  return std::optional<Meta>(std::move(*meta));
}

std::string FindProfileForKey(const config::Config& cfg, std::string_view did, std::string_view key_id) {
  std::vector<std::string> candidates;
  std::vector<std::string> exact;
  for (const auto& [name, profile] : cfg.profiles) {
    if (profile.encrypt_key_id != key_id) {
      continue;
    }
    candidates.push_back(name);
    if (!did.empty() && profile.did == did) {
      exact.push_back(name);
    }
  }
  for (const std::vector<std::string>* group : {&exact, &candidates}) {
    if (group->empty()) {
      continue;
    }
    if (std::ranges::find(*group, cfg.active_profile) != group->end()) {
      return cfg.active_profile;
    }
    return group->front();
  }
  return "";
}

std::vector<std::filesystem::path> ArchivedKeyFolders(const std::filesystem::path& key_folder) {
  struct Folder {
    std::string stamp;
    long count = 1;  // the n of "<stamp>_n"; the first of a second has none
    std::filesystem::path path;
  };
  std::vector<Folder> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(key_folder / config::kKeyArchiveDirName, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || !std::filesystem::is_regular_file(it->path() / config::kEncryptionKey.name,
                                                                         type_ec)) {
      continue;
    }
    Folder folder{.stamp = it->path().filename().native(), .path = it->path()};
    // YYYYMMDD_hhmmss is 15 characters; a count follows as "_n".
    if (constexpr std::size_t kStamp = 15; folder.stamp.size() > kStamp + 1 && folder.stamp[kStamp] == '_') {
      const std::string_view digits = std::string_view(folder.stamp).substr(kStamp + 1);
      if (digits.size() <= 9 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        folder.count = std::stol(std::string(digits));
        folder.stamp.resize(kStamp);
      }
    }
    found.push_back(std::move(folder));
  }
  std::ranges::sort(found, [](const Folder& a, const Folder& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.count > b.count;
  });
  std::vector<std::filesystem::path> out;
  out.reserve(found.size());
  for (Folder& folder : found) {
    out.push_back(std::move(folder.path));
  }
  return out;
}

errors::Result<DecryptionKeys> LoadDecryptionKeys(const std::optional<Meta>& meta, const DecryptArgs& args,
                                                  const Options& options) {
  DecryptionKeys out;
  if (!args.key_path.empty()) {
    auto key = pemio::LoadX25519PrivateKey(args.key_path);
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    out.keys.push_back({.key = std::move(*key), .path = args.key_path});
    return out;
  }
  const auto config_path = config::ConfigPath();
  auto cfg = config::Load(config_path);
  if (!cfg) {
    return errors::FailLinesf(
        "no config.json found at %s\n  Use --key to specify the decryption key directly,\n"
        "  or run quorvane-setup to create a profile.",
        errors::EscapedLine(config_path.native()));
  }
  std::string name = args.profile;
  if (name.empty() && meta && !meta->recipient_key_id.empty()) {
    std::string found = FindProfileForKey(*cfg, meta->recipient, meta->recipient_key_id);
    if (!found.empty()) {
      options.Out() << console::Sprintf("  Auto-detected profile: %s (key: %s)\n", found, meta->recipient_key_id);
      name = std::move(found);
    }
  }
  const auto looked_up_in = [&name](const config::Config& c) {
    return !name.empty() ? name : c.active_profile.empty() ? std::string(kDefaultProfile) : c.active_profile;
  };
  const auto settled_profile = [&](const config::Config& c) -> errors::Result<config::Profile> {
    auto profile = config::LoadProfile(c, name);
    if (!profile) {
      return std::unexpected(std::move(profile.error()));
    }
    if (profile->encrypt_key_path.empty()) {
      return errors::Failf("profile '%s' has no encryption key path configured", looked_up_in(c));
    }
    if (auto settled = config::KeysSettled(*profile); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    return profile;
  };
  auto profile = settled_profile(*cfg);
  if (!profile && options.finish_staged_keys && errors::Find<config::KeysBeingReplaced>(profile.error()) != nullptr) {
    // A staged change its writer left midway, finished by the front end: config.json is read again as the
    // change wrote it.
    std::optional<errors::Error> failure = options.finish_staged_keys();
    cfg = config::Load(config_path);
    if (!cfg) {
      return std::unexpected(std::move(cfg.error()));
    }
    profile = settled_profile(*cfg);
    if (!profile && failure && errors::Find<config::KeysBeingReplaced>(profile.error()) != nullptr) {
      return std::unexpected(std::move(*failure));
    }
  }
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  auto current = pemio::LoadX25519PrivateKey(profile->encrypt_key_path);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  out.profile = looked_up_in(*cfg);
  out.keys.push_back({.key = std::move(*current), .path = profile->encrypt_key_path});
  // A rotation keeps the keys it replaced in the archive of the folder the profile's keys lie in.
  const std::filesystem::path key_folder = std::filesystem::path(profile->encrypt_key_path).parent_path();
  out.archive_dir = (key_folder / config::kKeyArchiveDirName).native();
  for (const std::filesystem::path& folder : ArchivedKeyFolders(key_folder)) {
    const std::filesystem::path path = folder / config::kEncryptionKey.name;
    if (auto key = pemio::LoadX25519PrivateKey(path)) {
      out.keys.push_back({.key = std::move(*key), .path = path.native(), .archive = folder.filename().native()});
    }
  }
  return out;
}

namespace {

// LooksLikeBundle tells whether the payload, opened with `key`, begins as a bundle does ('{'). Nothing is
// authenticated here: it only puts the key that is almost surely right first, so that a file sent before
// a rotation is not decrypted in full once per newer key.
bool LooksLikeBundle(int fd, std::uint64_t size, const crypto::X25519PrivateKey& key, const DecryptArgs& args) {
  auto input = OpenSealedInput(fd, size, args.enc_path, key, kDecryptWording);
  if (!input || input->size <= kMinSealedSize) {
    return false;
  }
  std::uint8_t first = 0;
  if (::pread(fd, &first, 1, static_cast<off_t>(kHeaderSize)) != 1) {
    return false;
  }
  auto gcm = GcmStream::Create(input->key, GcmStream::Mode::kOpen);
  if (!gcm || !gcm->Update(std::span(&first, 1), &first)) {
    return false;
  }
  return first == '{';
}

// NothingOpened is the failure of a file that none of the keys opened: the cipher's own words, then the
// key the description asks for and where the archived keys were looked for.
errors::Error NothingOpened(errors::Error failure, const std::optional<Meta>& meta, const DecryptionKeys& keys) {
  std::string lines = failure.Text();
  if (meta && !meta->recipient_key_id.empty()) {
    lines += text::Sprintf("\n  The file was encrypted to key '%s' of %s.", errors::EscapedLine(meta->recipient_key_id),
                           errors::EscapedLine(meta->recipient.empty() ? "(no DID named)" : meta->recipient));
  }
  if (!keys.profile.empty()) {
    const std::size_t archived = keys.keys.size() - 1;
    lines += text::Sprintf("\n  Tried the current key of profile '%s' (%s) and %d archived key%s in %s.",
                           errors::EscapedLine(keys.profile), errors::EscapedLine(keys.keys.front().path), archived,
                           archived == 1 ? "" : "s", errors::EscapedLine(keys.archive_dir));
  }
  return errors::KeepLines(errors::Typed(crypto::AuthenticationFailed{}, std::move(lines)));
}

}  // namespace

errors::Result<PreparedDecryption> PrepareDecrypt(const DecryptArgs& args, const Options& options) {
  auto fd = OpenForReading(args.enc_path);
  if (!fd) {
    return errors::FailWrap(std::move(fd.error()), "failed to read encrypted file");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return errors::FailWrap(errors::PathError("stat", args.enc_path, errno), "failed to read encrypted file");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  auto meta = LoadMeta(args, options);
  if (!meta) {
    return std::unexpected(std::move(meta.error()));
  }
  if (*meta) {
    const Meta& m = **meta;
    std::ostream& out = options.Out();
    out << console::Sprintf("  Sender:    %s\n", m.sender);
    out << console::Sprintf("  Recipient: %s#%s\n", m.recipient, m.recipient_key_id);
    out << console::Sprintf("  Timestamp: %s\n", m.timestamp);
    out << console::Sprintf("  File:      %s\n", m.original_file);
    if (!m.algorithm.empty() && m.algorithm != kAlgorithm) {
      return errors::FailLinesf("unsupported encryption algorithm: %s\n  This tool supports: %s",
                                errors::EscapedLine(m.algorithm), kAlgorithm);
    }
  }
  auto keys = LoadDecryptionKeys(*meta, args, options);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  // The order tried: keys whose first byte of plaintext opens a bundle first, else as loaded.
  std::vector<const DecryptionKey*> order;
  for (const DecryptionKey& key : keys->keys) {
    order.push_back(&key);
  }
  if (order.size() > 1) {
    std::vector<bool> likely(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      likely[i] = LooksLikeBundle(fd->get(), size, order[i]->key, args);
    }
    std::vector<const DecryptionKey*> ranked;
    for (bool want : {true, false}) {
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (likely[i] == want) {
          ranked.push_back(order[i]);
        }
      }
    }
    order = std::move(ranked);
  }
  // Every output is made under the temporary name of the default one; what a killed run left of it goes,
  // and a document and sidecar it left half in place are settled.
  bool swept = false;
  std::optional<errors::Error> failure;
  for (const DecryptionKey* key : order) {
    auto sealed = OpenSealed(fd->get(), size, key->key, args);
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    if (!swept) {
      SweepLeftovers(options.Out(),
                     {JoinOutput(OutputFolder(args.output_dir, args.enc_path), kDefaultDocumentName)});
      swept = true;
    }
    auto prepared = UnpackBundle(*sealed, *meta, options);
    if (prepared) {
      PreparedMaker::NameKey(*prepared, *key);
      if (!key->archive.empty()) {
        options.Out() << console::Sprintf("  Opened with the key archived at %s (%s)\n", key->archive, key->path);
      }
      return prepared;
    }
    if (errors::Find<crypto::AuthenticationFailed>(prepared.error()) == nullptr) {
      return std::unexpected(std::move(prepared.error()));
    }
    if (!failure) {
      failure = std::move(prepared.error());
    }
  }
  if (keys->profile.empty() && !*meta) {
    return std::unexpected(std::move(*failure));  // a key file on a bare file: the cipher's words say it all
  }
  return std::unexpected(NothingOpened(std::move(*failure), *meta, *keys));
}

std::vector<std::string> PreparedDecryption::Existing() const {
  std::vector<std::string> out;
  for (const std::string& path : {result_.output_path, result_.vrfy_path}) {
    struct stat st {};
    // A folder in the way is not replaced: putting the output there fails, and says so.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      out.push_back(path);
    }
  }
  return out;
}

errors::Error RefusalError(std::span<const std::string> existing) {
  std::string names;
  for (std::size_t i = 0; i < existing.size(); ++i) {
    names += (i == 0 ? "" : " and ") + existing[i];
  }
  return errors::Newf("not replacing the existing %s: nothing was written; decrypt into another folder with "
                      "--out DIR, or move it away first",
                      names);
}

errors::Result<DecryptResult> PreparedDecryption::Finish(bool replace, const Options& options) {
  if (!document_) {
    return errors::Fail("failed to write decrypted document: already put in place");
  }
  if (!replace) {
    if (const std::vector<std::string> existing = Existing(); !existing.empty()) {
      return std::unexpected(RefusalError(existing));
    }
  }
  const std::string failed = raw_ ? "failed to write decrypted output" : "failed to write decrypted document";
  if (sidecar_) {
    auto pair = files::AtomicFileWriter::CommitPair(*document_, *sidecar_, replace);
    sidecar_.reset();
    if (pair) {
      document_.reset();
      return result_;
    }
    if (!pair.error().second) {
      document_.reset();
      return errors::FailWrap(std::move(pair.error().error), failed);
    }
    // The sidecar could not be put in place, and nothing was: the document goes alone.
    options.Err() << console::Sprintf("Warning: failed to write .vrfy: %v\n", pair.error().error);
    result_.vrfy_path.clear();
  }
  auto committed = replace ? document_->Commit() : document_->CommitNew();
  document_.reset();
  if (!committed) {
    return errors::FailWrap(std::move(committed.error()), failed);
  }
  return result_;
}

errors::Result<DecryptResult> Decrypt(const DecryptArgs& args, const Options& options) {
  auto prepared = PrepareDecrypt(args, options);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  const std::vector<std::string> existing = prepared->Existing();
  const bool replace = !existing.empty() && options.may_replace && options.may_replace(existing);
  return prepared->Finish(replace, options);
}

}  // namespace quorvane::encryptor
