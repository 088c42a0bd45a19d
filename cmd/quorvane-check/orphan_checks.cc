// The section "Orphan Check": folders that belong to no profile, and profiles whose key their fetched
// document lacks.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/quorvane-check/checks.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::check {
namespace {

namespace fs = std::filesystem;

// SubdirectoryNames lists the folders directly in `dir` (links are not followed), sorted; none when `dir`
// cannot be listed.
std::optional<std::vector<std::string>> SubdirectoryNames(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().native());
    }
  }
  std::ranges::sort(names);
  return names;
}

// UnheldKeys gives the fragments of the methods the home's did.json lists as current that no profile of
// its DID holds (a removed profile's left behind: its signatures verify as current, and senders encrypt to
// a key whose private half is gone), in the document's order.
std::vector<std::string> UnheldKeys(const config::Config& config, const fs::path& home, RunCache& cache) {
  const auto& document = cache.Json(home / config::kDocumentFileName);
  if (!document || !document->is_object()) {
    return {};
  }
  const std::string_view did = document->StringAt("id");
  std::set<std::string, std::less<>> held;
  bool any = false;
  for (const auto& [name, profile] : config.profiles) {
    if (profile.did == did) {
      held.insert({profile.key_id, profile.encrypt_key_id, profile.pq_key_id});
      any = true;
    }
  }
  const json::Value* methods = document->Find("verificationMethod");
  if (!any || methods == nullptr || !methods->is_array()) {
    return {};  // a document no profile here is of: the profile checks say so
  }
  std::vector<std::string> out;
  for (const json::Value& method : methods->items()) {
    const std::string_view id = method.is_object() ? method.StringAt("id") : std::string_view();
    const auto hash = id.rfind('#');
    if (hash == std::string_view::npos || held.contains(id.substr(hash + 1))) {
      continue;
    }
    out.emplace_back(id.substr(hash));
  }
  return out;
}

}  // namespace

void CheckOrphans(const config::Config& config, const fs::path& keys_dir, const fs::path& home,
                  const Documents& documents, RunCache& cache, Report& report) {
  if (auto names = SubdirectoryNames(keys_dir)) {
    bool any = false;
    for (const std::string& name : *names) {
      if (name == "backup" || config.profiles.contains(name)) {
        continue;
      }
      report.Warn(console::SprintfBlanked("Orphan key directory: keys/%s/ (no matching profile)", name));
      any = true;
    }
    if (!any) {
      report.Ok("No orphan key directories");
    }
  }
  if (const std::vector<std::string> unheld = UnheldKeys(config, home, cache); !unheld.empty()) {
    report.Warn(console::SprintfBlanked(
        "did.json lists current keys no profile holds: %s (a removed profile's? Their signatures still verify "
        "as current and senders can encrypt to them: move them to keyHistory and deploy did.json)",
        text::Join(unheld, ", ")));
  }
  for (const char* kind : {"public", "user"}) {
    for (const std::string& name : SubdirectoryNames(home / kind).value_or(std::vector<std::string>{})) {
      if (!config.profiles.contains(name)) {
        report.Warn(console::SprintfBlanked("Orphan DID directory: %s/%s/ (no matching profile)", kind, name));
      }
    }
  }
  std::vector<std::string> unpublished;
  std::vector<std::string> unchecked;  // their remote document was not fetched: nothing is known
  for (const auto& [name, profile] : config.profiles) {
    auto document = documents.find(profile.did);
    if (document == documents.end()) {
      if (!profile.did.empty()) {
        unchecked.push_back(name);
      }
    } else if (cache.MethodsOf(document->second).Find(profile.key_id) == nullptr) {
      unpublished.push_back(name);
    }
  }
  if (!unchecked.empty()) {
    std::string names;
    for (const std::string& name : unchecked) {
      names += (names.empty() ? "'" : ", '") + name + "'";
    }
    report.Warn(console::SprintfBlanked(
        "Not known whether profile(s) %s have their keys published: their remote DID document could not be fetched",
        names));
  }
  if (unpublished.empty()) {
    if (unchecked.empty()) {
      report.Ok("All profiles have keys published in their DID documents");
    }
    return;
  }
  for (const std::string& name : unpublished) {
    report.Warn(console::SprintfBlanked("Profile '%s' key not published in remote DID document", name));
  }
}

}  // namespace quorvane::check
