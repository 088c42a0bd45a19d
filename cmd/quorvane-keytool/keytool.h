// quorvane-keytool's commands: generate a loose key set, list the profiles with their key ages, rotate a
// profile's keys and re-encode its DID document. Each command writes its lines to standard output (errors and
// warnings to standard error) and gives the exit status; none writes config.json.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::keytool {

inline constexpr std::string_view kProgram = "quorvane-keytool";
inline constexpr std::string_view kVersion = "1.5.0";

// RunGenerate writes the six key files into `dir`/`label`, made with its parents (0700).
int RunGenerate(const std::string& dir, const std::string& label);

// RunList prints the profiles of config.json with the age of each one's signing key in did.json of the home
// directory and the count of its key archives.
int RunList();

// RunRotate gives the profile new key pairs: the outgoing sidecar goes into the history, the old key files
// into an archive folder, the old keys into the document's key history; the document is signed anew (for a
// department in the organisation's document, by the organisation) and published. Every check comes before
// the confirmation, and a refusal changes nothing; what a rotation writes is put in place in one step, and
// one that ended midway is finished or cleared first.
int RunRotate(std::string_view profile_name, std::string_view reason);

// RunReencode rewrites the profile's DID document with its keys in the standard multibase form, keeps the
// previous document beside it, signs it anew and publishes it. `yes` skips the confirmation.
int RunReencode(std::string_view profile_name, bool yes);

}  // namespace quorvane::keytool
