/*
 * Reads and changes single variables in the environment list of a service's registry key. Each
 * call opens the key itself, for reading or for writing, and works on the whole list. No failure
 * reaches the caller as an error: a failed read looks like an unset variable, and a failed write
 * leaves only a log line. The log path rests on such a read.
 */
#include "cmd/quorvane-service/service_env.h"

#include <vector>

#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/service_actions.h"
#include "internal/servicefiles/rotating_file.h"

namespace quorvane::service {

namespace sm = service_manager;

std::string GetServiceEnv(sm::ServiceManager& manager, std::string_view service, std::string_view variable) {
  auto key = manager.OpenServiceKey(service, sm::KeyAccess::kRead);
  if (!key) {
    return "";
  }
  auto entries = (*key)->ReadList(kEnvironmentValue);
  if (!entries) {
    return "";
  }
  // The "=" belongs to the prefix so that a longer name does not match: a search for "HOME" passes
  // over "HOMEDIR=x".
  const std::string prefix = std::string(variable) + "=";
  for (const std::string& entry : *entries) {
    if (entry.starts_with(prefix)) {
      return entry.substr(prefix.size());
    }
  }
  return "";
}

void SetServiceEnv(sm::ServiceManager& manager, std::string_view service, std::string_view variable,
                   std::string_view value) {
  auto key = manager.OpenServiceKey(service, sm::KeyAccess::kWrite);
  if (!key) {
    Logf("Warning: could not set service env %s: %v", variable, key.error().text);
    return;
  }
  const std::string prefix = std::string(variable) + "=";
  const std::string entry = prefix + std::string(value);
  // WriteList below gets the full list, so the service's other variables have to be carried along.
  std::vector<std::string> entries = (*key)->ReadList(kEnvironmentValue).value_or(std::vector<std::string>{});
  bool replaced = false;
  for (std::string& e : entries) {
    // "NAME=" alone holds no value and is left as it is.
    if (e.starts_with(prefix) && e.size() > prefix.size()) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    entries.push_back(entry);
  }
  if (auto written = (*key)->WriteList(kEnvironmentValue, entries); !written) {
    Logf("Warning: could not write service env: %v", written.error().text);
  }
}

std::filesystem::path ServiceLogPath(sm::ServiceManager& manager, std::string_view service) {
  const std::string home = GetServiceEnv(manager, service, kHomeVariable);
  if (home.empty()) {
    return LogFilePath();
  }
  return servicefiles::LogFileIn(home);
}

}  // namespace quorvane::service
