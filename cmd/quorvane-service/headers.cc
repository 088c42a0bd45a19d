/*
 * Compares the header values held in a signed payload with those displayed, and rewrites a reply
 * when they differ. CompareSignedHeaders gathers the mismatches; ApplyHeaderMismatch turns them
 * into the verdict, with wording from MismatchSummary, and HeaderMismatchesValue lists them as
 * JSON. Subjects are compared as trimmed text, recipients as sets of normalised addresses, so
 * order, repeats and display names do not matter there.
 */
#include "cmd/quorvane-service/headers.h"

#include <algorithm>

#include "cmd/quorvane-service/email.h"

namespace quorvane::service {
namespace {

// SignedText is the payload's member `key` when the payload is an object and the member a text.
const std::string* SignedText(const json::Value* payload, std::string_view key) {
  if (payload == nullptr || !payload->is_object()) {
    return nullptr;
  }
  const json::Value* v = payload->Find(key);
  // The result points into the payload, so it is valid only while the payload lives.
  return v != nullptr && v->is_string() ? &v->text() : nullptr;
}

// An unknown field gives an empty phrase, which MismatchSummary leaves out.
std::string_view Phrase(std::string_view field) {
  if (field == "subject") {
    return "the subject";
  }
  if (field == "to") {
    return "the To recipients";
  }
  if (field == "cc") {
    return "the Cc recipients";
  }
  return {};
}

}  // namespace

HeaderComparison CompareSignedHeaders(const json::Value* payload, const DisplayedHeaders& shown) {
  HeaderComparison out;
  // The sender is listed as compared without any comparison here, so a differing one adds no
  // mismatch.
  if (const std::string* sender = SignedText(payload, "sourceEmail");
      sender != nullptr && !sender->empty() && !shown.from.empty()) {
    out.compared.emplace_back("from");
  }
  struct Pair {
    std::string_view field;
    std::string_view key;
    const std::optional<std::string>& shown;
    bool (*equal)(std::string_view, std::string_view);
  };
  const Pair pairs[] = {
      {"subject", "subject", shown.subject, SubjectsEqual},
      {"to", "toRecipients", shown.to, RecipientsEqual},
      {"cc", "ccRecipients", shown.cc, RecipientsEqual},
  };
  for (const Pair& p : pairs) {
    const std::string* signed_value = SignedText(payload, p.key);
    // A header that is shown but empty still counts: a signed "Q3" against a shown "" is a
    // mismatch.
    if (!p.shown || signed_value == nullptr) {
      continue;
    }
    out.compared.emplace_back(p.field);
    if (!p.equal(*signed_value, *p.shown)) {
      // The values are stored as received, not in the trimmed or normalised form that was
      // compared.
      out.mismatches.push_back({std::string(p.field), *signed_value, *p.shown});
    }
  }
  return out;
}

bool SubjectsEqual(std::string_view signed_value, std::string_view shown) {
  return TrimSpace(signed_value) == TrimSpace(shown);
}

bool RecipientsEqual(std::string_view signed_value, std::string_view shown) {
  const std::set<std::string> a = AddressSet(signed_value);
  const std::set<std::string> b = AddressSet(shown);
  // Neither set holds duplicates, so equal sizes and one-way containment prove equality.
  return a.size() == b.size() && std::ranges::all_of(a, [&b](const std::string& x) { return b.contains(x); });
}

std::set<std::string> AddressSet(std::string_view list) {
  std::set<std::string> out;
  for (;;) {
    const std::size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr takes the whole rest, so the last address is
    // handled here too. After a trailing comma that rest is empty and is dropped.
    if (std::string address = NormalizeEmail(list.substr(0, comma)); !address.empty()) {
      out.insert(std::move(address));
    }
    if (comma == std::string_view::npos) {
      return out;
    }
    list.remove_prefix(comma + 1);
  }
}

std::string MismatchSummary(const std::vector<HeaderMismatch>& mismatches) {
  std::vector<std::string_view> phrases;
  for (const HeaderMismatch& m : mismatches) {
    if (std::string_view p = Phrase(m.field); !p.empty()) {
      phrases.push_back(p);
    }
  }
  // Capitals sort before small letters in byte order, so "the Cc" and "the To" come before "the
  // subject".
  std::ranges::sort(phrases);
  std::string out;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) {
      // With three phrases, the second is preceded by ", " and the third by " and ".
      out += i + 1 == phrases.size() ? " and " : ", ";
    }
    out += phrases[i];
  }
  return out;
}

void ApplyHeaderMismatch(Reply& reply, const std::vector<HeaderMismatch>& mismatches) {
  if (mismatches.empty()) {
    return;
  }
  // A missing badge, or one that is not a string, does not stop the override.
  if (auto badge = reply.find("badge"); badge != reply.end() && badge->second.is_string()) {
    const std::string& b = badge->second.text();
    if (b == "not_authentic" || b == "inconsistent" || b == "unsigned") {
      return;
    }
  }
  // Only these six members are replaced; others, such as binding or trust, keep what the verdict
  // gave them.
  reply["authenticity"] = json::Value::String("INCONSISTENT");
  reply["badge"] = json::Value::String("inconsistent");
  reply["colour"] = json::Value::String("red");
  reply["headline"] = json::Value::String("Modified after signing");
  reply["explanation"] = json::Value::String(
      "The signature is valid, but " + MismatchSummary(mismatches) +
      " changed after this email was signed. The sender signed different values than the ones you are reading.");
  reply["remediation"] = json::Value::String(
      "Treat the changed values as unverified. Confirm them with the sender through a separate channel before "
      "acting on this email.");
}

json::Value HeaderMismatchesValue(const std::vector<HeaderMismatch>& mismatches) {
  if (mismatches.empty()) {
    return json::Value();
  }
  json::Value::Array items;
  for (const HeaderMismatch& m : mismatches) {
    // A record: its keys in their own order.
    items.push_back(json::Value::MakeObject({{"field", json::Value::String(m.field)},
                                             {"signed", json::Value::String(m.signed_value)},
                                             {"actual", json::Value::String(m.actual)}}));
  }
  return json::Value::MakeArray(std::move(items));
}

}  // namespace quorvane::service
