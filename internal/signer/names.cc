/*
 * Derives the strings by text work alone: no file is opened and no system list of media types is
 * read. Results depend on the arguments and a constant table, so the functions share no changing
 * state and can be called in any order. Input that yields nothing usable falls back to a default
 * instead of an error.
 */
#include "internal/signer/names.h"

#include <utility>

#include "platform/text/strings.h"

namespace quorvane::signer {
namespace {

// The built-in table of media types by lower-case extension.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".gz", "application/gzip"},
    {".json", "application/json"},
    {".doc", "application/msword"},
    {".bin", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".pdf", "application/pdf"},
    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".apk", "application/vnd.android.package-archive"},
    {".xls", "application/vnd.ms-excel"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".wasm", "application/wasm"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".zip", "application/zip"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".xbm", "image/x-xbitmap"},
    {".eml", "message/rfc822"},
    {".ics", "text/calendar"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".ehtml", "text/html"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".shtml", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".text", "text/plain"},
    {".txt", "text/plain"},
    {".vtt", "text/vtt"},
    {".xbl", "text/xml"},
    {".xml", "text/xml"},
    {".xsl", "text/xml"},
    {".mp4", "video/mp4"},
    {".ogv", "video/ogg"},
};

// The comparison is exact and includes the leading dot, so the caller handles letter case. An
// empty result means no entry matched.
std::string_view Lookup(std::string_view ext) {
  for (const auto& [key, type] : kTypes) {
    if (key == ext) {
      return type;
    }
  }
  return {};
}

}  // namespace

std::string RecordedName(std::string_view path, std::string_view override_name) {
  if (!override_name.empty()) {
    std::string_view name = text::BaseName(override_name);
    // An override of "x/." has "." as its final element, so it is dropped and the name comes from
    // `path`.
    if (!name.empty() && name != "." && name != "..") {
      return std::string(name);
    }
  }
  return std::string(text::BaseName(path));
}

std::string DetectMIME(std::string_view name) {
  // The last dot decides: "archive.tar.gz" is looked up as ".gz".
  const std::size_t dot = name.rfind('.');
  // In "dir.d/file" the last dot belongs to a folder, which the separator after it gives away.
  // Leaving here when there is no dot also keeps substr below from throwing out_of_range.
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
    return std::string(kDefaultMIME);
  }
  const std::string_view ext = name.substr(dot);
  std::string_view type = Lookup(ext);
  if (type.empty()) {
    // ".PDF" misses as written and matches here as ".pdf". The lowered text is a temporary, but
    // the result views the table's own text and stays valid.
    type = Lookup(text::ToLowerASCII(ext));
  }
  if (type.empty()) {
    return std::string(kDefaultMIME);
  }
  // Types with parameters are recorded without them.
  type = text::TrimSpace(type.substr(0, type.find(';')));
  // No table entry contains ";" at present, so find gives npos and the whole type is kept. The
  // default covers an entry with nothing before its ";".
  return type.empty() ? std::string(kDefaultMIME) : std::string(type);
}

// The result is a view into the argument, so the caller must keep that text alive while using it.
std::string_view TSADID(std::string_view verification_method) {
  return verification_method.substr(0, verification_method.find('#'));
}

}  // namespace quorvane::signer
