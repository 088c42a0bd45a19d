// Feeds the proof readers anything: the first byte chooses an inclusion or a consistency proof, checked
// against the fixture's signed heads. A proof that passes must be the one true proof's sizes and index.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/timestamp/log_records.h"
#include "platform/json/writer.h"
#include "test/fuzz/timestamp_fuzz_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  using fuzz::Require;
  if (size == 0) {
    return 0;
  }
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& fixture = fuzz::Fixture();

  if (data[0] % 2 == 0) {
    auto proof = timestamp::ParseInclusionProof(in);
    if (!proof) {
      return 0;
    }
    (void)timestamp::DecodePath(proof->audit_path);
    (void)timestamp::VerifyInclusionProof(fixture.token, *proof, nullptr, fixture.resolver);
    if (timestamp::VerifyInclusionProof(fixture.token, *proof, &fixture.head3, fixture.resolver)) {
      Require(proof->leaf_index == 1 && proof->tree_size == 3 && proof->audit_path.size() == 2);
    }
    auto again = timestamp::ParseInclusionProof(json::WriteCompact(json::Encode(*proof)));
    Require(again.has_value() && again->audit_path == proof->audit_path && again->sth == proof->sth);
    return 0;
  }

  auto proof = timestamp::ParseConsistencyProof(in);
  if (!proof) {
    return 0;
  }
  if (timestamp::VerifyConsistencyProof(*proof, fixture.head2, fixture.head3, fixture.resolver)) {
    Require(proof->first == 2 && proof->second == 3 && proof->consistency_path.size() == 1);
  }
  // The heads the wrong way round never pass.
  Require(!timestamp::VerifyConsistencyProof(*proof, fixture.head3, fixture.head2, fixture.resolver));
  return 0;
}
