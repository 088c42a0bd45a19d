/*
 * Works out where snapshots live, how long they may serve and how their keys and ages are written.
 * Settings are read from the environment at call time and nothing is held between calls, so a
 * changed variable takes effect at once.
 */
#include "internal/cache/cache.h"

#include <cstdlib>

#include "internal/config/config.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::cache {
namespace {

// With ".", a 16-byte stamp and ".did.json", a file name stays within 176 bytes, under the usual
// limit of 255.
constexpr std::size_t kMaxSafeKeyBytes = 150;


bool IsSafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::filesystem::path Dir() { return config::QuorvaneDir() / "cache"; }

std::chrono::nanoseconds MaxAge() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* env = std::getenv(std::string(kMaxAgeEnv).c_str());
  if (env == nullptr) {
    return kDefaultMaxAge;
  }
  std::string_view value = text::TrimSpace(env);
  if (value.empty()) {
    return kDefaultMaxAge;
  }
  auto parsed = text::ParseDuration(value);
  if (!parsed) {
    return kDefaultMaxAge;
  }
  return *parsed;  // zero or negative is kept: it turns the fall-back off
}

std::string SafeKey(std::string_view key) {
  std::string out;
  bool in_run = false;
  for (char c : text::TrimSpace(key)) {
    if (IsSafeChar(c)) {
      out += c;
      // Only replaced characters collapse; a "-" from the key ends the run, so "a:-:b" gives
      // "a---b".
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::string_view trimmed = out;
  while (!trimmed.empty() && (trimmed.front() == '-' || trimmed.front() == '.')) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && (trimmed.back() == '-' || trimmed.back() == '.')) {
    trimmed.remove_suffix(1);
  }
  trimmed = trimmed.substr(0, kMaxSafeKeyBytes);
  return trimmed.empty() ? std::string("unnamed") : std::string(trimmed);
}

std::string Entry::AgeString() const {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (path.empty()) {
    return "";
  }
  if (age < minutes(1)) {
    return "less than a minute old";
  }
  if (age < hours(1)) {
    return text::Sprintf("%d minutes old", std::chrono::duration_cast<minutes>(age).count());
  }
  // Fractional hours let the format round instead of truncate: 47h59m reads "48 hours old".
  double h = std::chrono::duration<double, std::ratio<3600>>(age).count();
  if (age < hours(48)) {
    return text::Sprintf("%.0f hours old", h);
  }
  return text::Sprintf("%.0f days old", h / 24);
}

}  // namespace quorvane::cache
