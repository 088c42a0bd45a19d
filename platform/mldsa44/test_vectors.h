// The known-answer vectors of testdata/mldsa44.json (made with an independent implementation),
// read for the tests of this package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::mldsa44::testvectors {

using Bytes = std::vector<uint8_t>;

struct KeyGenVector {
  Bytes seed;
  Bytes public_key;
  Bytes private_key;
};

struct SignVector {
  Bytes seed;
  Bytes message;
  Bytes signature;  // deterministic: rnd of 32 zero bytes, empty context
};

struct VerifyVector {
  Bytes public_key;
  Bytes message;
  Bytes signature;
  Bytes context;
  bool valid = false;
  std::string comment;
};

struct Vectors {
  std::vector<KeyGenVector> keygen;
  std::vector<SignVector> sign;
  std::vector<VerifyVector> verify;
};

// LoadVectors reads the file; any failure is reported as a test failure and gives empty lists.
Vectors LoadVectors();

Bytes FromHex(const std::string& hex);

}  // namespace quorvane::mldsa44::testvectors
