// Feeds the streamed base64 decoder anything, in pieces of any size and through each of its ways in (a
// piece at a time, the alphabet's runs with the rest one character at a time, or every character alone): it
// must give exactly the bytes of the one-shot decoder, or fail at exactly the offset that one names.
//
// Input: one byte that seeds the piece sizes and ways, then the text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/text/base64.h"
#include "platform/text/base64_stream.h"
#include "test/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = quorvane::text::Base64Decode(text);

  quorvane::text::Base64Decoder decoder;
  std::vector<std::uint8_t> got;
  std::uint32_t state = data[0] * 2654435761u + 1;
  for (std::string_view rest = text; !rest.empty();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(rest.size(), (state >> 29) == 0 ? 1 + (state >> 8) % 4096
                                                                               : 1 + (state >> 16) % 80);
    const std::string_view piece = rest.substr(0, n);
    rest.remove_prefix(n);
    const std::size_t at = got.size();
    got.resize(at + quorvane::text::Base64Decoder::MaxDecodedSize(piece.size()));
    std::size_t wrote = 0;
    switch ((state >> 4) % 3) {
      case 0:
        wrote = decoder.Decode(piece, got.data() + at);
        break;
      case 1:
        for (std::string_view left = piece; !left.empty();) {
          std::size_t consumed = 0;
          wrote += decoder.DecodeAlphabet(left, got.data() + at + wrote, consumed);
          FUZZ_REQUIRE(consumed <= left.size());
          left.remove_prefix(consumed);
          if (!left.empty()) {
            wrote += decoder.DecodeOne(left.front(), got.data() + at + wrote);
            left.remove_prefix(1);
          }
        }
        break;
      default:
        for (const char c : piece) {
          wrote += decoder.DecodeOne(c, got.data() + at + wrote);
        }
        break;
    }
    FUZZ_REQUIRE(wrote <= quorvane::text::Base64Decoder::MaxDecodedSize(piece.size()));
    got.resize(at + wrote);
  }
  decoder.Finish();
  if (whole) {
    FUZZ_REQUIRE(!decoder.Error().has_value());
    FUZZ_REQUIRE(got == *whole);
  } else {
    FUZZ_REQUIRE(decoder.Error() == whole.error().offset);
  }
  return 0;
}
