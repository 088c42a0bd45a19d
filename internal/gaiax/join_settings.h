// The saved answers of join (join.json in the organisation's wallet folder) and how the command line
// changes them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/errors/errors.h"
#include "platform/json/binding.h"

namespace quorvane::gaiax {

inline constexpr std::string_view kJoinSettingsFile = "join.json";

struct JoinSettings {
  std::string legal_name;
  std::string registration;  // the corporation number as typed
  std::string country;       // ISO country code
  std::string locality;
  std::string clearing_house;
  std::string registry;        // DID of the trust registry applied to
  std::string application_id;  // the application pending at that registry
  std::string email;           // contact of the ACME account
  std::map<std::string, std::string> declared;  // criterion id to the text declared for it

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("legalName", &JoinSettings::legal_name),
        json::Field("registration", &JoinSettings::registration),
        json::Field("country", &JoinSettings::country),
        json::Field("locality", &JoinSettings::locality, json::kOmitEmpty),
        json::Field("clearingHouse", &JoinSettings::clearing_house),
        json::Field("registry", &JoinSettings::registry, json::kOmitEmpty),
        json::Field("applicationId", &JoinSettings::application_id, json::kOmitEmpty),
        json::Field("email", &JoinSettings::email, json::kOmitEmpty),
        json::Field("declared", &JoinSettings::declared, json::kOmitEmpty),
    };
  }
};

// JoinSettingsPath is join.json in the wallet folder of `did` (FolderName's failures as they are).
errors::Result<std::filesystem::path> JoinSettingsPath(std::string_view did);

// LoadSettings reads join.json; a missing or unreadable file gives empty settings, one that does not decode
// whatever it held before the fault.
JoinSettings LoadSettings(const std::filesystem::path& path);

// SaveJoinSettings replaces join.json whole (0600, its missing folders made 0700).
errors::Status SaveJoinSettings(const std::filesystem::path& path, const JoinSettings& settings);

// The settings the command line gives; a flag not given is none.
struct SettingFlags {
  std::optional<std::string> legal_name;
  std::optional<std::string> registration;
  std::optional<std::string> country;
  std::optional<std::string> locality;
  std::optional<std::string> clearing_house;
  std::optional<std::string> registry;
  std::optional<std::string> email;
};

// MergeSettings lets the flags override the saved settings field by field: the country upper-cased and
// "CA" when neither says one, the clearing house `default_house` when neither names one, and a saved
// application dropped when another registry is named.
JoinSettings MergeSettings(JoinSettings saved, const SettingFlags& flags, std::string_view default_house);

}  // namespace quorvane::gaiax
