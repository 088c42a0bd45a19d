// The value of one hexadecimal digit, for the parsers of escapes and colours that read them one by one.
#pragma once

namespace quorvane::text {

// HexDigitValue gives 0 to 15 for "0"-"9", "a"-"f" and "A"-"F", and -1 for anything else.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace quorvane::text
