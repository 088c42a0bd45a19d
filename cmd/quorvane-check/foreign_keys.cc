// Keys of a published document that the home does not hold. The owner's published did.json must carry only
// keys the home made: its current keys and the retired ones of its own did.json. A key beyond them (an extra
// method, an entry of the key history) was put there by someone else, the way a taken-over web host serves
// its own key next to the genuine ones; the key comparisons above do not see it, as they look only for the
// home's own key ids.
#include <set>
#include <string>
#include <vector>

#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "internal/multibase/multibase.h"
#include "platform/json/writer.h"

namespace quorvane::check {
namespace {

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

// HomeKeys are the keys the home holds, looked up rather than compared with each in turn: a document near
// its size limit holds thousands of entries.
class HomeKeys {
 public:
  void AddKey(std::string_view text) { keys_.Add(text); }
  // An entry without a key text is held only as the very same entry.
  void AddKeyless(const json::Value& entry) { keyless_.insert(json::WriteCompact(entry)); }

  // Held: the home has the entry's key (the same text, or the same key of any kind written another way).
  bool Held(const json::Value& entry) const {
    const std::string_view key = MemberText(entry, "publicKeyMultibase");
    return key.empty() ? keyless_.contains(json::WriteCompact(entry)) : keys_.Contains(key);
  }

 private:
  multibase::KeySet keys_;
  std::set<std::string> keyless_;
};

std::string KeyName(const json::Value& entry) {
  const std::string_view id = MemberText(entry, "id");
  const std::size_t hash = id.rfind('#');
  return hash == std::string_view::npos ? std::string(id) : "#" + std::string(id.substr(hash + 1));
}

}  // namespace

void CheckPublishedKeysHeld(const json::Value& published, const json::Value& local_document,
                            const std::vector<std::string>& own_keys, Report& report) {
  HomeKeys home;
  for (const std::string& key : own_keys) {
    home.AddKey(key);
  }
  for (const json::Value* own : Entries(local_document)) {
    if (const std::string_view key = MemberText(*own, "publicKeyMultibase"); !key.empty()) {
      home.AddKey(key);
    } else {
      home.AddKeyless(*own);
    }
  }

  std::size_t foreign = 0;
  for (const json::Value* entry : Entries(published)) {
    if (home.Held(*entry)) {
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
