// The environment the service manager gives a service: the list "Environment" of the service's registry
// key, entries "NAME=value".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/service_manager/service_manager.h"

namespace quorvane::service {

inline constexpr std::string_view kEnvironmentValue = "Environment";

// GetServiceEnv is the value of `variable` in the service's environment (its first entry), or "" when the
// key, the list or the entry is missing.
std::string GetServiceEnv(service_manager::ServiceManager& manager, std::string_view service,
                          std::string_view variable);

// SetServiceEnv replaces the first entry of `variable` that has a value, or appends one. Failures are
// logged as warnings and go no further: "Warning: could not set service env %s: %v" (the key cannot be
// opened), "Warning: could not write service env: %v". A list that cannot be read counts as empty.
void SetServiceEnv(service_manager::ServiceManager& manager, std::string_view service, std::string_view variable,
                   std::string_view value);

// ServiceLogPath is the log of the installed service: logs/service.log in the QUORVANE_HOME of its
// environment, or this process's LogFilePath when it has none.
std::filesystem::path ServiceLogPath(service_manager::ServiceManager& manager, std::string_view service);

}  // namespace quorvane::service
