// The corporate registry's record of a corporation, as the clearing house's Notary relays it, and the
// comparison that tells whether a declared legal name is a registered one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/binding.h"

namespace quorvane::gaiax {

struct RegisteredOffice {
  std::vector<std::string> lines;
  std::string city;
  std::string province;
  std::string postal_code;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("lines", &RegisteredOffice::lines),
        json::Field("city", &RegisteredOffice::city),
        json::Field("province", &RegisteredOffice::province),
        json::Field("postalCode", &RegisteredOffice::postal_code),
    };
  }
};

struct CorporationRecord {
  std::string corporation_id;
  bool found = false;
  bool active = false;
  std::string status;
  std::string act;
  std::vector<std::string> names;  // the current names, the registered one first
  std::vector<std::string> former_names;
  std::string incorporated;
  std::string source;  // "allowlist" for a number the clearing house accepts without a registry look-up
  std::string record_url;
  std::string error;
  std::optional<RegisteredOffice> registered_office;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("corporationId", &CorporationRecord::corporation_id),
        json::Field("found", &CorporationRecord::found),
        json::Field("active", &CorporationRecord::active),
        json::Field("status", &CorporationRecord::status),
        json::Field("act", &CorporationRecord::act),
        json::Field("names", &CorporationRecord::names),
        json::Field("formerNames", &CorporationRecord::former_names),
        json::Field("incorporated", &CorporationRecord::incorporated),
        json::Field("source", &CorporationRecord::source),
        json::Field("recordUrl", &CorporationRecord::record_url),
        json::Field("error", &CorporationRecord::error),
        json::Field("registeredOffice", &CorporationRecord::registered_office),
    };
  }

  // Name is the registered name (the first of `names`), or empty.
  std::string Name() const;
  // Place is the office's city and province joined by a blank and trimmed; empty without an office.
  std::string Place() const;
  // MatchingName and MatchingFormerName give the first current or former name that matches `name` as
  // MatchName compares them, as the record writes it; empty when none does.
  std::string MatchingName(std::string_view name) const;
  std::string MatchingFormerName(std::string_view name) const;
};

// NormalizeName is a name's comparison form: compatibility decomposition with the accents dropped, lower
// case, "&" read as "and", the words of a to z and 0 to 9 joined by single blanks, the legal-form stop
// words ("inc", "ltee", "the", ...) left out unless the name has no other word.
std::string NormalizeName(std::string_view name);

// MatchName gives the first non-empty candidate whose comparison form equals that of `name`, as the
// candidate is written; empty when none does, or when `name` has no comparison form at all.
std::string MatchName(std::string_view name, std::span<const std::string> candidates);

}  // namespace quorvane::gaiax
