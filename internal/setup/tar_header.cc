#include "internal/setup/tar_header.h"

#include <cstring>

namespace quorvane::setup {
namespace {

constexpr std::size_t kNameSize = 100;
constexpr std::size_t kPrefixSize = 155;

// Octal writes `value` as width-1 octal digits and a NUL; false when it does not fit.
bool Octal(char* field, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
  return value == 0;
}

}  // namespace

errors::Result<TarBlock> TarHeader(const TarEntry& entry) {
  TarBlock block{};
  char* h = block.data();
  std::string_view name = entry.name;
  std::string_view prefix;
  if (name.size() > kNameSize) {
    // Split at the last "/" the prefix field can hold: the name part is then as short as it can be.
    const std::size_t cut = name.rfind('/', kPrefixSize);
    if (cut == std::string_view::npos || cut == 0 || name.size() - cut - 1 > kNameSize) {
      return errors::Failf("%q: name too long for a tar header", entry.name);
    }
    prefix = name.substr(0, cut);
    name = name.substr(cut + 1);
  }
  name.copy(h, name.size());
  if (!Octal(h + 100, 8, entry.mode & 07777) || !Octal(h + 108, 8, 0) || !Octal(h + 116, 8, 0) ||
      !Octal(h + 124, 12, entry.directory ? 0 : entry.size) ||
      !Octal(h + 136, 12, static_cast<std::uint64_t>(entry.mtime < 0 ? 0 : entry.mtime))) {
    return errors::Failf("%q: size or time too large for a tar header", entry.name);
  }
  h[156] = entry.directory ? '5' : '0';
  std::memcpy(h + 257, "ustar", 6);  // magic with its NUL
  std::memcpy(h + 263, "00", 2);
  prefix.copy(h + 345, prefix.size());  // (memcpy may not be given the null data of an empty view)
  // The checksum counts its own field as eight blanks.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : block) {
    sum += static_cast<unsigned char>(c);
  }
  Octal(h + 148, 7, sum);  // six digits and a NUL, then the blank that stays
  return block;
}

}  // namespace quorvane::setup
