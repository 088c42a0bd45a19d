// Feeds the /verify-email request reader anything as the body: the binding, the sender check, the signer's
// domain and the comparison of the signed headers with the displayed ones. Whatever it makes of a body must
// write as a reply, and the comparisons must hold of a text against itself and either way round.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quorvane-service/email.h"
#include "cmd/quorvane-service/headers.h"
#include "cmd/quorvane-service/verify_email.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "test/fuzz/require.h"

namespace {

namespace s = quorvane::service;

// Texts checks the comparisons on two of the request's texts.
void Texts(std::string_view a, std::string_view b) {
  FUZZ_REQUIRE(s::EqualFold(a, a));
  FUZZ_REQUIRE(s::EqualFold(a, b) == s::EqualFold(b, a));
  FUZZ_REQUIRE(s::SubjectsEqual(a, a));
  FUZZ_REQUIRE(s::SubjectsEqual(a, b) == s::SubjectsEqual(b, a));
  FUZZ_REQUIRE(s::RecipientsEqual(a, a));
  FUZZ_REQUIRE(s::RecipientsEqual(a, b) == s::RecipientsEqual(b, a));
  const std::string_view trimmed = s::TrimSpace(a);
  FUZZ_REQUIRE(trimmed.data() >= a.data() && trimmed.data() + trimmed.size() <= a.data() + a.size());
  (void)s::CheckDIDDomainMismatch(a, b);
}

std::string_view Member(const quorvane::json::Value& v, std::string_view key) {
  const quorvane::json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string_view(m->text()) : std::string_view();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quorvane::json;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto value = json::Parse(text);
  if (!value) {
    return 0;
  }
  const s::JsonBody body{std::move(text), std::move(*value)};
  auto check = s::CheckEmailRequest(body);
  if (!check) {
    return 0;
  }
  FUZZ_REQUIRE(!check->spoofed || check->Settled());
  for (const s::HeaderMismatch& m : check->mismatches) {
    FUZZ_REQUIRE(m.field == "subject" ? !s::SubjectsEqual(m.signed_value, m.actual)
                                      : !s::RecipientsEqual(m.signed_value, m.actual));
  }
  (void)s::MismatchSummary(check->mismatches);
  s::ApplyHeaderMismatch(check->reply, check->mismatches);
  auto written = json::Parse(json::WriteCompact(s::ReplyValue(check->reply)));
  FUZZ_REQUIRE(written && written->is_object());

  const json::Value* signature = body.value.is_object() ? body.value.Find("signature") : nullptr;
  const json::Value* payload = signature != nullptr ? s::SidecarPayload(*signature) : nullptr;
  const std::string_view from = Member(body.value, "email_from");
  if (payload != nullptr) {
    Texts(Member(*payload, "sourceEmail"), from);
    Texts(Member(*payload, "subject"), Member(body.value, "email_subject"));
    Texts(Member(*payload, "toRecipients"), Member(body.value, "email_to"));
    Texts(Member(*payload, "ccRecipients"), Member(body.value, "email_cc"));
    Texts(Member(*payload, "did"), Member(*payload, "sourceEmail"));
  } else {
    Texts(from, Member(body.value, "email_to"));
  }
  return 0;
}
