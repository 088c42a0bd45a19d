// Feeds the reading of an encrypted document anything: the input is a description (.meta), a NUL byte and
// the payload (with no NUL, the whole input is the payload and there is no description). The description
// must write back to itself; the payload scanned in pieces must read as it does held whole; and the payload
// sealed for a key and opened by Decrypt must leave its files in the output folder and nowhere else.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/encrypt.h"
#include "internal/crypto/x25519.h"
#include "internal/encryptor/bundle_scan.h"
#include "internal/encryptor/decrypt.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/records.h"
#include "internal/pemio/keyfile.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "test/fuzz/require.h"

namespace {

namespace fs = std::filesystem;
namespace enc = quorvane::encryptor;

constexpr std::string_view kScratchPrefix = "quorvane-fuzz-decrypt-";

// Collect keeps the bytes of the last content string.
class Collect : public enc::ContentSink {
 public:
  quorvane::errors::Status Begin(std::size_t) override {
    bytes.clear();
    return {};
  }
  quorvane::errors::Status Write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

// Scratch is a folder of this process with the recipient's key file, where the files of a run go.
struct Scratch {
  fs::path dir;
  fs::path out;
  fs::path key_file;
  quorvane::crypto::X25519PrivateKey key;
};

// RemoveStale removes the scratch folders of runs that have ended (a fuzzer often leaves without running
// exit handlers).
void RemoveStale(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kScratchPrefix)) {
      continue;
    }
    const long pid = std::strtol(name.c_str() + kScratchPrefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

const Scratch& TheScratch() {
  static const Scratch scratch = [] {
    // Decryption syncs what it writes: on a memory file system that costs nothing.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    RemoveStale(base);
    const fs::path dir = base / (std::string(kScratchPrefix) + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    std::array<std::uint8_t, 32> scalar{};
    scalar.fill(9);
    auto key = quorvane::crypto::X25519PrivateKey::FromBytes(scalar);
    FUZZ_REQUIRE(key.has_value());
    Scratch s{dir, dir / "out", dir / "key.pem", *key};
    FUZZ_REQUIRE(quorvane::pemio::SaveX25519PrivateKey(s.key, s.key_file).has_value());
    std::atexit([] { fs::remove_all(TheScratch().dir); });
    return s;
  }();
  return scratch;
}

void ReadDescription(std::string_view text) {
  auto meta = enc::ParseMeta(text);
  if (!meta) {
    return;
  }
  auto again = enc::ParseMeta(enc::MarshalMeta(*meta));
  FUZZ_REQUIRE(again.has_value() && *again == *meta);
  const std::string name = enc::SenderFileName(meta->original_file);
  FUZZ_REQUIRE(name.find_first_of("/\\") == std::string::npos && !name.starts_with('.'));
}

void ScanPayload(std::string_view payload) {
  const auto whole = enc::ParseBundle(payload);
  Collect sink;
  enc::BundleScanner scanner(sink);
  // Pieces of varying size, the same for the same payload.
  std::uint32_t state = static_cast<std::uint32_t>(payload.size()) * 2654435761u + 1;
  for (std::string_view rest = payload; !rest.empty();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % 64);
    FUZZ_REQUIRE(scanner.Feed(rest.substr(0, n)).has_value());
    rest.remove_prefix(n);
  }
  const auto scanned = scanner.Finish();
  FUZZ_REQUIRE(scanned.has_value() == whole.has_value() || (whole && scanner.ContentOvertaken()));
  if (!whole || !scanned) {
    return;
  }
  FUZZ_REQUIRE(scanned->bundle.document.filename == whole->document.filename);
  FUZZ_REQUIRE(quorvane::json::WriteCompact(scanned->bundle.signature) == quorvane::json::WriteCompact(whole->signature));
  FUZZ_REQUIRE(scanned->has_content == !whole->document.content.empty());
  const auto decoded = quorvane::text::Base64Decode(whole->document.content);
  if (decoded) {
    FUZZ_REQUIRE(!scanned->decode_error.has_value() && sink.bytes == *decoded);
  } else {
    FUZZ_REQUIRE(scanned->decode_error == decoded.error().offset);
  }
}

// InOutput tells whether `path` names a file directly in the output folder.
bool InOutput(const std::string& path, const fs::path& out) {
  return fs::path(path).parent_path().lexically_normal() == out.lexically_normal();
}

void OpenSealed(std::string_view meta, bool has_meta, std::string_view payload) {
  const Scratch& s = TheScratch();
  const fs::path enc_path = s.dir / "document.enc";
  const fs::path meta_path = s.dir / "document.meta";
  auto sealed = quorvane::crypto::Encrypt(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), s.key.PublicKey());
  FUZZ_REQUIRE(sealed.has_value());
  std::ofstream(enc_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  if (has_meta) {
    std::ofstream(meta_path, std::ios::binary | std::ios::trunc).write(meta.data(), static_cast<std::streamsize>(meta.size()));
  } else {
    fs::remove(meta_path);
  }

  std::ostream quiet(nullptr);
  enc::Options options;
  options.out = &quiet;
  options.err = &quiet;
  auto result = enc::Decrypt(
      {.enc_path = enc_path.string(), .key_path = s.key_file.string(), .output_dir = s.out.string()}, options);
  std::set<std::string> expected;
  if (result) {
    FUZZ_REQUIRE(InOutput(result->output_path, s.out));
    expected.insert(fs::path(result->output_path).filename().string());
    if (!result->vrfy_path.empty()) {
      FUZZ_REQUIRE(InOutput(result->vrfy_path, s.out));
      expected.insert(fs::path(result->vrfy_path).filename().string());
    }
  }
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(s.out)) {
    found.insert(entry.path().filename().string());
  }
  FUZZ_REQUIRE(found == expected);  // nothing else, no temporary file left behind
  for (const auto& entry : fs::directory_iterator(s.out)) {
    fs::remove_all(entry.path());
  }
  // The folder of the inputs holds only them.
  for (const auto& entry : fs::directory_iterator(s.dir)) {
    const fs::path name = entry.path().filename();
    FUZZ_REQUIRE(name == "out" || name == "key.pem" || name == "document.enc" || name == "document.meta");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const bool has_meta = nul != std::string_view::npos;
  const std::string_view meta = has_meta ? in.substr(0, nul) : std::string_view();
  const std::string_view payload = has_meta ? in.substr(nul + 1) : in;
  if (has_meta) {
    ReadDescription(meta);
  }
  ScanPayload(payload);
  OpenSealed(meta, has_meta, payload);
  return 0;
}
