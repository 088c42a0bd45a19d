// Keys of a published document that the home does not hold. The owner's published did.json must carry only
// keys the home made: its current keys and the retired ones of its own did.json. A key beyond them (an extra
// method, an entry of the key history) was put there by someone else, the way a taken-over web host serves
// its own key next to the genuine ones; the key comparisons above do not see it, as they look only for the
// home's own key ids.
#include <string>
#include <vector>

#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "internal/multibase/multibase.h"
#include "platform/json/writer.h"

namespace quorvane::check {
namespace {

using multibase::Kind;

// The foreign keys named one by one; the rest are counted. A key text longer than an Ed25519 one's (an
// ML-DSA-44 key's runs to 1,750 characters) is shown by its start.
constexpr std::size_t kNamedForeignKeys = 10;
constexpr std::size_t kShownKeyText = 64;

std::string_view MemberText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string_view(v->text()) : std::string_view();
}

std::vector<const json::Value*> Entries(const json::Value& document) {
  std::vector<const json::Value*> out;
  for (std::string_view list : {"verificationMethod", "keyHistory"}) {
    const json::Value* items = document.is_object() ? document.Find(list) : nullptr;
    if (items == nullptr || !items->is_array()) {
      continue;
    }
    for (const json::Value& item : items->items()) {
      out.push_back(&item);
    }
  }
  return out;
}

bool SameKeyOfAnyKind(std::string_view a, std::string_view b) {
  return multibase::SameKey(Kind::kEd25519, a, b) || multibase::SameKey(Kind::kX25519, a, b) ||
         multibase::SameKey(Kind::kMLDSA44, a, b);
}

// Held: the home has the entry's key. An entry without a key text is held only as the very same entry.
bool Held(const json::Value& entry, const std::vector<const json::Value*>& local,
          const std::vector<std::string_view>& local_keys) {
  const std::string_view key = MemberText(entry, "publicKeyMultibase");
  if (key.empty()) {
    const std::string written = json::WriteCompact(entry);
    for (const json::Value* own : local) {
      if (json::WriteCompact(*own) == written) {
        return true;
      }
    }
    return false;
  }
  for (std::string_view own : local_keys) {
    if (SameKeyOfAnyKind(key, own)) {
      return true;
    }
  }
  return false;
}

std::string KeyName(const json::Value& entry) {
  const std::string_view id = MemberText(entry, "id");
  const std::size_t hash = id.rfind('#');
  return hash == std::string_view::npos ? std::string(id) : "#" + std::string(id.substr(hash + 1));
}

}  // namespace

void CheckPublishedKeysHeld(const json::Value& published, const json::Value& local_document,
                            const std::vector<std::string>& own_keys, Report& report) {
  const std::vector<const json::Value*> local = Entries(local_document);
  std::vector<std::string_view> local_keys(own_keys.begin(), own_keys.end());
  for (const json::Value* own : local) {
    if (const std::string_view key = MemberText(*own, "publicKeyMultibase"); !key.empty()) {
      local_keys.push_back(key);
    }
  }

  std::size_t foreign = 0;
  for (const json::Value* entry : Entries(published)) {
    if (Held(*entry, local, local_keys)) {
      continue;
    }
    if (++foreign > kNamedForeignKeys) {
      continue;
    }
    const std::string_view key = MemberText(*entry, "publicKeyMultibase");
    const std::string shown = key.empty()                      ? std::string("no publicKeyMultibase")
                              : key.size() <= kShownKeyText ? std::string(key)
                                                            : std::string(key.substr(0, kShownKeyText)) + "…";
    report.Fail(console::SprintfBlanked(
        "Published: %s (%s) is a key this home does not hold — the published did.json was changed elsewhere; "
        "verifiers believe whoever holds it",
        KeyName(*entry), shown));
  }
  if (foreign > kNamedForeignKeys) {
    report.Fail(console::SprintfBlanked("Published: %d more keys this home does not hold",
                                        foreign - kNamedForeignKeys));
  }
}

}  // namespace quorvane::check
