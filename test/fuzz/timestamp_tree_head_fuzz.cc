// Feeds the tree-head reader anything. A head that reads must write and read back to itself and give a
// plain file name; only the fixture's own heads may verify.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/timestamp/head_store.h"
#include "internal/timestamp/log_records.h"
#include "platform/json/writer.h"
#include "test/fuzz/timestamp_fuzz_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  using fuzz::Require;
  auto head = timestamp::ParseTreeHead(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!head) {
    return 0;
  }
  auto again = timestamp::ParseTreeHead(json::WriteIndented(json::Encode(*head)));
  Require(again.has_value() && *again == *head);

  const std::string name = timestamp::HeadFileName(head->log_id);
  Require(name.size() <= 200);
  for (char c : name) {
    Require(c != '/' && c != '\\' && c != ':' && c != '%' && static_cast<unsigned char>(c) >= 0x20);
  }

  const auto& fixture = fuzz::Fixture();
  auto root = timestamp::VerifyTreeHead(*head, fixture.resolver);
  if (root) {
    Require(timestamp::SignedBody(*head).tree_size == fixture.head2.tree_size ||
            timestamp::SignedBody(*head).tree_size == fixture.head3.tree_size);
    Require(head->log_id == fixture.head3.log_id);
  }
  return 0;
}
