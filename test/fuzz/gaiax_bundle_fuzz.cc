// Feeds the wallet's bundle reader anything as the import reads it: the first byte picks a zip archive
// (the rest is its bytes), a single file, or a folder (the rest split at "\n--\n" into files, each's first
// line its name). What it gathers goes through Import into a scratch wallet, with a resolver that knows
// no issuer. Every token gathered has the shape of one; the bounds hold.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/gaiax/wallet.h"
#include "test/fuzz/require.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

const fs::path& Scratch() {
  static const fs::path dir = [] {
    std::string templ = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                        "gaiax-bundle-fuzz-XXXXXX";
    FUZZ_REQUIRE(::mkdtemp(templ.data()) != nullptr);
    return fs::path(templ);
  }();
  return dir;
}

void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool TokenShaped(std::string_view token) {
  int dots = 0;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '=' || c == '.';
    if (!ok) {
      return false;
    }
    dots += c == '.';
  }
  return dots == 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const fs::path& dir = Scratch();
  std::error_code ec;
  fs::remove_all(dir / "in", ec);
  fs::remove_all(dir / "wallets", ec);
  fs::create_directories(dir / "in");
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  fs::path path;
  switch (data[0] % 3) {
    case 0:
      path = dir / "in" / "credentials.zip";
      Write(path, rest);
      break;
    case 1:
      path = dir / "in" / "token.jwt";
      Write(path, rest);
      break;
    default: {
      path = dir / "in" / "folder";
      fs::create_directories(path);
      std::string_view files = rest;
      for (int n = 0; !files.empty() && n < 64; ++n) {
        const std::size_t end = files.find("\n--\n");
        std::string_view file = files.substr(0, end);
        files = end == std::string_view::npos ? std::string_view() : files.substr(end + 4);
        const std::size_t newline = file.find('\n');
        std::string name(file.substr(0, std::min(newline, std::size_t{40})));
        std::erase_if(name, [](char c) { return c == '/' || c == '\0'; });
        if (name.empty() || name == "." || name == "..") {
          name = "file" + std::to_string(n);
        }
        Write(path / name, newline == std::string_view::npos ? "" : file.substr(newline + 1));
      }
    }
  }

  auto bundle = gaiax::ReadBundle({path});
  if (!bundle) {
    FUZZ_REQUIRE(!bundle.error().Text().empty());
    return 0;
  }
  FUZZ_REQUIRE(bundle->size() <= gaiax::kMaxBundleEntries);
  for (const auto& [name, token] : *bundle) {
    FUZZ_REQUIRE(TokenShaped(token));
    FUZZ_REQUIRE(token.size() <= gaiax::kMaxBundleFileBytes);
  }
  const gaiax::Resolver nobody = [](std::string_view did) -> errors::Result<json::Value> {
    return errors::Failf("no document for %s", did);
  };
  const gaiax::ImportResult result =
      gaiax::Import(dir / "wallets", *bundle, "did:web:holder.example", nobody, text::Time::FromUnix(1767225600));
  FUZZ_REQUIRE(result.error || result.wallet.has_value());
  for (const gaiax::Outcome& o : result.outcomes) {
    FUZZ_REQUIRE(!o.stored);  // nothing verifies against an issuer nobody knows
  }
  return 0;
}
