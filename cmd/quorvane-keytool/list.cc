// The list command: every profile with the age of its signing key and its key archives.
#include <iostream>
#include <string>

#include "cmd/quorvane-keytool/front_end.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/profilekeys/list.h"
#include "platform/text/format.h"

namespace quorvane::keytool {
namespace {

constexpr std::size_t kDIDShown = 30;

std::string Rule() {
  std::string out;
  for (int i = 0; i < 70; ++i) {
    out += "\u2500";
  }
  return out;
}

std::string AgeText(const profilekeys::ProfileKeys& p) {
  if (!p.age_days) {
    return "unknown";
  }
  const auto days = *p.age_days;
  return days == 0 ? "today" : days == 1 ? "1 day" : console::Sprintf("%d days", days);
}

std::string ArchiveText(const profilekeys::ProfileKeys& p) {
  std::string out = std::to_string(p.archives);
  if (p.retired > 0) {
    out += console::Sprintf(" (%d hist)", p.retired);
  }
  return out;
}

std::string ShortDID(std::string_view did) {
  if (did.size() <= kDIDShown) {
    return std::string(did);
  }
  return std::string(did.substr(0, kDIDShown)) + "...";
}

}  // namespace

int RunList() {
  auto profiles = profilekeys::ListProfiles(config::QuorvaneDir());
  if (!profiles) {
    return PrintFailure(profiles.error());
  }
  const std::string rule = Rule();
  std::cout << "Quorvane Key Profiles\n"
            << rule << "\n"
            << console::Sprintf("  %-16s %-12s %-10s %-12s %s\n", "PROFILE", "KEY TYPE", "AGE", "ARCHIVED", "DID")
            << rule << "\n";
  for (const profilekeys::ProfileKeys& p : *profiles) {
    std::cout << console::Sprintf("  %-16s %-12s %-10s %-12s %s%s\n", p.name, p.key_type, AgeText(p), ArchiveText(p),
                                  ShortDID(p.did), p.active ? " *" : "");
  }
  std::cout << rule << "\n"
            << console::Sprintf("  (* = active profile)  Total profiles: %d\n", profiles->size()) << std::flush;
  return 0;
}

}  // namespace quorvane::keytool
