// The names a sidecar records: the document's file name, its media type and the authorities of its tokens.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::signer {

inline constexpr std::string_view kDefaultMIME = "application/octet-stream";


// RecordedName is the fileName a payload records: BaseName of `override_name` when that is not empty, else of
// `path`. A name is data and never a way elsewhere: an override whose final element is empty, "." or ".."
// records the file's own name.
std::string RecordedName(std::string_view path, std::string_view override_name);

// DetectMIME gives the media type of a file name from its extension (from the last "." to the end, when no
// "/" or "\" follows it), looked up as written and then in lower case in the built-in table; anything else is
// "application/octet-stream". The table alone decides, so the same name gets the same type on every machine.
std::string DetectMIME(std::string_view name);

// TSADID is the DID part of a verification method: the text before its first "#", the whole text without one.
std::string_view TSADID(std::string_view verification_method);

}  // namespace quorvane::signer
