// E-mail address helpers of the API: the bare address of a header value, and the profile it maps to.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace quorvane::service {

// NormalizeEmail gives the bare, lower-cased address of a header value: "Ann <Ann@Example.org>" gives
// "ann@example.org".
std::string NormalizeEmail(std::string_view value);

// TrimSpace drops Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// EqualFold compares two texts under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// ResolveProfileFromEmail gives the profile that emailMap names for the address (keys compared under case
// folding), else the active profile's name (possibly empty).
std::string ResolveProfileFromEmail(const config::Config& cfg, std::string_view email);

}  // namespace quorvane::service
