// Duration text as the system writes and reads it: "1m30.25s", "72h0m0s", "1.204s", "150ms", "0s".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::text {

// FormatDuration writes hours, minutes and seconds with a fraction trimmed of zeros; under a second it uses
// ms, µs or ns.
std::string FormatDuration(std::chrono::nanoseconds d);

// ParseDuration reads a signed sequence of decimal numbers with units ns, us, µs, ms, s, m, h ("1h30m",
// "-1.5s", "300ms"); "0" alone is allowed. The error text names the input.
std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view s);

}  // namespace quorvane::text
